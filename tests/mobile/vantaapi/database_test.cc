// The user database: its checks with their codes and texts, the blob and its encryption, and a
// data file that survives a restart, refuses a wrong pass phrase and is never lost by a failed save.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mobile/vantaapi/database.h"
#include "mobile/vantaapi/vantaapi.h"

namespace korvell::vantaapi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "an-ample-shared-key-of-30-chars";

VantaSecurityGateway gateway(const char* address = "10.0.0.2") {
    VantaSecurityGateway g;
    std::snprintf(g.address, sizeof(g.address), "%s", address);
    std::snprintf(g.localPhase1Id, sizeof(g.localPhase1Id), "client@lab");
    std::memset(g.sharedKey, 0, sizeof(g.sharedKey));
    std::snprintf(g.sharedKey, sizeof(g.sharedKey), "%s", kKey);
    std::snprintf(g.ike.name, sizeof(g.ike.name), "STRONG");
    return g;
}

VantaSecureTunnel tunnel(const char* network = "198.51.100.0", const char* mask = "255.255.255.0",
                         const char* owner = "10.0.0.2") {
    VantaSecureTunnel t;
    t.destination = inet_addr(network);
    t.mask = inet_addr(mask);
    std::snprintf(t.gateway, sizeof(t.gateway), "%s", owner);
    std::snprintf(t.vpn.name, sizeof(t.vpn.name), "VERY STRONG");
    return t;
}

VantaIkePolicy ike(const char* name) {
    VantaIkePolicy p;
    std::snprintf(p.name, sizeof(p.name), "%s", name);
    p.auth = alg::Second;
    p.enc = alg::Second;
    p.group = alg::Second;
    p.lifetime = 600;
    return p;
}

VantaVpnPolicy vpn(const char* name) {
    VantaVpnPolicy p;
    std::snprintf(p.name, sizeof(p.name), "%s", name);
    p.auth = alg::Second;
    p.enc = alg::Aes256;
    p.compression = alg::None;
    p.group = alg::Second;
    p.lifeTimeout = 60;
    return p;
}

struct Fresh : ::testing::Test {
    Fresh() { db.reset(); }
    Database db;
};

// ---- checks -------------------------------------------------------------------------------

struct GatewayCase {
    const char* what;
    void (*spoil)(VantaSecurityGateway&);
    unsigned code;
};

const GatewayCase kGatewayCases[] = {
    {"address without NUL", [](VantaSecurityGateway& g) { std::memset(g.address, 'a', kAddressSize); },
     rc::AddressTooLong},
    {"empty address", [](VantaSecurityGateway& g) { g.address[0] = '\0'; }, rc::BadAddress},
    {"address 0.0.0.0", [](VantaSecurityGateway& g) { std::strcpy(g.address, "0.0.0.0"); }, rc::BadAddress},
    {"name with a parenthesis", [](VantaSecurityGateway& g) { std::strcpy(g.address, "gw(1).lab"); },
     rc::BadAddress},
    {"name with a line feed", [](VantaSecurityGateway& g) { std::strcpy(g.address, "gw.lab\nSG x"); },
     rc::BadAddress},
    {"key of 19", [](VantaSecurityGateway& g) { std::strcpy(g.sharedKey, "1234567890123456789"); },
     rc::KeyTooShort},
    {"key of 64 without NUL", [](VantaSecurityGateway& g) { std::memset(g.sharedKey, 'k', kSharedKeySize); },
     rc::KeyTooLong},
    {"empty local id", [](VantaSecurityGateway& g) { g.localPhase1Id[0] = '\0'; }, rc::BadPhase1Id},
    {"local id with a brace", [](VantaSecurityGateway& g) { std::strcpy(g.localPhase1Id, "me}"); },
     rc::BadPhase1Id},
    {"local id with CR LF", [](VantaSecurityGateway& g) { std::strcpy(g.localPhase1Id, "me\r\nHOST x"); },
     rc::BadPhase1Id},
    {"local id without NUL",
     [](VantaSecurityGateway& g) { std::memset(g.localPhase1Id, 'i', kPhase1IdSize); }, rc::Phase1IdTooLong},
    {"remote id another address", [](VantaSecurityGateway& g) { std::strcpy(g.remotePhase1Id, "10.0.0.1"); },
     rc::Phase1IdAddress},
    {"remote id with a line feed", [](VantaSecurityGateway& g) { std::strcpy(g.remotePhase1Id, "gw\nx"); },
     rc::BadPhase1Id},
    {"comment without NUL", [](VantaSecurityGateway& g) { std::memset(g.comment, 'c', kCommentSize); },
     rc::CommentTooLong},
    {"type 2", [](VantaSecurityGateway& g) { g.type = 2; }, rc::BadGatewayType},
    {"private policy name", [](VantaSecurityGateway& g) { std::strcpy(g.ike.name, "_Ike_9"); },
     rc::UnderscoreName},
};

