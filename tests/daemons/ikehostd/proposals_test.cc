#include "daemons/ikehostd/proposals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

AlgList algs(std::initializer_list<std::uint8_t> codes) {
    AlgList l;
    for (auto c : codes)
        l.codes[l.count++] = c;
    return l;
}

// A tunnel-mode policy of ESP with 3DES and SHA1, for an hour.
VpnPolicy esp_tunnel() {
    VpnPolicy vpn;
    vpn.mode = VpnMode::Tunnel;
    vpn.esp = 1;
    vpn.ciphers = algs({alg::TripleDes});
    vpn.hashes = algs({alg::Sha1});
    vpn.life = 60;
    return vpn;
}

struct Offered {
    std::uint8_t protocol;
    std::uint32_t spi;
    std::vector<std::uint8_t> transform_ids;
    std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>> attributes;
};

// What a request list holds, read back through the kit's own getters.
std::vector<Offered> read_back(const kmp::ProposalList* list) {
    std::vector<Offered> out;
    std::uint32_t count = 0;
    kmp::IKMPGetRequestProposalListCount(list, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Offered o{};
        std::uint8_t number = 0, conjunction = 0;
        const kmp::TransformList* transforms = nullptr;
        kmp::IKMPGetRequestProposalListItem(list, i, &o.protocol, &o.spi, &number, &transforms, &conjunction);
        std::uint32_t tcount = 0;
        kmp::IKMPGetTransformListCount(transforms, &tcount);
        for (std::uint32_t t = 0; t < tcount; ++t) {
            std::uint8_t id = 0;
            const kmp::AttributeList* attributes = nullptr;
            kmp::IKMPGetTransformListItem(transforms, t, &id, &attributes);
            o.transform_ids.push_back(id);
            std::uint32_t acount = 0;
            kmp::IKMPGetAttributeListCount(attributes, &acount);
            std::vector<std::pair<std::uint16_t, std::uint32_t>> row;
            for (std::uint32_t a = 0; a < acount; ++a) {
                std::uint16_t type = 0;
                std::uint32_t value = 0;
                kmp::IKMPGetAttributeListItem(attributes, a, &type, &value, nullptr);
                row.emplace_back(type, value);
            }
            o.attributes.push_back(row);
        }
        out.push_back(o);
    }
    return out;
}

constexpr std::uint32_t kGateway = 0xC0000209;  // 192.0.2.9

struct Proposals : ::testing::Test {
    kmp::ProposalList* list = nullptr;
    std::vector<std::uint32_t> reports;
    std::vector<std::uint32_t> gateways;  // the address each report named first, 0 for none
    vpn::ReportSink previous;
    ProposalSettings settings{false, false, [](std::uint32_t a, std::uint32_t) { return a + 7; }, 0,
                              kGateway};
    void SetUp() override {
        ASSERT_EQ(kmp::IKMPCreateRequestProposalList(&list), 0);
        previous = vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param> params) {
            reports.push_back(id);
            const bool named =
                !params.empty() && params[0].type == static_cast<std::uint32_t>(user::ParamType::Address);
            gateways.push_back(named ? ntohl(static_cast<std::uint32_t>(params[0].value)) : 0);
        });
    }
    void TearDown() override {
        vpn::set_report_sink(previous);
        kmp::IKMPReleaseRequestProposalList(&list);
    }
    std::uint32_t attribute(const Offered& o, std::size_t t, std::uint16_t type) {
        for (auto [ty, v] : o.attributes.at(t))
            if (ty == type)
                return v;
        return 0xdeadbeef;
    }
};

