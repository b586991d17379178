#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/policy_host.h"
#include "daemons/ikehostd/report_sink.h"
#include "daemons/ikehostd/sadb.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocal = testing::kStandInLocal;
constexpr std::uint32_t kRemote = 0xc0000209;  // 192.0.2.9
constexpr std::uint32_t kOwn = 2;

// Where gw.example.com points; a test may move it.
std::optional<std::uint32_t> g_named = kRemote;

PolicyHost test_host() {
    return testing::stand_in_policy_host(g_named);
}

std::string hex(std::string_view plain) {
    return vpn::binkey_to_hex({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
}

const std::string kKey = "twenty-characters-ok";  // 20 characters

// Points the policy database at another SA database for one scope.
struct UseRecords {
    UseRecords(PolicyDatabase& policy, SaDatabase& records) : db(policy), before(policy.sa) {
        policy.sa = &records;
    }
    ~UseRecords() { db.sa = before; }
    UseRecords(const UseRecords&) = delete;
    UseRecords& operator=(const UseRecords&) = delete;
    PolicyDatabase& db;
    SaDatabase* before;
};

struct Fixture : ::testing::Test {
    fs::path dir =
        fs::temp_directory_path() / ("ikehostd_policy_" + std::to_string(::getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    PolicyDatabase db;
    std::vector<std::pair<char, std::uint32_t>> sent;  // 'A' add, 'D' delete, with the tunnel id
    std::vector<vpn::Tunnel> templates;
    SaDatabase sa{
        db, kOwn,
        TunnelSink{[this](const PsaRecord& p) {
                       sent.emplace_back('A', p.tunnel_id);
                       templates.push_back(make_template(p));
                       return true;
                   },
                   [this](const PsaRecord& p) { sent.emplace_back('D', p.tunnel_id); }, nullptr, nullptr}};
    PolicyLoader loader{db};
    std::vector<std::uint32_t> reports;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> texts;  // each report's inserts
    vpn::ReportSink previous;

    void SetUp() override {
        fs::create_directories(dir);
        db.host = test_host();
        db.sa = &sa;
        previous = vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param> params) {
            reports.push_back(id);
            texts.emplace_back(id, testing::inserts(params));
        });
    }
    void TearDown() override {
        vpn::set_report_sink(previous);
        fs::remove_all(dir);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    // A record for one connection from this host to the gateway, as DownloadTunnels makes it.
    std::shared_ptr<IsaRecord> connection(SaDatabase& records) {
        if (!db.universal)
            db.universal_setup();
        Gateway local, remote;
        local.address = kLocal;
        remote.address = kRemote;
        return records.create_isa_dynamic(local, remote, kIkePort, db.universal);
    }
    bool reported(msg::Id id) const { return std::ranges::find(reports, id.value) != reports.end(); }
    // The text inserts of each report of `id`, in order.
    std::vector<std::vector<std::string>> texts_of(msg::Id id) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& [reported_id, inserts] : texts)
            if (reported_id == id.value)
                out.push_back(inserts);
        return out;
    }

    // A complete set: our gateway, the gateway, a host behind us and a subnet behind it.
    void write_all(const std::string& remote_ip = "192.0.2.9", const std::string& life = "60") {
        write("netent.cf", gateway_lines(remote_ip) +
                               "HOST me IP 10.0.0.1\n"
                               "SUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n");
        write("ikephase1.cf",
              "IKEPOL ike AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2 LIFETIMEOUT " + life + "\n");
        write("vpnpolicy.cf",
              "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG AES128 "
              "LIFE_TIMEOUT 30\n");
        write("vpnsp.cf",
              "SP_HANDLE 7 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
              "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\n");
    }
    // Our gateway and the gateway at `remote_ip`, as lines of netent.cf.
    static std::string gateway_lines(const std::string& remote_ip = "192.0.2.9") {
        return "SG local IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID 10.0.0.1 AUTH_METHOD SHARED_KEY\n"
               "SG remote IP " +
               remote_ip + " ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD SHARED_KEY SHARED_KEY_VAL " + hex(kKey) +
               "\n";
    }
};

TEST_F(Fixture, AlgorithmListsAndPolicyChecksFollowTheirKeyword) {
    struct Case {
        const char* line;
        bool ike;  // an IKE policy line, else a VPN policy line
        int result;
        std::vector<std::uint8_t> hashes;
    };
    const Case cases[] = {
        {"IKEPOL a AUTH_ALG SHA1^MD5^DES", true, kLineLoaded, {2, 1, 1}},
        {"IKEPOL a ENC_ALG AES128", true, kLineRejected, {}},
        {"IKEPOL a AUTH_ALG SHA1^^MD5", true, kLineRejected, {}},
        {"IKEPOL a AUTH_ALG ^SHA1", true, kLineRejected, {}},
        {"IKEPOL a AUTH_ALG SHA1^", true, kLineLoaded, {2}},
        {"IKEPOL a AUTH_ALG sha1^md5^sha1^md5^sha1^md5", true, kLineLoaded, {2, 1, 2, 1, 2}},
        {"IKEPOL a AUTH_ALG RIPEMD", true, kLineRejected, {}},
        {"IKEPOL a AUTH_ALG", true, kLineRejected, {}},
        {"IKEPOL a *AUTH_ALG RIPEMD", true, kLineLoaded, {}},
        {"IKEPOL a COLOUR red", true, kLineRejected, {}},
        {"VPNPOL v TYPE IPSEC_IKE ENC_ALG AES128", false, kLineLoaded, {}},
        {"VPNPOL v TYPE IPSEC_IKE KE_TYPE GROUP2^<NONE> PFS 1", false, kLineRejected, {}},
        {"VPNPOL v TYPE IPSEC_IKE KE_TYPE GROUP2^<NONE> PFS 0", false, kLineLoaded, {}},
        {"VPNPOL v TYPE IPSEC_IKE PROT_AH 1 PROT_ESP 1", false, kLineRejected, {}},
        {"VPNPOL v TYPE IPSEC_IKE FILTER_ID 257", false, kLineRejected, {}},
        {"VPNPOL v TYPE IPSEC_IKE PROT_AH -1", false, kLineRejected, {}},
        {"VPNPOL v TYPE IPSEC_IKE MODE SIDEWAYS", false, kLineRejected, {}},
    };
    for (const auto& c : cases) {
        PolicyDatabase fresh;
        fresh.host = test_host();
        PolicyLoader l(fresh);
        int result = c.ike ? l.parse_ikepol(c.line) : l.parse_vpnpol(c.line);
        EXPECT_EQ(result, c.result) << c.line;
        if (c.ike && result == kLineLoaded) {
            auto p = fresh.find_ikepol("a", false);
            ASSERT_TRUE(p) << c.line;
            EXPECT_EQ(std::vector<std::uint8_t>(p->hashes.list().begin(), p->hashes.list().end()), c.hashes)
                << c.line;
        }
    }
}

TEST_F(Fixture, LifetimeDefaultsAndDroppedPolicies) {
    loader.parse_ikepol("IKEPOL zero LIFETIMEOUT 0");
    loader.parse_ikepol("IKEPOL two LIFETIMEOUT 2");
    loader.parse_ikepol("IKEPOL none");
    EXPECT_EQ(db.find_ikepol("zero")->lifetime, 1080u);
    EXPECT_EQ(db.find_ikepol("two")->lifetime, 3u);
    EXPECT_EQ(db.find_ikepol("none")->lifetime, 0u);
    EXPECT_EQ(loader.parse_vpnpol("VPNPOL v TYPE IPSEC_IKE LIFE_TIMEOUT 0 COMPR_ALG LZS"), kLineLoaded);
    EXPECT_EQ(db.find_vpnpol("v")->life, 480u);
    EXPECT_EQ(db.find_vpnpol("v")->compression, 1);
    reports.clear();
    EXPECT_EQ(loader.parse_vpnpol("VPNPOL m TYPE IPSEC_MANUAL COLOUR red"), kLineLoaded);
    EXPECT_EQ(loader.parse_vpnpol("VPNPOL n MODE TUNNEL"), kLineLoaded);
    EXPECT_EQ(loader.parse_vpnpol(""), kLineLoaded);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(db.find_vpnpol("m", false));
    EXPECT_FALSE(db.find_vpnpol("n", false));
    // An empty IKE policy line is a policy with the empty name.
    EXPECT_EQ(loader.parse_ikepol(""), kLineLoaded);
    EXPECT_TRUE(db.find_ikepol("", false));
}

TEST_F(Fixture, GatewayLinesAreCheckedAfterTheLine) {
    struct Case {
        std::string line;
        int result;
        std::optional<msg::Id> event;
    };
    const std::string remote =
        "SG g IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD SHARED_KEY SHARED_KEY_VAL ";
    const Case cases[] = {
        {remote + hex(kKey), kLineLoaded, {}},
        {remote + "0x" + hex(kKey), kLineLoaded, {}},
        {remote + hex(kKey.substr(1)), kLineRejected, msg::event::IkeSgShortKey},
        {remote + "{}", kLineRejected, msg::event::IkeSgShortKey},
        {"SG g IP 192.0.2.9 ENABLE_IKE 0 COLOUR red", kLineLoaded, msg::event::IkeSgIkeOff},
        {"SG g IP 192.0.2.9 PHASE1_ID gw AUTH_METHOD RSA_SIG", kLineLoaded, msg::event::IkeSgIkeOff},
        {"SG g IP 192.0.2.9 ENABLE_IKE 1 AUTH_METHOD RSA_SIG", kLineRejected, msg::event::IkeSgNoIdentity},
        {"SG g ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG", kLineRejected, msg::event::IkeSgNoAddress},
        {"SG g IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD RSA_SIG_OR_SHARED_KEY", kLineRejected,
         msg::event::IkeSgBadMethod},
        {"SG g IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID me AUTH_METHOD RSA_SIG_OR_SHARED_KEY", kLineLoaded, {}},
        {"SG g IP 192.0.2.300 ENABLE_IKE 1", kLineRejected, msg::event::IkeSgNotLoaded},
        {"SG g IP nowhere.example ENABLE_IKE 1", kLineRejected, msg::event::IkeNameUnresolved},
        {"SG g IP 192.0.2.9 FLAVOUR x", kLineRejected, msg::event::IkeSgUnknownKeyword},
        {"SG", kLineRejected, msg::event::ConfigLineRefused},
    };
    for (const auto& c : cases) {
        PolicyDatabase fresh;
        fresh.host = test_host();
        fresh.debug = 1;  // a gateway dropped for its ENABLE_IKE is noted at a debug level
        PolicyLoader l(fresh);
        reports.clear();
        EXPECT_EQ(l.parse_entity(c.line), c.result) << c.line;
        if (c.event) {
            EXPECT_TRUE(reported(*c.event)) << c.line;
        }
        if (c.result == kLineLoaded && c.event != msg::event::IkeSgIkeOff)
            EXPECT_TRUE(fresh.find_sg_by_name("g", false)) << c.line;
        else
            EXPECT_FALSE(fresh.find_sg_by_name("g", false)) << c.line;
    }
}

TEST_F(Fixture, GatewayIdentitiesAndAddresses) {
    ASSERT_EQ(loader.parse_entity("SG braces IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID {} AUTH_METHOD RSA_SIG"),
              kLineLoaded);
    auto g = db.find_sg_by_name("braces");
    EXPECT_EQ(g->identity.type, kIdKeyId);
    EXPECT_EQ(g->identity.data.size(), 2u);
    // An interface name with a dot is taken as an interface, and PHASE1_ID naming it means its address.
    ASSERT_EQ(loader.parse_entity("SG own IP eth0.100 ENABLE_IKE 1 PHASE1_ID ETH0.100"), kLineLoaded);
    g = db.find_sg_by_name("own");
    EXPECT_EQ(g->address, kLocal);
    EXPECT_EQ(g->location, Location::Local);
    EXPECT_EQ(g->identity.type, kIdIpv4Addr);
    EXPECT_EQ(g->identity.data, (std::vector<std::uint8_t>{10, 0, 0, 1}));
    ASSERT_EQ(loader.parse_entity("SG named IP gw.example.com ENABLE_IKE 1 PHASE1_ID {cn=gw, o=lab} "
                                  "AUTH_METHOD RSA_SIG"),
              kLineLoaded);
    g = db.find_sg_by_name("named");
    EXPECT_EQ(g->address, kRemote);
    EXPECT_EQ(g->host_name, "gw.example.com");
    EXPECT_EQ(g->identity.type, kIdAsn1Dn);
    EXPECT_EQ(db.named_gateways.size(), 1u);
    ASSERT_EQ(loader.parse_entity("SG mail IP 192.0.2.10 ENABLE_IKE 1 PHASE1_ID a@b AUTH_METHOD RSA_SIG"),
              kLineLoaded);
    EXPECT_EQ(db.find_sg_by_name("mail")->identity.type, kIdUserFqdn);
}

TEST_F(Fixture, SubnetNamesOfALongGatewayNameStayApart) {
    const std::string gateway(63, 'g');
    const std::string first = "Subnet_" + gateway + "_198.51.100.128_255.255.255.128";
    const std::string second = "Subnet_" + gateway + "_198.51.100.192_255.255.255.192";
    EXPECT_EQ(loader.parse_entity("SUBNET {" + first + "} IP 198.51.100.128 SUBNETMASK 255.255.255.128"),
              kLineLoaded);
    EXPECT_EQ(loader.parse_entity("SUBNET {" + second + "} IP 198.51.100.192 SUBNETMASK 255.255.255.192"),
              kLineLoaded);
    ASSERT_NE(db.find_entity(EntityKind::Subnet, first), nullptr);
    ASSERT_NE(db.find_entity(EntityKind::Subnet, second), nullptr);
    EXPECT_NE(db.find_entity(EntityKind::Subnet, first)->address,
              db.find_entity(EntityKind::Subnet, second)->address);
}

TEST_F(Fixture, EntitiesAndGroups) {
    EXPECT_EQ(loader.parse_entity("SUBNET s IP 172.16.0.0"), kLineLoaded);
    EXPECT_EQ(db.find_entity(EntityKind::Subnet, "s")->mask, 0u);
    EXPECT_EQ(loader.parse_entity("SUBNET z IP 0.0.0.0 SUBNETMASK 255.0.0.0"), kLineRejected);
    EXPECT_EQ(loader.parse_entity("HOST UniverseAll IP 10.1.1.1"), kLineLoaded);
    EXPECT_EQ(db.find_entity(EntityKind::Host, "UniverseAll")->mask, 0u);
    EXPECT_EQ(loader.parse_entity("HOST s IP 10.1.1.1 MAC_ADDRESS 00:11"), kLineLoaded);
    EXPECT_EQ(db.find_entity(EntityKind::Host, "s")->mask,
              0xffffffffu);  // a host and a subnet may share a name
    EXPECT_EQ(loader.parse_entity(""), kLineRejected);
    EXPECT_EQ(loader.parse_entity("USER bob"), kLineRejected);
    reports.clear();
    EXPECT_EQ(loader.parse_entity("GROUP g GROUP_ID 1 NUM_ENTITIES 3 ( ENT_TYPE HOST ENT_NAME s ) "
                                  "( ENT_TYPE GROUP ENT_NAME x ) ( ENT_NAME y ENT_TYPE SUBNET )"),
              kLineLoaded);
    EXPECT_TRUE(reported(msg::event::IkeGroupMemberNested));
    EXPECT_TRUE(reported(msg::event::IkeGroupFewerMembers));
    EXPECT_EQ(db.find_entity(EntityKind::Group, "g")->members.size(), 2u);
    EXPECT_EQ(loader.parse_entity("GROUP e GROUP_ID 1 NUM_ENTITIES 0"), kLineRejected);
    // Members declared but none kept: refused as well, and said so, not as a group of size 0.
    reports.clear();
    texts.clear();
    EXPECT_EQ(loader.parse_entity("GROUP n GROUP_ID 1 NUM_ENTITIES 2 ( ENT_TYPE GROUP ENT_NAME x )"),
              kLineRejected);
    EXPECT_FALSE(reported(msg::event::IkeGroupEmpty));
    const auto refused = texts_of(msg::event::ConfigLineRefused);
    EXPECT_TRUE(std::ranges::any_of(
        refused, [](const auto& t) { return !t.empty() && t[0] == "no member of the group could be kept"; }));
    // Only "(" itself opens an entry: another token that begins so takes no value.
    EXPECT_EQ(loader.parse_entity("GROUP p GROUP_ID 3 NUM_ENTITIES 1 (x ( ENT_TYPE HOST ENT_NAME s )"),
              kLineLoaded);
    const auto p = db.find_entity(EntityKind::Group, "p", false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->members.size(), 1u);
    EXPECT_EQ(loader.parse_entity("GROUP f GROUP_ID 1 ( ENT_TYPE HOST ENT_NAME s ) NUM_ENTITIES 1"),
              kLineRejected);
    // More entries than declared: the surplus is not taken, the group still loads.
    EXPECT_EQ(loader.parse_entity("GROUP h GROUP_ID 2 NUM_ENTITIES 1 ( ENT_TYPE HOST ENT_NAME s ) "
                                  "( ENT_TYPE HOST ENT_NAME t )"),
              kLineLoaded);
    EXPECT_EQ(db.find_entity(EntityKind::Group, "h")->members.size(), 1u);
}

// A line that names a group or workgroup stands for each pair of members, a group that a
// workgroup names through its members with the workgroup's gateway; a member that is not loaded
// is named, and its pairs count as failed.
TEST_F(Fixture, AGroupLineStandsForEachPairOfMembersAndNamesAMissingOne) {
    write_all();
    std::ofstream(dir / "netent.cf", std::ios::app)
        << "SUBNET lan2 IP 172.17.0.0 SUBNETMASK 255.255.0.0\n"
           "GROUP hosts GROUP_ID 1 NUM_ENTITIES 1 ( ENT_TYPE HOST ENT_NAME me )\n"
           "GROUP nets GROUP_ID 2 NUM_ENTITIES 3 ( ENT_TYPE SUBNET ENT_NAME lan ) "
           "( ENT_TYPE SUBNET ENT_NAME lan2 ) ( ENT_TYPE SUBNET ENT_NAME gone )\n"
           "WORKGROUP far NUM 1 ( ENT_TYPE GROUP ENT_NAME nets SG_NAME remote )\n";
    write("vpnsp.cf",
          "SP_HANDLE 7 SP_NAME grp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE GROUP LOC_ENT_NAME hosts "
          "REM_ENT_TYPE GROUP REM_ENT_NAME nets LOC_SG local REM_SG remote\n"
          "SP_HANDLE 8 SP_NAME wg VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
          "REM_ENT_TYPE WORKGROUP REM_ENT_NAME far LOC_SG local\n");
    ASSERT_EQ(loader.reload(dir.string()), 0) << "lines that load some pairs count as loaded";
    std::vector<std::tuple<std::uint32_t, std::string, std::string, std::string>> made;
    for (const auto& sp : db.policies.all())
        made.emplace_back(sp->handle, sp->local->name, sp->remote->name,
                          sp->remote_gw ? sp->remote_gw->name : "");
    std::ranges::sort(made);
    using Row = std::tuple<std::uint32_t, std::string, std::string, std::string>;
    EXPECT_EQ(made, (std::vector<Row>{{7, "me", "lan", "remote"},
                                      {7, "me", "lan2", "remote"},
                                      {8, "me", "lan", "remote"},
                                      {8, "me", "lan2", "remote"}}));
    EXPECT_EQ(texts_of(msg::event::IkeSpMemberMissing),
              (std::vector<std::vector<std::string>>{{"grp", "subnet", "gone"}, {"wg", "subnet", "gone"}}));
    EXPECT_EQ(std::ranges::count(reports, msg::event::IkeSpExpandPartly.value), 2);
}

// A line that names a GROUP or WORKGROUP stands for one security policy per pair of members,
// each oriented so that the local gateway is on the local side.
TEST_F(Fixture, GroupsExpandIntoOnePolicyPerPairOfMembers) {
    write_all();
    write("netent.cf", gateway_lines() +
                           "HOST me IP 10.0.0.1\n"
                           "HOST h1 IP 10.0.0.5\n"
                           "HOST h2 IP 10.0.0.6\n"
                           "SUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n"
                           "SUBNET lan2 IP 172.17.0.0 SUBNETMASK 255.255.0.0\n"
                           "GROUP hosts GROUP_ID 1 NUM_ENTITIES 3 ( ENT_TYPE HOST ENT_NAME h1 ) "
                           "( ENT_TYPE HOST ENT_NAME h2 ) ( ENT_TYPE HOST ENT_NAME ghost )\n"
                           "GROUP nets GROUP_ID 2 NUM_ENTITIES 2 ( ENT_TYPE SUBNET ENT_NAME lan ) "
                           "( ENT_TYPE SUBNET ENT_NAME lan2 )\n"
                           // The GROUP member takes the entry's gateway; the entry without one is skipped.
                           "WORKGROUP behind NUM 2 ( ENT_TYPE GROUP ENT_NAME nets SG_NAME remote ) "
                           "( ENT_TYPE SUBNET ENT_NAME lan SG_NAME {} )\n"
                           "WORKGROUP here NUM 1 ( ENT_TYPE HOST ENT_NAME me SG_NAME local )\n"
                           "WORKGROUP ours NUM 1 ( ENT_TYPE HOST ENT_NAME h1 SG_NAME local )\n"
                           "WORKGROUP users NUM 1 ( ENT_TYPE USER ENT_NAME bob SG_NAME local )\n");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_TRUE(reported(msg::event::IkeWorkgroupNoGateway));
    EXPECT_TRUE(reported(msg::event::IkeWorkgroupFewerMembers));
    EXPECT_TRUE(reported(msg::event::IkeWorkgroupUserGateway));
    EXPECT_EQ(db.find_entity(EntityKind::Workgroup, "users")->members.at(0).gateway, "{}");

    using Pair = std::array<std::string, 4>;  // local entity, remote entity, their gateways
    struct Case {
        const char* name;
        std::string sides;  // the line's entities and gateways
        int result;
        std::vector<msg::Id> events;
        std::vector<Pair> pairs;
    };
    const Case cases[] = {
        {"a group with a member that is not loaded",
         "LOC_ENT_TYPE GROUP LOC_ENT_NAME hosts REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG "
         "remote",
         kLineLoaded,
         {msg::event::IkeSpMemberMissing, msg::event::IkeSpExpandPartly},
         {{"h1", "lan", "local", "remote"}, {"h2", "lan", "local", "remote"}}},
        {"the local gateway named on the remote side swaps the sides",
         "LOC_ENT_TYPE WORKGROUP LOC_ENT_NAME behind REM_ENT_TYPE WORKGROUP REM_ENT_NAME here LOC_SG {} "
         "REM_SG {}",
         kLineLoaded,
         {},
         {{"me", "lan", "local", "remote"}, {"me", "lan2", "local", "remote"}}},
        {"two local gateways",
         "LOC_ENT_TYPE HOST LOC_ENT_NAME me REM_ENT_TYPE WORKGROUP REM_ENT_NAME ours LOC_SG local REM_SG {}",
         kLineRejected,
         {msg::event::IkeSpExpandNothing},
         {}},
        {"the same entity on both sides",
         "LOC_ENT_TYPE HOST LOC_ENT_NAME me REM_ENT_TYPE WORKGROUP REM_ENT_NAME here LOC_SG local REM_SG {}",
         kLineRejected,
         {msg::event::IkeSpExpandNothing},
         {}},
        {"no gateway on one side",
         "LOC_ENT_TYPE GROUP LOC_ENT_NAME hosts REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG {} REM_SG remote",
         kLineRejected,
         {msg::event::IkeSpPairNoGateway, msg::event::IkeSpExpandFailed},
         {}},
    };
    std::uint32_t handle = 100;
    for (const auto& c : cases) {
        reports.clear();
        ++handle;
        const std::string line =
            "SP_HANDLE " + std::to_string(handle) + " SP_NAME x VPNPOL vpn IKEPOL ike " + c.sides;
        EXPECT_EQ(loader.parse_sp(line), c.result) << c.name;
        for (const auto& e : c.events)
            EXPECT_TRUE(reported(e)) << c.name << ": " << e.value;
        EXPECT_FALSE(reported(msg::event::IkeSpNotLoaded)) << c.name;
        std::vector<Pair> pairs;
        for (const auto& sp : db.policies.all())
            if (sp->handle == handle)
                pairs.push_back({sp->local->name, sp->remote->name, sp->local_gw ? sp->local_gw->name : "",
                                 sp->remote_gw ? sp->remote_gw->name : ""});
        std::ranges::sort(pairs);
        EXPECT_EQ(pairs, c.pairs) << c.name;
    }
}

TEST_F(Fixture, FilterLines) {
    EXPECT_EQ(loader.parse_filter("# comment"), kLineLoaded);
    EXPECT_EQ(loader.parse_filter(""), kLineLoaded);
    EXPECT_EQ(loader.parse_filter("3 ALLOW a b c d e f g h 1 2 3 4 6 0"), kLineLoaded);
    EXPECT_EQ(loader.parse_filter("4 DENY a b c d e f g h 1 2 3 4 17 0"), kLineLoaded);
    auto f = db.find_filter(kLocalFilterOwner, 3);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->local_number, 3);
    EXPECT_EQ(f->action, 1);
    EXPECT_EQ(f->protocol, 6);
    ASSERT_TRUE(db.find_filter(kLocalFilterOwner, 4));  // every line is kept
    EXPECT_EQ(db.find_filter(kLocalFilterOwner, 4)->protocol, 17);
    // A reload keeps the lines that filter.cf still holds and sweeps the others.
    write_all();
    write("filter.cf", "3 ALLOW a b c d e f g h 1 2 3 4 6 0\n");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_TRUE(db.find_filter(kLocalFilterOwner, 3));
    EXPECT_FALSE(db.find_filter(kLocalFilterOwner, 4));
    EXPECT_EQ(loader.parse_filter("3 DENY a b c d e f g h 5 2 3 4 6 0"), kLineRejected);
    EXPECT_EQ(loader.parse_filter("3 DENY a b c d e f g"), kLineRejected);
    EXPECT_EQ(loader.parse_filter("300 DENY a b c d e f g h 1 2 3 4 6 0"), kLineRejected);
    EXPECT_EQ(loader.parse_filter("3 PASS a b c d e f g h 1 2 3 4 6 0"), kLineRejected);
    EXPECT_EQ(loader.parse_filter("3 DENY a b c d e f g h 1 2 3 4 70000 0"), kLineRejected);
}