TEST_F(Fresh, RefusesEveryInvalidGatewayWithItsCodeAndLeavesTheListAlone) {
    for (const auto& c : kGatewayCases) {
        VantaSecurityGateway g = gateway();
        c.spoil(g);
        EXPECT_EQ(db.add_gateway(g), c.code) << c.what;
        EXPECT_STRNE(VantaText(c.code), "") << c.what;
    }
    EXPECT_TRUE(db.gateways.empty());
    VantaSecurityGateway good = gateway();
    EXPECT_EQ(db.add_gateway(good), rc::Success);
}

struct PolicyCase {
    const char* what;
    VantaIkePolicy ike;
    unsigned code;
};

TEST_F(Fresh, ChecksIkePoliciesAndKeepsFindingsPastAnUnknownGroup) {
    auto with = [](auto change) {
        VantaIkePolicy p = ike("MINE");
        change(p);
        return p;
    };
    const PolicyCase cases[] = {
        {"authentication 1", with([](VantaIkePolicy& p) { p.auth = 1; }), rc::BadAuth},
        {"encryption 8", with([](VantaIkePolicy& p) { p.enc = alg::Aes128; }), rc::BadEncryption},
        {"a dash", with([](VantaIkePolicy& p) { std::strcpy(p.name, "MY-POLICY"); }), rc::BadPolicyName},
        {"a line feed", with([](VantaIkePolicy& p) { std::strcpy(p.name, "A\nIKEPOL"); }), rc::BadPolicyName},
        {"a brace and group 8", with([](VantaIkePolicy& p) {
             std::strcpy(p.name, "A}");
             p.group = 8;
         }),
         rc::BadPolicyName},
        {"group 8 alone", with([](VantaIkePolicy& p) { p.group = 8; }), rc::Success},
        {"name without NUL", with([](VantaIkePolicy& p) { std::memset(p.name, 'n', kPolicyNameSize); }),
         rc::UnderscoreName},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_ike_policy(c.ike), c.code) << c.what;
}

TEST_F(Fresh, ChecksVpnPoliciesAndTunnels) {
    struct Case {
        const char* what;
        void (*spoil)(VantaVpnPolicy&);
        unsigned code;
    };
    const Case cases[] = {
        {"mode 3", [](VantaVpnPolicy& p) { p.mode = 3; }, rc::BadMode},
        {"authentication 8", [](VantaVpnPolicy& p) { p.auth = 8; }, rc::BadAuth},
        {"encryption 64", [](VantaVpnPolicy& p) { p.enc = 64; }, rc::BadEncryption},
        {"compression 8", [](VantaVpnPolicy& p) { p.compression = 8; }, rc::BadCompression},
        {"AH with DES",
         [](VantaVpnPolicy& p) {
             p.enc = alg::First;
             p.useAH = 1;
         },
         rc::AhWithEncryption},
        {"a parenthesis", [](VantaVpnPolicy& p) { std::strcpy(p.name, "(x)"); }, rc::BadPolicyName},
        {"a bad group keeps the name finding",
         [](VantaVpnPolicy& p) {
             std::strcpy(p.name, "{x");
             p.group = 9;
         },
         rc::BadPolicyName},
        {"AH without encryption",
         [](VantaVpnPolicy& p) {
             p.enc = alg::None;
             p.useAH = 1;
         },
         rc::Success},
    };
    for (const auto& c : cases) {
        VantaVpnPolicy p = vpn("MINE");
        c.spoil(p);
        EXPECT_EQ(validate_vpn_policy(p), c.code) << c.what;
    }
    VantaSecurityGateway g = gateway();
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    VantaSecureTunnel stray = tunnel("198.51.100.7");
    EXPECT_EQ(db.add_tunnel(stray), rc::BadNetmask);
    VantaSecureTunnel orphan = tunnel("198.51.100.0", "255.255.255.0", "10.9.9.9");
    EXPECT_EQ(db.add_tunnel(orphan), rc::GatewayNotDefined);
    VantaSecureTunnel transport = tunnel();
    transport.vpn = vpn("");
    transport.vpn.mode = 1;
    EXPECT_EQ(db.add_tunnel(transport), rc::TransportMode);
    VantaSecureTunnel good = tunnel();
    EXPECT_EQ(db.add_tunnel(good), rc::Success);
    VantaSecureTunnel again = tunnel();
    EXPECT_EQ(db.add_tunnel(again), rc::TunnelDefined);
}

