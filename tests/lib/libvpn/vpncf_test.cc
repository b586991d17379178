#include "lib/libvpn/vpncf.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"

namespace korvell::vpn {
namespace {

namespace fs = std::filesystem;

// A key store of its own in a temporary directory, and the key fields an administrator's tool
// would write: the hex text of keystore_encrypt's blob.
class VpnCf : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("vpncf-test-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        keystore_cleanup();
        keystore_state().path = (directory_ / "keystore.cf").string();
        set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param> params) {
            reports_.push_back({id, params.empty() ? 0 : static_cast<std::uint32_t>(params[0].value),
                                params.size() > 1 ? static_cast<std::uint32_t>(params[1].value) : 0});
        });
    }
    void TearDown() override {
        set_report_sink(nullptr);
        keystore_cleanup();
        keystore_state().path.clear();
        fs::remove_all(directory_);
    }
    static std::string key(std::string_view plain) {
        std::array<std::uint8_t, kKeystoreBlobMax> blob{};
        const int length =
            keystore_encrypt(blob, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
        EXPECT_GT(length, 0);
        return binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(length)));
    }
    std::unique_ptr<Tunnel> parse(const std::string& line) { return vpncf_parse_line(line, 1, 0); }
    // The field resource of the first refusal reported.
    std::uint32_t refused_field() const {
        for (const auto& r : reports_)
            if (r.id == msg::event::ConfigLineRefused)
                return r.second;
        return 0;
    }
    bool reported(msg::Id id) const {
        return std::any_of(reports_.begin(), reports_.end(),
                           [id](const auto& r) { return r.id == id.value; });
    }

    struct Seen {
        std::uint32_t id, first, second;
    };
    std::vector<Seen> reports_;
    fs::path directory_;
};

const std::string kAes = "0x000102030405060708090a0b0c0d0e0f";
const std::string kAuth = "0x0102030405060708090a0b0c0d0e0f1011121314";

std::string esp_line(const std::string& auth, const std::string& cipher,
                     const std::string& transform = "ESP_AES_SHA1") {
    return "1 2 0 - 192.0.2.2 192.0.2.1 0 TUNNEL - - - - 192.0.2.2 255.255.255.255 AH_NONE 0 " + auth + " " +
           transform + " 0x1001 " + cipher + " 198.51.100.0 255.255.255.0 AH_NONE 0 " + auth + " " +
           transform + " 0x1002 " + cipher;
}

TEST_F(VpnCf, TheStaticTunnelOfTheExampleLineIsEspWithAesAndSha1) {
    const auto tunnel = parse(esp_line(key(kAuth), key(kAes)));
    ASSERT_TRUE(tunnel);
    const auto& out = tunnel->direction(0);
    const auto& in = tunnel->direction(1);
    EXPECT_EQ(out.tunnel_type, 32);
    EXPECT_EQ(out.esp_type, 12);
    EXPECT_EQ(out.esp_header_length, 24);
    EXPECT_EQ(out.local_gateway, 0xC0000202u);
    EXPECT_EQ(out.remote_gateway, 0xC0000201u);
    EXPECT_EQ(out.network, 0xC6336400u);
    EXPECT_EQ(out.spi, 0x1002u);
    EXPECT_EQ(in.spi, 0x1001u);
    EXPECT_EQ(in.network, 0xC0000202u);
    EXPECT_EQ(tunnel->record.transform_option & kOptionSequenceNumbers, kOptionSequenceNumbers);
    const auto block = wire::load<EspAesSha1Block>(tunnel->blocks[0].esp, 0);
    EXPECT_EQ(block->spi, 0x1002u);
    EXPECT_EQ(block->key_length, 16);
    EXPECT_EQ(block->auth_key_length, 20);
    EXPECT_EQ(block->key[15], 0x0f);
    EXPECT_EQ(block->method, 0x823);
    EXPECT_EQ(tunnel->blocks[0].esp.size(), 272u);
    EXPECT_TRUE(vpncomm_key_lengths(tunnel->record));
}

TEST_F(VpnCf, ABadLineIsReportedWithItsNumberAndTheNextOneLoads) {
    const auto path = (directory_ / "vpn.cf").string();
    {
        std::ofstream file(path);
        file << "# static tunnels\n" << esp_line(key(kAuth), key(kAes)) << "\n";
        file << "2 2 0 - 192.0.2.2 224.0.0.1 0 TUNNEL - - - -\n";
        auto third = esp_line(key(kAuth), key(kAes));
        third[0] = '3';
        file << third << "\n";
    }
    VpnCfReader reader(path);
    ASSERT_TRUE(reader.opened());
    std::vector<std::uint32_t> handles;
    while (auto next = reader.next())
        handles.push_back(*next ? (*next)->record.handle.get() : 0u);
    EXPECT_EQ(handles, (std::vector<std::uint32_t>{1, 0, 3}));
    ASSERT_TRUE(reported(msg::event::ConfigLineRefused));
    const auto refusal = std::find_if(reports_.begin(), reports_.end(),
                                      [](const auto& r) { return r.id == msg::event::ConfigLineRefused; });
    EXPECT_EQ(refusal->first, 3u) << "the line number";
    EXPECT_EQ(refusal->second, msg::res::VpnCfEndPointUnusable.value);
    EXPECT_TRUE(reported(msg::event::VpnCfRecordDropped));
}