TEST_F(Fixture, SecurityPolicyHandlesAndReferences) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    for (const char* handle : {"0x1f", "31"}) {
        EXPECT_EQ(loader.parse_sp(std::string("SP_HANDLE ") + handle +
                                  " SP_NAME h VPNPOL vpn IKEPOL missing LOC_ENT_TYPE HOST LOC_ENT_NAME me "
                                  "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote"),
                  kLineLoaded);
    }
    SecurityPolicy probe;
    probe.handle = 31;
    probe.local = db.find_entity(EntityKind::Host, "me");
    probe.remote = db.find_entity(EntityKind::Subnet, "lan");
    auto sp = db.policies.find(sp_key(probe));
    ASSERT_TRUE(sp);
    EXPECT_FALSE(sp->ike);  // an unknown IKE policy leaves it without one
    EXPECT_EQ(db.policies.size(), 2u);
    EXPECT_EQ(loader.parse_sp("SP_HANDLE 1f SP_NAME h VPNPOL vpn LOC_ENT_TYPE HOST LOC_ENT_NAME me "
                              "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG remote REM_SG remote"),
              kLineRejected);
    EXPECT_TRUE(reported(msg::event::IkeSpLocalNotLocal));
    EXPECT_EQ(loader.parse_sp("SP_NAME h VPNPOL nosuch LOC_ENT_TYPE HOST LOC_ENT_NAME me"), kLineRejected);
    EXPECT_EQ(loader.parse_sp(""), kLineRejected);
    // Transport mode needs the entities to be the gateways; a mismatch names its own side's entity
    // and gateway.
    loader.parse_vpnpol("VPNPOL tr TYPE IPSEC_IKE MODE TRANSPORT PROT_ESP 1");
    loader.parse_entity("HOST other IP 10.0.0.7");
    texts.clear();
    EXPECT_EQ(loader.parse_sp("SP_HANDLE 9 SP_NAME t VPNPOL tr LOC_ENT_TYPE HOST LOC_ENT_NAME me "
                              "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote"),
              kLineRejected);
    EXPECT_EQ(texts_of(msg::event::IkeTransportRemoteMismatch),
              std::vector<std::vector<std::string>>{{"t, lan, tr, remote"}});
    EXPECT_EQ(loader.parse_sp("SP_HANDLE 9 SP_NAME u VPNPOL tr LOC_ENT_TYPE HOST LOC_ENT_NAME other "
                              "REM_ENT_TYPE SUBNET REM_ENT_NAME lan REM_SG remote"),
              kLineRejected);
    EXPECT_EQ(texts_of(msg::event::IkeTransportLocalMismatch),
              std::vector<std::vector<std::string>>{{"u, other, tr, {}"}});
}