TEST_F(Fresh, GuardsTheConstantPoliciesAndPoliciesInUse) {
    VantaIkePolicy strong = c_StrongIkePolicy;
    EXPECT_EQ(db.remove_ike(strong), rc::IkeNotModifiable);
    VantaVpnPolicy vstrong = c_StrongVpnPolicy, changed = vpn("OTHER");
    EXPECT_EQ(db.modify_vpn(vstrong, changed), rc::VpnNotModifiable);
    VantaIkePolicy mine = ike("MINE");
    ASSERT_EQ(db.add_ike(mine), rc::Success);
    VantaSecurityGateway g = gateway();
    std::strcpy(g.ike.name, "MINE");
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    EXPECT_EQ(db.remove_ike(mine), rc::IkeInUse);
    VantaSecurityGateway second = gateway("10.0.0.3");
    ASSERT_EQ(db.add_gateway(second), rc::Success);
    unsigned size = 0;
    EXPECT_EQ(db.gateway_list(nullptr, &size), rc::BufferTooSmall);
    EXPECT_EQ(size, 1000u);
}

TEST_F(Fresh, RenamingAGatewayMovesItsTunnelsAndRemovingItSuspendsTheEnabledOnes) {
    VantaSecurityGateway g = gateway();
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    VantaSecureTunnel t = tunnel();
    ASSERT_EQ(db.add_tunnel(t), rc::Success);
    VantaSecurityGateway renamed = gateway("10.0.0.5");
    Effects effects;
    ASSERT_EQ(db.modify_gateway(g, renamed, effects), rc::Success);
    ASSERT_EQ(db.tunnels.size(), 1u);
    EXPECT_STREQ(db.tunnels[0].record.gateway, "10.0.0.5");
    db.tunnels[0].record.state = tunnel_state::Enabled;
    db.tunnels[0].daemon_id = 0x02000004;
    ASSERT_EQ(db.remove_gateway(renamed, effects), rc::Success);
    EXPECT_EQ(effects.suspend, std::vector<std::uint32_t>{0x02000004});
    EXPECT_TRUE(db.tunnels.empty());
}

TEST_F(Fresh, ATunnelMovedToANewKeyWhileEnabledStartsDisabled) {
    VantaSecurityGateway g = gateway();
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    VantaSecureTunnel t = tunnel();
    ASSERT_EQ(db.add_tunnel(t), rc::Success);
    db.tunnels[0].record.state = tunnel_state::EnabledHere;
    db.tunnels[0].daemon_id = 0x02000002;
    VantaSecureTunnel moved = tunnel("203.0.113.0");
    Effects effects;
    ASSERT_EQ(db.modify_tunnel(t, moved, effects), rc::Success);
    ASSERT_EQ(db.tunnels.size(), 1u);
    EXPECT_EQ(db.tunnels[0].record.state, tunnel_state::Disabled);
    EXPECT_EQ(effects.suspend, std::vector<std::uint32_t>{0x02000002});
}

// ---- the blob and its encryption ----------------------------------------------------------