TEST_F(Proposals, PhaseOneCombinationsAreBoundedAndAggressiveModeOffersTheFirstGroup) {
    IkePolicy ike;
    ike.ciphers = algs({alg::TripleDes, alg::Des, alg::TripleDes});
    ike.hashes = algs({alg::Sha1, alg::Md5});
    ike.groups = algs({2, 1, 2, 1});
    ike.lifetime = 480;
    EXPECT_EQ(build_phase1_proposal(list, ike, AuthMethod::RsaSig, kmp::ExchangeMode::Main, kGateway), -1);
    // The cause, then the build as a whole, naming the gateway.
    EXPECT_EQ(reports,
              (std::vector{msg::event::IkeProposalTooMany.value, msg::event::IkePhase1ProposalFailed.value}));
    EXPECT_EQ(gateways.back(), kGateway);
    reports.clear();
    ASSERT_EQ(
        build_phase1_proposal(list, ike, AuthMethod::SharedKey, kmp::ExchangeMode::Aggressive, kGateway), 0);
    auto offered = read_back(list);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].protocol, kmp::protocol::Isakmp);
    ASSERT_EQ(offered[0].transform_ids.size(), 6u);
    // cipher outer, hash inner: 3DES/SHA1 first, then 3DES/MD5.
    EXPECT_EQ((std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                  {1, 5}, {2, 2}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}}),
              offered[0].attributes[0]);
    EXPECT_EQ(attribute(offered[0], 1, 2), 1u);
}

TEST_F(Proposals, QuickModeTransformsLivesAndSpis) {
    VpnPolicy vpn;
    vpn.mode = VpnMode::Tunnel;
    vpn.esp = 1;
    vpn.ciphers = algs({alg::None, alg::Aes256});
    vpn.hashes = algs({alg::Md5});
    vpn.pfs = 1;
    vpn.groups = algs({2, 1});
    vpn.life = 480;
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatNone, settings), 0);
    auto offered = read_back(list);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].protocol, kmp::protocol::Esp);
    EXPECT_EQ(offered[0].transform_ids, (std::vector<std::uint8_t>{11, 12}));  // ESP_NULL, ESP_AES
    EXPECT_EQ(attribute(offered[0], 0, 5), 1u);                                // HMAC-MD5
    EXPECT_EQ(attribute(offered[0], 0, 3), 2u);                                // the first group only
    EXPECT_EQ(attribute(offered[0], 1, 6), 256u);
    EXPECT_EQ(attribute(offered[0], 0, 2), 28800u);
    EXPECT_EQ(attribute(offered[0], 0, 4), 1u);

    vpn.life = 1200;  // 72000 seconds: a long value, still read back as a number
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatNone, settings), 0);
    EXPECT_EQ(attribute(read_back(list)[0], 0, 2), 72000u);
}

TEST_F(Proposals, NatDecidesEncapsulationAndRefusesAhOrTransport) {
    VpnPolicy vpn = esp_tunnel();
    settings.enable_udp_encap = true;
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatBehind, settings), 0);
    EXPECT_EQ(attribute(read_back(list)[0], 0, 4), kEncapUdpTunnel);
    vpn.mode = VpnMode::Transport;
    EXPECT_EQ(build_phase2_proposals(list, &vpn, kNatBehind, settings), -1);
    vpn.mode = VpnMode::Tunnel;
    vpn.esp = 0;
    vpn.ah = 1;
    EXPECT_EQ(build_phase2_proposals(list, &vpn, kNatPeerTranslated, settings), -1);
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatNone, settings), 0);
    auto offered = read_back(list);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].protocol, kmp::protocol::Ah);
    EXPECT_EQ(offered[0].transform_ids, (std::vector<std::uint8_t>{3}));  // AH_SHA
}

TEST_F(Proposals, CompressionCpiIsFixedForOneAlgorithmElseRandom) {
    VpnPolicy vpn;
    vpn.mode = VpnMode::Tunnel;
    vpn.compression = 1;
    vpn.life = 60;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> drawn;  // the ranges asked of the random source
    settings.random = [&drawn](std::uint32_t a, std::uint32_t b) {
        drawn.emplace_back(a, b);
        return a + 7;
    };
    // The CPI as it goes out: the first four bytes of the SPI field, in network order.
    auto cpi = [&](std::initializer_list<std::uint8_t> codes) -> std::optional<std::uint32_t> {
        vpn.compressions = algs(codes);
        if (build_phase2_proposals(list, &vpn, kNatNone, settings) != 0)
            return std::nullopt;
        const auto offered = read_back(list);
        if (offered.size() != 1 || offered[0].protocol != kmp::protocol::Ipcomp)
            return std::nullopt;
        return ntohl(offered[0].spi);
    };
    EXPECT_EQ(cpi({alg::Lzs}), 3u);
    EXPECT_EQ(cpi({alg::Deflate}), 2u);
    EXPECT_TRUE(drawn.empty()) << "a single algorithm has its own CPI";
    EXPECT_EQ(cpi({alg::Lzs, alg::Deflate}), 256u + 7);
    EXPECT_EQ(drawn, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{256, 61439}}));
    for (int i = 0; i < 50; ++i) {
        auto r = random_in_range(256, 61439);
        EXPECT_GE(r, 256u);
        EXPECT_LT(r, 61439u);
    }
}