// A name is found as the tables keep it, cut to the same length, whatever the length of the text
// that names it.
TEST_F(Fixture, LongNamesAreFoundAsTheyAreKept) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    const std::string ike(100, 'i'), vpn(kNameMax + 3, 'v'), gateway(kNameMax + 3, 'g');
    ASSERT_EQ(loader.parse_ikepol("IKEPOL " + ike + " AUTH_ALG SHA1"), kLineLoaded);
    ASSERT_EQ(loader.parse_vpnpol("VPNPOL " + vpn + " TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1"), kLineLoaded);
    ASSERT_EQ(loader.parse_entity("SG " + gateway +
                                  " IP 192.0.2.10 ENABLE_IKE 1 PHASE1_ID gw2 AUTH_METHOD RSA_SIG"),
              kLineLoaded);
    EXPECT_EQ(loader.parse_sp("SP_HANDLE 8 SP_NAME long VPNPOL " + vpn + " IKEPOL " + ike +
                              " LOC_ENT_TYPE HOST LOC_ENT_NAME me REM_ENT_TYPE SUBNET REM_ENT_NAME lan "
                              "LOC_SG local REM_SG " +
                              gateway),
              kLineLoaded);
    SecurityPolicy probe;
    probe.handle = 8;
    probe.local = db.find_entity(EntityKind::Host, "me");
    probe.remote = db.find_entity(EntityKind::Subnet, "lan");
    const auto sp = db.policies.find(sp_key(probe));
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->ike);
    EXPECT_EQ(sp->ike->name, ike);
    EXPECT_EQ(sp->vpn->name, vpn.substr(0, kNameMax));
    EXPECT_EQ(sp->remote_gw->address, 0xc000020au);
}