TEST_F(Fresh, AnEmptyDatabaseIs597BytesAndShortBlobsAreCorrupt) {
    VantaData blob;
    ASSERT_EQ(db.build_blob(blob), rc::Success);
    EXPECT_EQ(blob.length(), 597u);
    std::vector<std::uint8_t> bytes(500, 0);
    bytes[0] = 1;
    VantaData short_blob;
    short_blob.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(db.parse_blob(kStoreVersion, short_blob), rc::CorruptDatabase);
    bytes.resize(501, 0);
    VantaData least;
    least.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(db.parse_blob(kStoreVersion, least), rc::Success);
    EXPECT_EQ(db.parse_blob(3, least), rc::BadFileVersion);
    // A tunnel record cut short after the gateways' end.
    bytes.assign(blob.data(), blob.data() + blob.length());
    bytes.resize(bytes.size() + sizeof(VantaSecureTunnel) / 2, 1);
    VantaData cut;
    cut.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(db.parse_blob(kStoreVersion, cut), rc::CorruptDatabase);
}

TEST(Encryption, PadsToBlocksChecksItsDigestAndRefusesForeignData) {
    VantaData empty;
    ASSERT_EQ(empty.VantaEncrypt("secret"), rc::Success);
    EXPECT_EQ(empty.length(), 40u);
    const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VantaData data;
    data.SetData(eight, sizeof(eight));
    ASSERT_EQ(data.VantaEncrypt("secret"), rc::Success);
    EXPECT_EQ(data.length(), 48u);
    VantaData wrong = data;
    EXPECT_EQ(wrong.VantaDecrypt("Secret"), rc::BadKey);
    VantaData odd = data;
    odd.Resize(36);
    EXPECT_EQ(odd.VantaDecrypt("secret"), rc::TamperedData);
    VantaData foreign = data;
    foreign.data()[0] = 'X';
    EXPECT_EQ(foreign.VantaDecrypt("secret"), rc::UnsupportedEncryption);
    ASSERT_EQ(data.VantaDecrypt("secret"), rc::Success);
    ASSERT_EQ(data.length(), 8u);
    EXPECT_EQ(std::memcmp(data.data(), eight, 8), 0);
    EXPECT_EQ(data.data()[8], 0);  // a NUL after the plain bytes
}