TEST_F(VpnCf, RefusesFieldsThatMakeNoTunnel) {
    const auto auth = key(kAuth);
    const auto aes = key(kAes);
    struct Case {
        const char* name;
        std::string line;
        std::uint32_t field;  // resource of the refused field; 0 for a whole-record check
        msg::Id event;
    };
    auto replace = [](std::string line, const std::string& from, const std::string& to) {
        return line.replace(line.find(from), from.size(), to);
    };
    const auto good = esp_line(auth, aes);
    const std::vector<Case> cases = {
        {"multicast end point", replace(good, "192.0.2.1", "224.0.0.1"), msg::res::VpnCfEndPointUnusable,
         msg::event::ConfigLineRefused},
        {"broken dotted end point", replace(good, "192.0.2.1", "192.0.2"), msg::res::VpnCfEndPoint,
         msg::event::ConfigLineRefused},
        {"mask with a hole", replace(good, "255.255.255.0", "255.0.255.0"), msg::res::VpnCfMaskBad,
         msg::event::ConfigLineRefused},
        {"network outside its mask", replace(good, "198.51.100.0", "198.51.100.7"), msg::res::VpnCfMaskBad,
         msg::event::ConfigLineRefused},
        {"unknown mode", replace(good, "TUNNEL", "TUNNELS"), msg::res::VpnCfMode,
         msg::event::ConfigLineRefused},
        {"unknown form", replace(good, "1 2 0", "1 3 0"), msg::res::VpnCfForm, msg::event::ConfigLineRefused},
        {"ESP_MD5", esp_line(auth, aes, "ESP_MD5"), msg::res::VpnCfEspCode, msg::event::VpnCfEspMd5Refused},
        {"3DES without its three keys",
         replace(esp_line(auth, aes, "ESP_3DES_SHA1"), "0x1001 " + aes,
                 "0x1001 " + aes + " " + aes + " " + aes),
         msg::res::VpnCfCipherKeyMissing, msg::event::ConfigLineRefused},
        {"a key of another store", replace(good, aes, "00112233445566778899"), msg::res::VpnCfBadKey,
         msg::event::ConfigLineRefused},
        {"directions of different transforms", replace(good, "ESP_AES_SHA1 0x1002", "ESP_AES_MD5 0x1002"),
         msg::res::VpnCfDirectionsDiffer, msg::event::ConfigLineRefused},
        {"transport to a network", replace(good, "TUNNEL", "TRANSPORT"), 0,
         msg::event::VpnCfTransportNetwork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        EXPECT_FALSE(parse(c.line));
        EXPECT_TRUE(reported(c.event));
        if (c.field != 0) {
            EXPECT_EQ(refused_field(), c.field);
        }
    }
}

TEST_F(VpnCf, AhWithEspIsFoundByItsAhSpiAndTripleDesTakesThreeKeys) {
    const auto auth = key(kAuth);
    const auto des = key("0x0123456789abcdef");
    const std::string group =
        " AH_SHA1 0x2001 " + auth + " ESP_3DES_SHA1 0x1001 " + des + " " + des + " " + des;
    const std::string line = "4 2 0 - 192.0.2.2 192.0.2.1 0 TUNNEL - - - - 192.0.2.2 255.255.255.255" +
                             group + " 198.51.100.0 255.255.255.0" + group;
    const auto tunnel = parse(line);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->direction(0).tunnel_type, 48);
    EXPECT_EQ(tunnel->direction(0).spi, 0x2001u);
    const auto sizes = vpncomm_key_lengths(tunnel->record);
    EXPECT_EQ(sizes->first, 232u);
    EXPECT_EQ(sizes->second, 652u);
    const auto esp = wire::load<Esp3DesSha1Block>(tunnel->blocks[1].esp, 0);
    EXPECT_EQ(esp->key_length[2], 8);
    EXPECT_EQ(esp->key[2][7], 0xef);
    EXPECT_EQ(esp->spi, 0x1001u);
}

TEST_F(VpnCf, KeyTextsAreReadAsDigitsOnlyWhenTheyAreAllPairs) {
    auto aes_key = [&](const std::string& plain) {
        const auto tunnel = parse(esp_line(key(kAuth), key(plain)));
        EXPECT_TRUE(tunnel);
        return *wire::load<EspAesSha1Block>(tunnel->blocks[0].esp, 0);
    };
    const auto pairs = aes_key("0x00112233445566778899aabbccddeeff");
    EXPECT_EQ(pairs.key_length, 16);
    EXPECT_EQ(pairs.key[15], 0xff);
    const auto odd = aes_key("0x0011223");  // an odd digit left over: the bytes are the key
    EXPECT_EQ(odd.key_length, 16);          // 9 bytes, rounded up to an AES size
    EXPECT_EQ(odd.key[0], '0');
    EXPECT_EQ(odd.key[8], '3');
}

TEST_F(VpnCf, SwipeWithRc2AndExpirationSettings) {
    const auto k = key("0x0102030405");
    const std::string line = "9 0x80000001 0 RC2 10.0.0.1 10.0.0.2 192.168.1.0 255.255.255.0 " + k +
                             " - 10.9.0.0 255.255.0.0 0x22 - 0x11 - - 5 0x80000005 10 3 60";
    const auto tunnel = parse(line);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->direction(0).tunnel_type, 3);
    EXPECT_EQ(tunnel->direction(0).swipe_type, 2);
    EXPECT_EQ(tunnel->direction(0).swipe_header_length, 12);
    EXPECT_EQ(tunnel->direction(0).spi, 0x11u);
    EXPECT_EQ(tunnel->record.filter_set, 5);
    EXPECT_EQ(tunnel->record.hard_volume_kb, 10240u);
    EXPECT_EQ(tunnel->record.hard_lifetime_minutes, 60u);
    EXPECT_EQ(tunnel->blocks[1].swipe.size(), 264u);
    EXPECT_EQ(block_spi(tunnel->blocks[1].swipe, true), 0x22u);
}

}  // namespace
}  // namespace korvell::vpn