TEST_F(Fixture, LoadingSendsOneTemplateAndReloadingUnchangedSendsNothing) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 'A');
    const std::uint32_t id = sent[0].second;
    EXPECT_EQ(id >> 24, kOwn);
    EXPECT_EQ(id % 2, 0u);
    const auto& t = templates[0].record;
    EXPECT_TRUE(t.flags.get() & tunflag::Template);
    EXPECT_EQ(t.handle.get(), 7u);
    EXPECT_EQ(t.hard_lifetime_minutes.get(), 30u);
    EXPECT_EQ(t.sa[0].network.get(), 0xac100000u);
    EXPECT_EQ(t.sa[0].mask.get(), 0xffff0000u);
    EXPECT_EQ(t.sa[1].network.get(), kLocal);
    EXPECT_EQ(t.sa[0].remote_gateway.get(), kRemote);
    EXPECT_EQ(t.sa[0].tunnel_type.get(), kTunnelTypeEsp);
    EXPECT_EQ(t.sa[0].esp_type.get(), static_cast<std::uint16_t>(vpn::EspType::AesSha1));
    EXPECT_EQ(templates[0].blocks[0].esp.size(), vpn::esp_block_size(t.sa[0].esp_type.get()));
    ASSERT_TRUE(db.universal);

    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_EQ(sent.size(), 1u);
    // Only the IKE lifetime changes: the policy is updated in place, the SAs stay.
    write_all("192.0.2.9", "90");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(db.find_ikepol("ike")->lifetime, 90u);
}

