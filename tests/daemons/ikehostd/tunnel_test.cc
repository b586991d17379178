// Negotiated tunnels from the SPIs and key bytes of a quick mode: key blocks of the transform's
// size with the keys in their places, and the limits taken from the VPN policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "daemons/ikehostd/tunnel.h"
#include "lib/libvpn/key_blocks.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

PsaRecord record(std::uint8_t esp, std::uint8_t auth, std::uint32_t aes_bits, std::size_t key_bytes) {
    PsaRecord psa;
    psa.vpn = std::make_shared<VpnPolicy>();
    psa.vpn->mode = VpnMode::Tunnel;
    psa.vpn->esp = 1;
    psa.vpn->volume = 1000;
    psa.vpn->life = 60;
    psa.esp_code = esp;
    psa.auth_code = auth;
    psa.aes_key_bits = aes_bits;
    psa.tunnel_id = 0x02000010;
    psa.esp_spi = {0x1111, 0x2222};
    psa.esp_key = {counting(key_bytes, 0), counting(key_bytes, 100)};
    psa.local_gw = 0xC0000202;
    psa.remote_gw = 0xC0000201;
    return psa;
}

TEST(NegotiatedTunnel, EachTransformGetsItsBlockWithTheKeysInPlace) {
    struct Case {
        const char* name;
        std::uint8_t esp, auth;
        std::uint32_t aes_bits;
        std::size_t cipher, hmac;
        vpn::EspType type;
        std::size_t block;
    };
    const Case cases[] = {
        {"3des-sha1", 3, 2, 0, 24, 20, vpn::EspType::TripleDesSha1, 652},
        {"aes128-sha1", 12, 2, 128, 16, 20, vpn::EspType::AesSha1, 272},
        {"aes256-md5", 12, 1, 256, 32, 16, vpn::EspType::AesMd5, 256},
        {"des-md5", 2, 1, 0, 8, 16, vpn::EspType::DesMd5, 360},
        {"null-sha1", 11, 2, 0, 0, 20, vpn::EspType::NullSha1, 376},
        {"null-md5", 11, 1, 0, 0, 16, vpn::EspType::NullMd5, 360},
        {"des", 2, 0, 0, 8, 0, vpn::EspType::Des, 152},
        {"aes192", 12, 0, 192, 24, 0, vpn::EspType::Aes, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PsaRecord psa = record(c.esp, c.auth, c.aes_bits, c.cipher + c.hmac);
        InstanceOptions options;
        options.lifetime_threshold = 1;
        auto t = make_instance(psa, options);
        ASSERT_TRUE(t);
        for (std::size_t d = 0; d < 2; ++d) {
            EXPECT_EQ(t->record.sa[d].esp_type.get(), static_cast<std::uint16_t>(c.type));
            ASSERT_EQ(t->blocks[d].esp.size(), c.block);
            EXPECT_EQ(t->record.sa[d].spi.get(), psa.esp_spi[d]);
            // The block equals one built from the split keys: the cipher key first, then the HMAC key.
            const auto& key = psa.esp_key[d];
            std::vector<std::vector<std::uint8_t>> ciphers;
            const std::size_t pieces = c.esp == 3 ? 3 : 1;
            for (std::size_t i = 0; i < pieces && c.cipher; ++i)
                ciphers.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(i * c.cipher / pieces),
                                     key.begin() + static_cast<std::ptrdiff_t>((i + 1) * c.cipher / pieces));
            if (ciphers.empty())
                ciphers.emplace_back();
            const std::vector<std::uint8_t> hmac(key.begin() + static_cast<std::ptrdiff_t>(c.cipher),
                                                 key.end());
            const std::uint16_t method = c.esp == 12   ? (c.hmac ? vpn::method::AesAuth : vpn::method::Aes)
                                         : c.esp == 11 ? vpn::method::Authenticated
                                         : c.hmac      ? vpn::method::CipherAuth
                                                       : vpn::method::Iv64;
            EXPECT_EQ(t->blocks[d].esp, vpn::build_esp_block(c.type, method, psa.esp_spi[d], ciphers, hmac));
        }
        EXPECT_EQ(t->record.flags.get() & tunflag::Template, 0u);
        EXPECT_EQ(t->record.sa[0].network.get(), psa.remote_net);
    }
}

TEST(NegotiatedTunnel, AesKeyLengthCountsInBytesAndShortKeysAreRefused) {
    PsaRecord psa = record(12, 2, 256, 32 + 20);
    auto t = make_instance(psa, {});
    ASSERT_TRUE(t);
    // Key length 32 bytes at offset 12 of the AES block.
    EXPECT_EQ(t->blocks[0].esp[12], 32);
    psa.esp_key[1].resize(40);
    EXPECT_FALSE(make_instance(psa, {}));
}

TEST(NegotiatedTunnel, ATransformWithoutATunnelFormIsReportedAndGivesNoInstance) {
    std::vector<std::uint32_t> reports;
    const auto previous = vpn::set_report_sink([&](std::uint32_t id, auto) { reports.push_back(id); });
    EXPECT_FALSE(make_instance(record(11, 0, 0, 0), {}));  // NULL without authentication
    PsaRecord ah = record(0, 0, 0, 0);
    ah.ah_code = 4;
    EXPECT_FALSE(make_instance(ah, {}));
    // A policy with neither AH, ESP nor compression gives a tunnel of no type.
    PsaRecord none = record(3, 2, 0, 64);
    none.vpn->esp = 0;
    EXPECT_FALSE(make_instance(none, {}));
    vpn::set_report_sink(previous);
    EXPECT_EQ(reports, (std::vector<std::uint32_t>{msg::event::IkeEspCodeUnknown.value,
                                                   msg::event::IkeAhCodeUnknown.value,
                                                   msg::event::IkeTunnelWithoutType.value}));
}