// A quick-mode build that fails names its cause and then the build, with the gateway; what UDP
// encapsulation and an unknown compression make of the offer is told only at a debug level.
TEST_F(Proposals, QuickModeFailuresNameTheirCauseAndNotesWaitForADebugLevel) {
    namespace e = msg::event;
    struct Case {
        const char* what;
        std::function<void(VpnPolicy&, ProposalSettings&)> change;
        std::uint32_t nat_state;
        int result;
        std::vector<std::uint32_t> events;
    };
    const auto encap = [](int debug, bool enforce) {
        return [=](VpnPolicy&, ProposalSettings& s) {
            s.enable_udp_encap = true;
            s.enforce_udp_encap = enforce;
            s.debug = debug;
        };
    };
    const auto compression = [](int debug) {
        return [=](VpnPolicy& v, ProposalSettings& s) {
            v.compression = 1;
            v.compressions = algs({9});
            s.debug = debug;
        };
    };
    const Case cases[] = {
        {"behind a NAT", encap(0, false), kNatBehind, 0, {}},
        {"behind a NAT, debug", encap(1, false), kNatBehind, 0, {e::IkeUdpEncapChosen.value}},
        {"enforced behind a NAT, debug",
         encap(1, true),
         kNatBehind,
         0,
         {e::IkeUdpEncapChosen.value, e::IkeUdpEncapEnforced.value}},
        {"enforced without a NAT", encap(0, true), kNatNone, 0, {}},
        {"transport across a NAT",
         [](VpnPolicy& v, ProposalSettings& s) {
             v.mode = VpnMode::Transport;
             s.enable_udp_encap = true;
         },
         kNatBehind,
         -1,
         {e::IkeTransportAcrossNat.value, e::IkeQuickProposalFailed.value}},
        {"AH across a NAT",
         [](VpnPolicy& v, ProposalSettings&) {
             v.esp = 0;
             v.ah = 1;
         },
         kNatPeerTranslated,
         -1,
         {e::IkeAhAcrossNat.value, e::IkeQuickProposalFailed.value}},
        {"unknown compression", compression(0), kNatNone, -1, {e::IkeQuickProposalFailed.value}},
        {"unknown compression, debug",
         compression(1),
         kNatNone,
         -1,
         {e::IkeCompressionUnknown.value, e::IkeQuickProposalFailed.value}},
    };
    for (const auto& c : cases) {
        VpnPolicy vpn = esp_tunnel();
        ProposalSettings s = settings;
        c.change(vpn, s);
        reports.clear();
        gateways.clear();
        EXPECT_EQ(build_phase2_proposals(list, &vpn, c.nat_state, s), c.result) << c.what;
        EXPECT_EQ(reports, c.events) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(gateways.back(), kGateway) << c.what;
        }
    }
}

// ESP without integrity is offered only when the policy asks for it with the hash <NONE>; a
// policy that names no hash offers no ESP transform.
TEST_F(Proposals, EspWithoutAuthenticationOnlyWhenThePolicyNamesNone) {
    VpnPolicy vpn = esp_tunnel();
    vpn.hashes = algs({});
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatNone, settings), 0);
    auto offered = read_back(list);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_TRUE(offered[0].transform_ids.empty());
    vpn.hashes = algs({alg::None});
    ASSERT_EQ(build_phase2_proposals(list, &vpn, kNatNone, settings), 0);
    offered = read_back(list);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].transform_ids, (std::vector<std::uint8_t>{3}));  // ESP_3DES
    EXPECT_EQ(attribute(offered[0], 0, 5), 0u);
}

}  // namespace
}  // namespace korvell::ikehostd