// Each file that exists is read once the configuration lock is gone, or after its last check;
// a missing file (reported at a debug level) and a file with a bad record are reported by name.
TEST_F(Fixture, EachFileWaitsForTheConfigurationLockAndFailuresAreReported) {
    write_all();  // no filter.cf
    constexpr int kExisting = 4;
    int checks = 0, pauses = 0;
    loader.config_locked = [&] { return ++checks <= 3; };  // the writer is done during netent.cf
    loader.pause = [&](std::chrono::seconds) { ++pauses; };
    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(checks, 3 + kExisting);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(reported(msg::event::ConfigFileMissing)) << "only at a debug level";

    checks = pauses = 0;
    loader.config_locked = [&] { return ++checks > 0; };  // a writer that never ends
    db.debug = 1;
    write("vpnpolicy.cf",
          "VPNPOL bad TYPE IPSEC_IKE FILTER_ID 257\n"
          "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG AES128 "
          "LIFE_TIMEOUT 30\n");
    EXPECT_EQ(loader.reload(dir.string()), -1);
    EXPECT_EQ(checks, kExisting * PolicyLoader::kLockChecks);
    EXPECT_EQ(pauses, checks);
    EXPECT_TRUE(reported(msg::event::ConfigFileMissing));
    EXPECT_TRUE(reported(msg::event::ConfigFileLoadFailed));
    EXPECT_TRUE(db.find_vpnpol("vpn")) << "the other records load";
}