struct UserFile : ::testing::Test {
    UserFile()
        : dir(fs::temp_directory_path() / ("vantaapi-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::create_directories(dir);
        path = (dir / "user.dat").string();
    }
    ~UserFile() override { fs::remove_all(dir); }

    // A database with a policy of each kind, a gateway with saved credentials and a tunnel.
    static void fill(Database& db) {
        db.reset();
        VantaIkePolicy i = ike("MINE");
        VantaVpnPolicy v = vpn("FAST");
        VantaSecurityGateway g = gateway();
        g.saveCredentials = 1;
        VantaSecureTunnel t = tunnel();
        std::strcpy(t.vpn.name, "FAST");
        ASSERT_EQ(db.add_ike(i), rc::Success);
        ASSERT_EQ(db.add_vpn(v), rc::Success);
        ASSERT_EQ(db.add_gateway(g), rc::Success);
        db.find_gateway("10.0.0.2")->saved.VantaSetUserid("alice");
        ASSERT_EQ(db.add_tunnel(t), rc::Success);
    }

    unsigned save(Database& db, VantaUserFile& file) {
        VantaStoreRecord record;
        record.version = kStoreVersion;
        if (const unsigned result = db.build_blob(record.blob); result != rc::Success)
            return result;
        return file.VantaWrite(record);
    }

    unsigned load(Database& db, VantaUserFile& file) {
        VantaStoreRecord record;
        if (const unsigned result = file.VantaRead(record); result != rc::Success)
            return result;
        return db.parse_blob(record.version, record.blob);
    }

    fs::path dir;
    std::string path;
};

TEST_F(UserFile, SurvivesARestartWhole) {
    Database before;
    fill(before);
    VantaUserFile file(path.c_str(), "pass phrase");
    ASSERT_EQ(save(before, file), rc::Success);

    Database after;
    VantaUserFile reopened(path.c_str(), "pass phrase");
    ASSERT_EQ(load(after, reopened), rc::Success);
    ASSERT_EQ(after.gateways.size(), 1u);
    EXPECT_STREQ(after.gateways[0].saved.userid, "alice");
    EXPECT_EQ(after.gateways[0].resolved, inet_addr("10.0.0.2"));
    ASSERT_EQ(after.tunnels.size(), 1u);
    EXPECT_STREQ(after.tunnels[0].record.vpn.name, "FAST");
    EXPECT_EQ(after.ike.size(), 3u);
    EXPECT_EQ(after.vpn.size(), 3u);
}

TEST_F(UserFile, RefusesAWrongPassPhraseAndAMissingFileIsEmpty) {
    Database db;
    fill(db);
    VantaUserFile missing(path.c_str(), "pass phrase");
    VantaStoreRecord record;
    EXPECT_EQ(missing.VantaRead(record), rc::NoMoreData);
    ASSERT_EQ(save(db, missing), rc::Success);
    VantaUserFile wrong(path.c_str(), "pass phrasE");
    Database other;
    EXPECT_EQ(load(other, wrong), rc::BadKey);
}

TEST_F(UserFile, AFailedOrInterruptedSaveLeavesThePreviousDatabase) {
    Database db;
    fill(db);
    VantaUserFile file(path.c_str(), "pass phrase");
    ASSERT_EQ(save(db, file), rc::Success);
    // A save cut off before its rename leaves only its fresh file behind; one that cannot
    // write its fresh file fails. Neither touches the stored database.
    { std::ofstream(path + ".new") << "half a file"; }
    VantaSecureTunnel extra = tunnel("203.0.113.0");
    ASSERT_EQ(db.add_tunnel(extra), rc::Success);
    fs::remove(path + ".new");
    fs::create_directory(path + ".new");
    EXPECT_NE(save(db, file), rc::Success);
    Database after;
    ASSERT_EQ(load(after, file), rc::Success);
    EXPECT_EQ(after.tunnels.size(), 1u);
    fs::remove(path + ".new");
    EXPECT_EQ(save(db, file), rc::Success);
    ASSERT_EQ(load(after, file), rc::Success);
    EXPECT_EQ(after.tunnels.size(), 2u);
}

// ---- what the daemon reports --------------------------------------------------------------

TEST_F(Fresh, ReportedTunnelsSetStatesAndPushedOnesGetAPrivatePolicy) {
    VantaSecurityGateway g = gateway();
    ASSERT_EQ(db.add_gateway(g), rc::Success);
    VantaSecureTunnel t = tunnel();
    ASSERT_EQ(db.add_tunnel(t), rc::Success);
    ReportedTunnel r;
    r.gateway = inet_addr("10.0.0.2");
    r.destination = t.destination;
    r.mask = t.mask;
    r.tunnel_id = 0x02000002;
    r.flags = 0x100;
    db.tunnel_reported(r);
    EXPECT_EQ(db.tunnels[0].record.state, tunnel_state::EnabledHere);
    r.flags = 0x200;
    db.tunnel_reported(r);
    EXPECT_EQ(db.tunnels[0].record.state, tunnel_state::Disabled);

    ReportedTunnel pushed;
    pushed.gateway = r.gateway;
    pushed.destination = inet_addr("192.0.2.128");
    pushed.mask = inet_addr("255.255.255.128");
    pushed.tunnel_id = 0x02000004;
    pushed.transform_code = 12;
    pushed.compression_code = 2;
    pushed.cipher_key_length = 32;
    db.tunnel_reported(pushed);
    ASSERT_EQ(db.tunnels.size(), 2u);
    const auto* added = db.find_tunnel([&] {
        VantaSecureTunnel key = tunnel("192.0.2.128", "255.255.255.128");
        return key;
    }());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->record.persistent, 0);
    const auto* policy = db.find_vpn(added->record.vpn.name);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->auth, alg::Second);
    EXPECT_EQ(policy->enc, alg::Aes256);  // by the key's length, not always AES128
    EXPECT_EQ(policy->compression, alg::Second);
    EXPECT_TRUE(db.tunnel_deleted(0x02000004));
    EXPECT_EQ(db.tunnels.size(), 1u);
}

}  // namespace
}  // namespace korvell::vantaapi