TEST(NegotiatedTunnel, LimitsComeFromThePolicyWithTheThresholds) {
    PsaRecord psa = record(3, 2, 0, 44);
    InstanceOptions options;
    options.lifetime_threshold = 1;
    options.bytecount_threshold = 90;
    options.lifetime_cap = 480;
    auto t = make_instance(psa, options);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->record.soft_volume_kb.get(), 900u);
    EXPECT_EQ(t->record.hard_lifetime_minutes.get(), 60u);
    EXPECT_EQ(t->record.soft_lifetime_minutes.get(), 59u);
    options.lifetime_cap = 30;
    EXPECT_EQ(make_instance(psa, options)->record.hard_lifetime_minutes.get(), 30u);
}

// A template's limits lie the thresholds below the hard ones as an instance's do, under the
// record's own lifetime cap, and a template with key blocks counts sequence numbers.
TEST(TunnelTemplate, TakesTheSoftLimitsAndOptionsOfAKeyedTunnel) {
    struct Case {
        const char* name;
        std::uint32_t cap;
        int lifetime_threshold, bytecount_threshold;
        std::uint32_t hard, soft, soft_volume;
    } cases[] = {
        {"defaults", 0, 1, 90, 60, 59, 900},
        {"capped", 30, 5, 50, 30, 25, 500},
        {"threshold past the lifetime", 0, 60, 100, 60, 60, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PsaRecord psa = record(3, 2, 0, 44);
        psa.lifetime_minutes = c.cap;
        InstanceOptions options;
        options.lifetime_threshold = c.lifetime_threshold;
        options.bytecount_threshold = c.bytecount_threshold;
        const auto t = make_template(psa, options);
        EXPECT_EQ(t.record.hard_lifetime_minutes.get(), c.hard);
        EXPECT_EQ(t.record.soft_lifetime_minutes.get(), c.soft);
        EXPECT_EQ(t.record.hard_volume_kb.get(), 1000u);
        EXPECT_EQ(t.record.soft_volume_kb.get(), c.soft_volume);
        EXPECT_EQ(t.record.transform_option.get(), 0x1010u);
        EXPECT_EQ(t.record.flags.get() & tunflag::Template, tunflag::Template);
    }
    PsaRecord compressing = record(0, 0, 0, 0);
    compressing.vpn->esp = 0;
    compressing.vpn->compression = 1;
    EXPECT_EQ(make_template(compressing).record.transform_option.get(), 0u) << "no key block";
}

// Encapsulation follows what the proposal offered: UDP for a tunnel-mode policy across a NAT, or
// wherever it is enforced, and only while it is enabled; transport mode never. An instance that
// runs UDP-encapsulated says so.
TEST(NegotiatedTunnel, RunsUdpEncapsulatedWhereTheProposalOfferedIt) {
    struct Case {
        bool enable, enforce;
        std::uint32_t nat;
        VpnMode mode;
        vpn::TunnelMode expected;
    } cases[] = {
        {false, false, kNatNone, VpnMode::Tunnel, vpn::TunnelMode::Tunnel},
        {true, false, kNatNone, VpnMode::Tunnel, vpn::TunnelMode::Tunnel},
        {true, false, kNatBehind, VpnMode::Tunnel, vpn::TunnelMode::Udp},
        {true, false, kNatPeerTranslated, VpnMode::Tunnel, vpn::TunnelMode::Udp},
        {true, true, kNatNone, VpnMode::Tunnel, vpn::TunnelMode::Udp},
        {true, true, kNatUnknown, VpnMode::Tunnel, vpn::TunnelMode::Udp},
        {false, true, kNatBehind, VpnMode::Tunnel, vpn::TunnelMode::Tunnel},
        {true, true, kNatNone, VpnMode::Transport, vpn::TunnelMode::Transport},
    };
    for (const auto& c : cases) {
        PsaRecord psa = record(3, 2, 0, 44);
        psa.vpn->mode = c.mode;
        InstanceOptions options;
        options.enable_udp_encap = c.enable;
        options.enforce_udp_encap = c.enforce;
        options.nat_state = c.nat;
        std::vector<std::uint32_t> reports;
        const auto previous = vpn::set_report_sink([&](std::uint32_t id, auto) { reports.push_back(id); });
        const auto t = make_instance(psa, options);
        vpn::set_report_sink(previous);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->record.mode.get(), static_cast<std::uint16_t>(c.expected))
            << c.enable << c.enforce << " nat " << c.nat;
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeTunnelRunsUdp.value),
                  c.expected == vpn::TunnelMode::Udp ? 1 : 0)
            << c.enable << c.enforce << " nat " << c.nat;
    }
}

// A pushed tunnel of a host behind a NAT asks the tunnel daemon for keep-alives, as its template
// and as its instance; one without the record's mark does not.
TEST(NegotiatedTunnel, KeepAlivesFollowTheRecordsEncapsulationMark) {
    for (const std::uint8_t mark : {0, 1}) {
        PsaRecord psa = record(3, 2, 0, 44);
        psa.udp_encap = mark;
        InstanceOptions options;
        options.enable_udp_encap = true;
        options.nat_state = kNatBehind;
        const auto t = make_instance(psa, options);
        ASSERT_TRUE(t);
        EXPECT_EQ((t->record.flags.get() & tunflag::KeepAlive) != 0, mark != 0);
        EXPECT_EQ((make_template(psa).record.flags.get() & tunflag::KeepAlive) != 0, mark != 0);
    }
}

}  // namespace
}  // namespace korvell::ikehostd