TEST_F(Fixture, MajorChangesRebuildAndRemovalsDelete) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    ASSERT_EQ(sent.size(), 1u);
    const std::uint32_t first = sent[0].second;
    // A new address for the gateway replaces it; the template goes and a new one comes.
    write_all("192.0.2.10");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    ASSERT_EQ(sent.size(), 3u);
    // The new template is sent while the file is read; the old one goes at the sweep.
    EXPECT_EQ(sent[1].first, 'A');
    EXPECT_NE(sent[1].second, first);
    EXPECT_EQ(sent[2], std::make_pair('D', first));
    EXPECT_EQ(sa.psas().size(), 1u);
    // A vpnsp.cf with one bad line deletes nothing.
    write("vpnsp.cf",
          "SP_HANDLE 7 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
          "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\nBOGUS line\n");
    write("netent.cf", "");
    EXPECT_EQ(loader.reload(dir.string()), -1);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(db.policies.size(), 1u);
    // Without vpnsp.cf every security policy and its tunnel go.
    write_all("192.0.2.10");
    fs::remove(dir / "vpnsp.cf");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].first, 'D');
    EXPECT_EQ(db.policies.size(), 0u);
    EXPECT_TRUE(sa.psas().empty());
    EXPECT_TRUE(db.find_sg_by_name("remote", false));
}

TEST_F(Fixture, FlushLeavesPoliciesButNoSecurityPolicyOrSa) {
    // Before any vpnsp.cf has been read there is no Universal: the flush must still work.
    db.flush();
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    db.flush();
    EXPECT_EQ(db.policies.size(), 0u);
    EXPECT_TRUE(sa.psas().empty());
    EXPECT_TRUE(sa.isas().empty());
    EXPECT_TRUE(db.find_sg_by_name("remote", false));
    EXPECT_TRUE(db.find_vpnpol("vpn", false));
    ASSERT_TRUE(db.universal);
    EXPECT_EQ(db.universal->stale, 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].first, 'D');
}

TEST_F(Fixture, TunnelIdsAreEvenSkipInUseAndFindBySpi) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    const std::uint32_t used = sent.at(0).second;
    std::uint32_t next = sa.new_tunnel_id();
    EXPECT_EQ(next, used + 2);
    EXPECT_EQ(sa.find_by_tunid(used)->tunnel_id, used);
    EXPECT_FALSE(sa.find_by_tunid(0));
    auto psa = sa.find_by_tunid(used);
    psa->esp_present = 1;
    psa->peer_esp_spi = 0x1234;
    sa.add_psa_spis(psa);
    EXPECT_EQ(sa.find_psa_by_peerspi(3, 0x1234), psa);
    EXPECT_FALSE(sa.find_psa_by_peerspi(4, 0x1234));
    EXPECT_FALSE(sa.find_psa_by_peerspi(2, 0x1234));
}

TEST_F(Fixture, GatewaysKnownByNameFollowTheirAddress) {
    g_named = kRemote;
    write_all("gw.example.com");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    // The resolver may wait on the network: no other thread waits for the database meanwhile.
    int resolved_under_lock = 0;
    db.host.resolve = [&, named = db.host.resolve](const std::string& name) {
        std::thread([&] {
            if (db.db_lock.try_lock())
                db.db_lock.unlock();
            else
                ++resolved_under_lock;
        }).join();
        return named(name);
    };
    ASSERT_EQ(sent.size(), 1u);
    // A name that no longer resolves keeps the old address and the tunnel.
    g_named = std::nullopt;
    EXPECT_EQ(db.reresolve_hosts(), 0);
    EXPECT_TRUE(reported(msg::event::IkeNameUnresolved));
    EXPECT_EQ(db.find_sg_by_name("remote")->address, kRemote);
    EXPECT_EQ(sent.size(), 1u);
    // A new address: the template goes and comes back towards the new address.
    g_named = kRemote + 1;
    EXPECT_EQ(db.reresolve_hosts(), 0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].first, 'D');
    EXPECT_EQ(sent[2].first, 'A');
    EXPECT_EQ(templates.back().record.sa[0].remote_gateway.get(), kRemote + 1);
    EXPECT_TRUE(sa.find_isa(kLocal, kRemote + 1, kIkePort, false));
    EXPECT_FALSE(sa.find_isa(kLocal, kRemote, kIkePort, false));
    EXPECT_EQ(resolved_under_lock, 0);
    g_named = kRemote;
}

// A name of two addresses that the resolver gives in turn: the gateway keeps its address while
// that is among them, and its tunnels with it.
TEST_F(Fixture, AGatewayStaysWhileItsAddressIsAmongItsNamesAddresses) {
    g_named = kRemote;
    write_all("gw.example.com");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    int turn = 0;
    db.host.resolve = [&](const std::string&) -> std::vector<std::uint32_t> {
        if (++turn % 2)
            return {kRemote + 1, kRemote};
        return {kRemote, kRemote + 1};
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(db.reresolve_hosts(), 0);
    EXPECT_EQ(turn, 4);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(db.find_sg_by_name("remote")->address, kRemote);
    EXPECT_TRUE(sa.find_isa(kLocal, kRemote, kIkePort, false));
}

// The console and the tunnel daemon may take seconds to answer an Add or a Delete: the workers'
// look-ups go on meanwhile, whichever change sent it.
TEST_F(Fixture, TheSinkIsToldOfEachChangeWithTheRecordsUnlocked) {
    SaDatabase* records = nullptr;
    std::string calls;
    int while_locked = 0;
    auto look_up = [&](char what) {
        calls += what;
        auto other = std::async(std::launch::async, [&] { return records->psas().size(); });
        if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            ++while_locked;
    };
    SaDatabase checked{db, kOwn,
                       TunnelSink{[&](const PsaRecord&) {
                                      look_up('A');
                                      return true;
                                  },
                                  [&](const PsaRecord&) { look_up('D'); }, nullptr, nullptr}};
    records = &checked;
    const UseRecords use{db, checked};
    g_named = kRemote;
    write_all("gw.example.com");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    g_named = kRemote + 1;
    ASSERT_EQ(db.reresolve_hosts(), 0);
    g_named = kRemote;
    Gateway local, remote;
    local.address = kLocal;
    remote.address = kRemote + 5;
    auto isa = checked.create_isa_dynamic(local, remote, kIkePort, db.universal);
    ASSERT_TRUE(isa);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(checked.create_psa_pushed(isa, std::make_shared<VpnPolicy>(), 0xac110000, 0xffff0000));
    ASSERT_TRUE(checked.create_isa_dynamic(local, remote, kIkePort, db.universal));
    checked.clear();
    EXPECT_EQ(calls, "ADAADADD");
    EXPECT_EQ(while_locked, 0);
}

// A change that comes while another is still telling the sink waits for it: a Delete never
// reaches the daemons ahead of its record's Add.
TEST_F(Fixture, TheSinkHearsOfChangesInTheOrderOfTheTables) {
    std::mutex lock;
    std::vector<std::pair<char, std::uint32_t>> heard;
    std::promise<void> in_delete, go_on;
    auto released = go_on.get_future().share();
    bool first_delete = true;
    SaDatabase checked{db, kOwn,
                       TunnelSink{[&](const PsaRecord& p) {
                                      std::lock_guard guard(lock);
                                      heard.emplace_back('A', p.tunnel_id);
                                      return true;
                                  },
                                  [&](const PsaRecord& p) {
                                      bool hold = false;
                                      {
                                          std::lock_guard guard(lock);
                                          heard.emplace_back('D', p.tunnel_id);
                                          hold = std::exchange(first_delete, false);
                                      }
                                      if (hold) {  // a console slow to take the replaced one's Delete
                                          in_delete.set_value();
                                          released.wait_for(std::chrono::seconds(5));
                                      }
                                  },
                                  nullptr, nullptr}};
    const UseRecords use{db, checked};
    const auto isa = connection(checked);
    ASSERT_TRUE(isa);
    const auto first = checked.create_psa_pushed(isa, std::make_shared<VpnPolicy>(), 0xac110000, 0xffff0000);
    ASSERT_TRUE(first);
    std::shared_ptr<PsaRecord> second;
    std::jthread push([&] {
        second = checked.create_psa_pushed(isa, std::make_shared<VpnPolicy>(), 0xac110000, 0xffff0000);
    });
    ASSERT_EQ(in_delete.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A reload's flush while the push still talks to the sink: it has to wait for the push's Add.
    auto flush = std::async(std::launch::async, [&] { checked.clear(); });
    flush.wait_for(std::chrono::milliseconds(300));
    go_on.set_value();
    push.join();
    flush.wait();
    ASSERT_TRUE(second);
    using Heard = std::vector<std::pair<char, std::uint32_t>>;
    EXPECT_EQ(heard, (Heard{{'A', first->tunnel_id},
                            {'D', first->tunnel_id},
                            {'A', second->tunnel_id},
                            {'D', second->tunnel_id}}));
    EXPECT_TRUE(checked.psas().empty());
}

// A pushed tunnel is marked for UDP encapsulation only behind a NAT, with the setting on, and as
// its pair's first tunnel or in the place of one that was marked.
TEST_F(Fixture, OnePushedTunnelOfAPairBehindANatIsMarkedForEncapsulation) {
    const auto isa = connection(sa);
    ASSERT_TRUE(isa);
    auto push = [&](std::uint32_t net, bool enabled) {
        auto psa = sa.create_psa_pushed(isa, std::make_shared<VpnPolicy>(), net, 0xffff0000, enabled);
        return psa ? int{psa->udp_encap} : -1;
    };
    isa->nat_state = kNatBehind;
    EXPECT_EQ(push(0xac100000, false), 0);  // the setting off
    sa.clear();
    isa->nat_state = kNatNone;
    EXPECT_EQ(push(0xac100000, true), 0);
    sa.clear();
    isa->nat_state = kNatBehind;
    EXPECT_EQ(push(0xac100000, true), 1);
    EXPECT_EQ(push(0xac110000, true), 0);  // the pair has a tunnel already
    EXPECT_EQ(push(0xac100000, true), 1);  // in the marked one's place
}

// A reload beside running negotiations: a minor change reaches the records that tunnels hold, and
// a major one puts new records in the tables while a worker's old records stay whole.
TEST_F(Fixture, AReloadReplacesChangedRecordsAndLeavesTheHeldOnesWhole) {
    write_all();
    ASSERT_EQ(loader.reload(dir.string()), 0);
    ASSERT_EQ(sa.psas().size(), 1u);
    const auto psa = sa.psas().front();
    const auto isa = sa.find_isa(kLocal, kRemote, kIkePort, false);
    ASSERT_TRUE(isa && psa->sp && psa->vpn && isa->ike);
    const auto sp = psa->sp;
    const auto lan = sp->remote;
    const auto vpn = psa->vpn;
    const auto ike = isa->ike;

    write_all("192.0.2.9", "90");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    EXPECT_EQ(sa.psas().front(), psa);
    EXPECT_EQ(db.find_ikepol("ike"), ike);
    EXPECT_EQ(ike->lifetime, 90u);

    write("netent.cf", gateway_lines() +
                           "HOST me IP 10.0.0.1\n"
                           "SUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.255.0\n");
    write("ikephase1.cf", "IKEPOL ike AUTH_ALG MD5 ENC_ALG 3DES KE_TYPE GROUP2 LIFETIMEOUT 90\n");
    write("vpnpolicy.cf",
          "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG 3DES LIFE_TIMEOUT 30\n");
    write("vpnsp.cf",
          "SP_HANDLE 7 SP_NAME renamed VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
          "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\n");
    ASSERT_EQ(loader.reload(dir.string()), 0);
    // The tables hold the new records...
    EXPECT_EQ(db.find_entity(EntityKind::Subnet, "lan")->mask, 0xffffff00u);
    EXPECT_EQ(db.find_ikepol("ike")->hashes.list()[0], alg::Md5);
    EXPECT_EQ(db.find_vpnpol("vpn")->ciphers.list()[0], alg::TripleDes);
    ASSERT_EQ(db.policies.size(), 1u);
    EXPECT_EQ(db.policies.all().front()->name, "renamed");
    ASSERT_EQ(sa.psas().size(), 1u);
    EXPECT_NE(sa.psas().front(), psa);
    // ...and the old ones are as the worker found them.
    EXPECT_EQ(lan->mask, 0xffff0000u);
    EXPECT_EQ(ike->hashes.list()[0], alg::Sha1);
    EXPECT_EQ(vpn->ciphers.list()[0], alg::Aes128);
    EXPECT_EQ(sp->name, "sp");
    EXPECT_EQ(sp->remote, lan);
    EXPECT_EQ(sp->vpn, vpn);
}

// A reload replaces a gateway known by name while the timer or an unknown peer has the names
// resolved again: neither may see the other's half-made change (run under the sanitizers).
TEST_F(Fixture, ReloadingBesideAReresolutionIsSafe) {
    std::atomic<std::uint32_t> answers = 0;
    db.host.resolve = [&](const std::string&) -> std::vector<std::uint32_t> {
        return {kRemote + (answers++ % 2)};
    };
    auto gateway = [](int round) {
        auto gw = std::make_shared<Gateway>();
        gw->name = "remote";
        gw->address = kRemote;
        gw->host_name = "gw.example.com";
        gw->ike_enabled = 1;
        gw->identity = {kIdKeyId, {static_cast<std::uint8_t>('a' + round % 2)}, "id"};
        gw->method = AuthMethod::SharedKey;
        gw->shared_key = kKey;
        gw->location = Location::Remote;
        return gw;
    };
    // A fixed number of walks, with reloads for as long as they run: a slow machine takes longer,
    // it does not fail.
    constexpr std::uint32_t kWalks = 1000;
    std::atomic<bool> walked = false;
    ASSERT_EQ(db.insert_sg(gateway(0)), 0);
    std::jthread resolver([&] {
        for (std::uint32_t i = 0; i < kWalks; ++i)
            db.reresolve_hosts();
        walked = true;
    });
    for (int round = 1; !walked || round < 100; ++round)
        ASSERT_EQ(db.insert_sg(gateway(round)), 0);
    resolver.join();
    EXPECT_EQ(db.named_gateways.size(), 1u);
    EXPECT_EQ(db.named_gateways.front(), db.find_sg_by_name("remote"));
    EXPECT_EQ(answers.load(), kWalks);
}

}  // namespace
}  // namespace korvell::ikehostd
