#include "daemons/ikehostd/cluster.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "daemons/ikehostd/policy_files.h"
#include "daemons/ikehostd/policy_host.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"

namespace korvell::ikehostd {
namespace {

namespace fs = std::filesystem;

std::uint32_t host(const char* dotted) {
    return ntohl(::inet_addr(dotted));
}

// Two nodes sharing 10.0.0.1 and 10.0.0.2; this system is node 2.
constexpr std::string_view kMap = R"(
node { id: 1 interface { ip: 10.0.9.1@255.255.255.0 } }
node { id: 2 interface { ip: 10.0.9.2@255.255.255.0 } }
vip { 10.0.0.2@255.255.255.0 10.0.0.1@255.255.255.0 10.5.0.1@255.255.0.0 }
)";

void set_node_states(std::int32_t first, std::int32_t second) {
    auto map = vpnapi::node_map_parse(kMap);
    vpnapi::node_map_localise(*map, {{"eth0", ::inet_addr("10.0.9.2")}});
    map->nodes[0].state = first;
    map->nodes[1].state = second;
    auto& s = vpnapi::gorvak();
    s.map = std::move(map);
    s.local_state = second;
}

TEST(ClusterOwnership, WithoutAClusterEverythingIsOwnedHere) {
    cluster_reset();
    const auto& t = cluster();
    EXPECT_FALSE(cl_is_master(t));
    EXPECT_EQ(cl_first_up_node(t), 0u);
    EXPECT_EQ(cl_peer_address(t, host("10.0.0.7")), 0u);
    Gateway gw;
    gw.location = Location::Local;
    gw.ike_enabled = 1;
    gw.address = host("10.0.0.1");
    cl_sg_owner(t, gw, 0);
    EXPECT_EQ(gw.owned_here, 1u);
    EXPECT_EQ(gw.owner_node, -1);
    PsaRecord psa;
    psa.sp = std::make_shared<SecurityPolicy>();
    psa.sp->local_gw = std::make_shared<Gateway>(gw);
    cl_template_owner(t, psa);
    EXPECT_EQ(psa.owned_here, 1u);
    EXPECT_EQ(psa.owner_node, -1);
    EXPECT_EQ(cl_node_index(t, psa), -1);
}

// The tables' order compares by signed difference, which is cyclic once the addresses or ids
// span more than half the number space: building them stays in bounds, and keeps every entry.
TEST(ClusterOwnership, TablesOverTheWholeNumberSpaceKeepEveryEntry) {
    cluster_reset();
    vpnapi::NodeMap map;
    constexpr std::uint32_t kStep = 0x07000000;  // 37 entries wrap the space once
    for (std::uint32_t n = 0; n < 37; ++n) {
        map.virtual_addresses.push_back({htonl(n * kStep + 1), htonl(0xFFFFFF00)});
        map.nodes.push_back(
            {.id = n * kStep + 1, .state = kNodeUp, .address = htonl(n + 1), .interfaces = {}});
    }
    auto& t = cluster();
    cl_build_tables(t, map, 0);
    ASSERT_EQ(t.interfaces.size(), 37u);
    ASSERT_EQ(t.up_nodes.size(), 37u);
    std::vector<std::uint32_t> ids(t.up_nodes.begin(), t.up_nodes.end());
    std::ranges::sort(ids);
    for (std::uint32_t n = 0; n < 37; ++n)
        EXPECT_EQ(ids[n], n * kStep + 1);
    // Within half the space the order is the plain one.
    cluster_reset();
    vpnapi::NodeMap near;
    for (const std::uint32_t id : {30u, 10u, 20u})
        near.nodes.push_back({.id = id, .state = kNodeUp, .address = 0, .interfaces = {}});
    cl_build_tables(cluster(), near, 0);
    EXPECT_EQ(cluster().up_nodes, (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST(ClusterOwnership, SharedAddressesGoToTheUpNodesInTurn) {
    cluster_reset();
    auto& t = cluster();
    set_node_states(0, 0);
    cl_build_tables(t, *vpnapi::gorvak_node_map(), 0);
    EXPECT_EQ(find_adapter_by_address(t, host("10.0.0.1")), 1);
    EXPECT_EQ(find_adapter_by_address(t, host("10.0.0.2")), 2);
    EXPECT_EQ(find_adapter_by_address(t, host("10.5.0.1")), 1);  // the first of its own network
    EXPECT_EQ(find_adapter_by_address(t, host("10.0.0.3")), -1);
    EXPECT_EQ(cl_peer_address(t, host("10.0.0.77")), host("10.0.0.2"));
    EXPECT_FALSE(cl_is_master(t));
    EXPECT_EQ(cl_first_up_node(t), 1u);

    Gateway gw;
    gw.name = "shared";
    gw.location = Location::Local;
    gw.ike_enabled = 1;
    struct Case {
        const char* address;
        std::uint32_t owned_here;
        std::int32_t owner;
    };
    for (const auto& c : {Case{"10.0.0.2", 1, 2}, Case{"10.0.0.1", 0, 1}, Case{"192.0.2.1", 1, -1}}) {
        gw.address = host(c.address);
        cl_sg_owner(t, gw, 0);
        EXPECT_EQ(gw.owned_here, c.owned_here) << c.address;
        EXPECT_EQ(gw.owner_node, c.owner) << c.address;
    }
    vpnapi::gorvak_reset();
}

// A policy database loaded from files whose local gateway is the shared 10.0.0.1.
struct Loaded : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("ikehostd_cluster_" + std::to_string(::getpid()));
    std::optional<std::uint32_t> named = host("192.0.2.9");
    PolicyDatabase db;
    std::vector<std::pair<char, std::uint32_t>> sent;
    std::function<void()> on_delete;  // called as a record's Delete goes out
    SaDatabase sa{db, 2,
                  TunnelSink{[this](const PsaRecord& p) {
                                 sent.emplace_back('A', p.tunnel_id);
                                 return true;
                             },
                             [this](const PsaRecord& p) {
                                 sent.emplace_back('D', p.tunnel_id);
                                 if (on_delete)
                                     on_delete();
                             },
                             nullptr, nullptr}};
    PolicyLoader loader{db};
    vpn::ReportSink previous;

    void SetUp() override {
        previous = vpn::set_report_sink([](std::uint32_t, std::span<const user::qovl_param>) {});
        cluster_reset();
        vpnapi::gorvak_reset();
        fs::create_directories(dir);
        db.host = testing::stand_in_policy_host(named);
        db.host.is_local = [](std::uint32_t a) { return a == host("10.0.0.1") || a == host("10.0.9.2"); };
        db.host.gateway_owner = [](Gateway& gw) { cl_sg_owner(cluster(), gw, 0); };
        db.host.template_owner = [](PsaRecord& psa) { cl_template_owner(cluster(), psa); };
        db.sa = &sa;
        const std::string key =
            vpn::binkey_to_hex({reinterpret_cast<const std::uint8_t*>("twenty-characters-ok"), 20});
        std::ofstream(dir / "netent.cf")
            << "SG local IP 10.0.0.1 ENABLE_IKE 1 PHASE1_ID 10.0.0.1 AUTH_METHOD SHARED_KEY\n"
               "SG remote IP 192.0.2.9 ENABLE_IKE 1 PHASE1_ID gw AUTH_METHOD SHARED_KEY "
               "SHARED_KEY_VAL " +
                   key +
                   "\nHOST me IP 10.0.0.1\n"
                   "SUBNET lan IP 172.16.0.0 SUBNETMASK 255.255.0.0\n";
        std::ofstream(dir / "ikephase1.cf")
            << "IKEPOL ike AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2 LIFETIMEOUT 60\n";
        std::ofstream(dir / "vpnpolicy.cf") << "VPNPOL vpn TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 AUTH_ALG "
                                               "SHA1 ENC_ALG AES128 LIFE_TIMEOUT 30\n";
        std::ofstream(dir / "vpnsp.cf")
            << "SP_HANDLE 7 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
               "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\n"
               "SP_HANDLE 8 SP_NAME sp2 VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
               "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\n";
    }
    void TearDown() override {
        vpnapi::gorvak_reset();
        cluster_reset();
        fs::remove_all(dir);
        vpn::set_report_sink(previous);
    }
    std::shared_ptr<PsaRecord> the_template() {
        for (const auto& psa : sa.psas())
            if (psa->kind == SaKind::Static)
                return psa;
        return nullptr;
    }

    // What a re-evaluation asks for, in order, each record named by its policy's handle. Slots
    // and workers come as `slot` and `starts` say.
    std::vector<std::string> done;
    int slot = 5;
    bool starts = true;
    std::string name(std::uint32_t tunnel_id) {
        const auto psa = sa.find_by_tunid(tunnel_id);
        return psa && psa->sp ? std::to_string(psa->sp->handle) : "?";
    }
    ClusterActions actions() {
        ClusterActions a;
        a.resend = [this](const PsaRecord& p) {
            done.push_back("resend " + name(p.tunnel_id) + " index " + std::to_string(p.node_index) +
                           " primary " + std::to_string(p.primary));
        };
        a.revert = [this](const std::shared_ptr<PsaRecord>& p, const std::shared_ptr<IsaRecord>& isa) {
            done.push_back("revert " + name(p->tunnel_id) + (isa ? " with its ISAKMP SA" : ""));
        };
        a.open_slot = [this](std::uint32_t) {
            done.push_back("slot");
            return slot;
        };
        a.start = [this](ClusterWork work, std::uint32_t id, int on) {
            done.push_back((work == ClusterWork::Negotiate ? "negotiate " : "suspended ") + name(id) +
                           " on " + std::to_string(on));
            return starts;
        };
        a.cancel = [this](std::uint32_t peer) {
            done.push_back("cancel " + std::to_string(peer == host("192.0.2.9")));
        };
        return a;
    }

    // Notes in `locks_held` each lock that a worker takes and that another thread cannot have now. A
    // worker left waiting for the records' lock ends once the walk frees it: join `workers`.
    std::vector<std::string> locks_held;
    std::vector<std::thread> workers;
    void note_held_locks() {
        std::thread([&] {
            if (!db.db_lock.try_lock())
                locks_held.push_back("database");
            else
                db.db_lock.unlock();
            if (!cluster().lock.try_lock())
                locks_held.push_back("cluster");
            else
                cluster().lock.unlock();
        }).join();
        auto taken = std::make_shared<std::promise<void>>();
        auto records = taken->get_future();
        workers.emplace_back([this, taken] {
            const auto lock = sa.hold();
            taken->set_value();
        });
        if (records.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            locks_held.push_back("records");
    }
};

TEST_F(Loaded, RedundantPoliciesAreMarkedOnlyOnAClusterNode) {
    ASSERT_EQ(loader.reload(dir.string()), 0);
    cl_mark_redundant(cluster(), db);
    for (const auto& sp : db.policies.all())
        EXPECT_EQ(sp->redundant, 0u);
    set_node_states(0, 0);
    cl_build_tables(cluster(), *vpnapi::gorvak_node_map(), 0);
    cl_mark_redundant(cluster(), db);
    for (const auto& sp : db.policies.all())
        EXPECT_EQ(sp->redundant, 1u);
}

// The reload gives each template its owner through the policy host, as the daemon's own does.
TEST_F(Loaded, ATemplateCarriesItsOwnersNodeIndexAndThePrimaryBit) {
    ASSERT_EQ(loader.reload(dir.string()), 0);
    const auto psa = the_template();
    ASSERT_TRUE(psa);
    struct Case {
        const char* name;
        std::optional<std::pair<std::int32_t, std::int32_t>> states;  // of nodes 1 and 2
        std::uint32_t owner;
    };
    const Case cases[] = {
        {"no cluster", std::nullopt, 0xffffffffu},
        {"node 1 answers for the address", std::pair{0, 0}, 0},
        {"node 1 is down, node 2 answers", std::pair{3, 0}, 1},
    };
    for (const Case& c : cases) {
        if (c.states) {
            set_node_states(c.states->first, c.states->second);
            cl_build_tables(cluster(), *vpnapi::gorvak_node_map(), 0);
            for (const auto& gw : db.gateways_by_address.all())
                cl_sg_owner(cluster(), *gw, 0);
            db.host.template_owner(*psa);
        }
        const auto record = make_template(*psa).record;
        EXPECT_EQ(record.owner.get(), c.owner) << c.name;
        EXPECT_TRUE(record.flags.get() & tunflag::Primary) << c.name;
    }
}

TEST_F(Loaded, TheTemplateFollowsItsGatewayWhenTheOwningNodeGoesDown) {
    set_node_states(0, 0);
    cl_build_tables(cluster(), *vpnapi::gorvak_node_map(), 0);
    ASSERT_EQ(loader.reload(dir.string()), 0);
    auto psa = the_template();
    ASSERT_TRUE(psa);
    EXPECT_EQ(psa->owned_here, 0u);  // node 1 answers for 10.0.0.1
    EXPECT_EQ(psa->owner_node, 1);
    EXPECT_EQ(cl_node_index(cluster(), *psa), 0);

    std::vector<OwnershipEntry> entries;
    cluster().add_entry = [&](const OwnershipEntry& e) { entries.push_back(e); };

    // Node 1 goes down: this node answers for the address and negotiates the tunnel. Its revert
    // moves it to a new id, as a negotiated tunnel's does, and the worker starts on that one.
    set_node_states(3, 0);
    auto moving = actions();
    moving.revert = [this, revert = moving.revert](const std::shared_ptr<PsaRecord>& p,
                                                   const std::shared_ptr<IsaRecord>& isa) {
        revert(p, isa);
        sa.retune(p, sa.new_tunnel_id());
    };
    cl_node_changed(cluster(), 1, db, sa, moving);
    EXPECT_EQ(psa->owned_here, 1u);
    EXPECT_EQ(psa->owner_node, 2);
    EXPECT_TRUE(cl_is_master(cluster()));
    // Sent again with its new owner; the loaded policy holds an ISAKMP SA record of the two
    // gateways, so the tunnel also goes back to its template. The peer's slot is taken before
    // the worker starts on it.
    EXPECT_EQ(done, (std::vector<std::string>{"resend 8 index 1 primary 1", "revert 8 with its ISAKMP SA",
                                              "slot", "negotiate 8 on 5"}));
    EXPECT_EQ(psa->primary, 1u);

    // Nothing changed: nothing is sent again.
    done.clear();
    cl_node_changed(cluster(), 1, db, sa, actions());
    EXPECT_TRUE(done.empty());

    // A dynamic record of the same gateways is kept while the local node stays up, and its
    // entries are registered again for this node.
    const auto isa = sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, false);
    ASSERT_TRUE(isa);
    const auto dynamic = sa.create_psa_pushed(isa, psa->vpn, host("172.17.0.0"), host("255.255.0.0"));
    ASSERT_TRUE(dynamic);

    // Node 1 is back: the tunnel goes back to it and the running exchanges with the peer end.
    set_node_states(0, 0);
    done.clear();
    cl_node_changed(cluster(), 1, db, sa, actions());
    EXPECT_EQ(psa->owned_here, 0u);
    EXPECT_EQ(psa->owner_node, 1);
    EXPECT_EQ(done, (std::vector<std::string>{"resend 8 index 0 primary 1", "revert 8 with its ISAKMP SA",
                                              "cancel 1"}));
    ASSERT_EQ(entries.size(), 6u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.node, ::inet_addr("10.0.9.2"));
        EXPECT_EQ(e.timeout, kDynamicEntryTimeout);
    }
    EXPECT_EQ(entries[0].protocol, 17);
    EXPECT_EQ(entries[0].source, psa->remote_gw);
    EXPECT_EQ(entries[3].source, host("172.17.0.0"));
    EXPECT_EQ(entries[3].protocol, 0);
    EXPECT_EQ(entries[5].source_port, kUdpEncapPort);
}

// A gateway that moved makes its templates under the database lock, and each takes its owner
// under the tables' lock. A node change takes the same two locks in the same order, or the
// notification thread and the re-resolving one can stop each other for good.
TEST_F(Loaded, ANodeChangeTakesTheDatabaseLockBeforeTheTablesAsANewTemplateDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kRounds = 2000;
            ::alarm(20);  // a deadlock ends the child here
            cl_set_policy_hooks(cluster(), db);
            cluster().add_entry = [](const OwnershipEntry&) {};
            set_node_states(0, 0);
            cl_build_tables(cluster(), *vpnapi::gorvak_node_map(), 0);
            if (loader.reload(dir.string()) != 0 || !the_template())
                std::_Exit(2);
            PsaRecord made = *the_template();
            std::thread resolver([&] {
                for (int i = 0; i < kRounds; ++i) {
                    std::lock_guard held(db.db_lock);
                    db.host.template_owner(made);
                }
            });
            for (int i = 0; i < kRounds; ++i)
                cl_node_changed(cluster(), 1, db, sa, actions());
            resolver.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Two redundant policies between the same entities, one through each shared address; this node
// answers for 10.0.0.2.
struct TwoSharedAddresses : Loaded {
    void SetUp() override {
        Loaded::SetUp();
        std::ofstream(dir / "netent.cf", std::ios::app)
            << "SG local2 IP 10.0.0.2 ENABLE_IKE 1 PHASE1_ID 10.0.0.2 AUTH_METHOD SHARED_KEY\n";
        std::ofstream(dir / "vpnsp.cf")
            << "SP_HANDLE 7 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
               "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local REM_SG remote\n"
               "SP_HANDLE 8 SP_NAME sp2 VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
               "REM_ENT_TYPE SUBNET REM_ENT_NAME lan LOC_SG local2 REM_SG remote\n";
        db.host.is_local = [](std::uint32_t a) {
            return a == host("10.0.0.1") || a == host("10.0.0.2") || a == host("10.0.9.2");
        };
    }
    void load(std::int32_t node1, std::int32_t node2) {
        set_node_states(node1, node2);
        cl_build_tables(cluster(), *vpnapi::gorvak_node_map(), 0);
        ASSERT_EQ(loader.reload(dir.string()), 0);
        cl_mark_redundant(cluster(), db);
    }
};

TEST_F(TwoSharedAddresses, ATemplateYieldsThePrimaryBitToItsPeerUntilThePeerWasAnnounced) {
    load(0, 0);
    // The first template's peer through 10.0.0.2 has not been announced yet: it is not primary.
    // Both are sent again, since the local node changed.
    cl_node_changed(cluster(), 2, db, sa, actions());
    const std::vector<std::string> first{"resend 7 index 0 primary 0",
                                         "revert 7 with its ISAKMP SA",
                                         "cancel 1",
                                         "resend 8 index 1 primary 1",
                                         "revert 8 with its ISAKMP SA",
                                         "slot",
                                         "negotiate 8 on 5"};
    EXPECT_EQ(done, first);
    for (const auto& psa : sa.psas())
        EXPECT_EQ(psa->announced, 1u) << psa->sp->handle;
    // Announced now: both are primary.
    done.clear();
    cl_node_changed(cluster(), 2, db, sa, actions());
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), "resend 7 index 0 primary 1");
}

// A worker of the peer needs the records' lock to end and free the slot that the walk waits for,
// and the console may take seconds to answer a Delete: the walk holds none of the locks a worker
// takes while it waits for a slot or sends the Deletes of the dynamic records it drops.
TEST_F(TwoSharedAddresses, TheWalkWaitsForSlotsAndSendsDeletesWithoutTheLocksAWorkerNeeds) {
    load(3, 0);
    cluster().add_entry = [](const OwnershipEntry&) {};
    const auto psa = the_template();
    const auto isa = sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, false);
    ASSERT_TRUE(isa);
    const auto dynamic = sa.create_psa_pushed(isa, psa->vpn, host("172.17.0.0"), host("255.255.0.0"));
    ASSERT_TRUE(dynamic);
    const std::uint32_t dynamic_id = dynamic->tunnel_id;
    auto a = actions();
    a.open_slot = [&](std::uint32_t) {
        note_held_locks();
        return 5;
    };
    on_delete = [&] { note_held_locks(); };
    sent.clear();
    // The local node changed: the dynamic record goes, and both templates are announced.
    cl_node_changed(cluster(), 2, db, sa, a);
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_TRUE(locks_held.empty()) << ::testing::PrintToString(locks_held);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::pair{'D', dynamic_id}), 1);
    EXPECT_FALSE(sa.find_by_tunid(dynamic_id));
}

TEST_F(TwoSharedAddresses, TheWalkTakesThePeersSlotBeforeTheWorkerAndEndsWithoutEither) {
    // Node 1 is down: this node negotiates the first template, and as master tells the gateway
    // that the second, which no node answers for, is suspended.
    struct Case {
        const char* name;
        int slot;
        bool starts;
        std::vector<std::string> done;
        bool reported;
    };
    const std::vector<Case> cases{
        {"slots and workers",
         5,
         true,
         {"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA", "slot", "negotiate 7 on 5",
          "resend 8 index -1 primary 1", "revert 8 with its ISAKMP SA", "slot", "suspended 8 on 5"},
         false},
        {"no slot", -1, true, {"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA", "slot"}, false},
        {"no worker",
         5,
         false,
         {"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA", "slot", "negotiate 7 on 5"},
         true},
    };
    load(3, 0);
    std::vector<OwnershipEntry> entries;
    cluster().add_entry = [&](const OwnershipEntry& e) { entries.push_back(e); };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> reports;
        const auto sink = vpn::set_report_sink([&](std::uint32_t id, auto) { reports.push_back(id); });
        done.clear();
        entries.clear();
        slot = c.slot;
        starts = c.starts;
        cl_node_changed(cluster(), 2, db, sa, actions());
        vpn::set_report_sink(sink);
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(std::count(reports.begin(), reports.end(), msg::event::IkeWorkerStartFailed),
                  c.reported ? 1 : 0)
            << c.name;
    }
    // The master's tunnel is registered for this node, without a time-out, before its worker.
    slot = 5;
    starts = true;
    entries.clear();
    cl_node_changed(cluster(), 2, db, sa, actions());
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.node, ::inet_addr("10.0.9.2"));
        EXPECT_EQ(e.destination, host("10.0.0.2"));
        EXPECT_EQ(e.timeout, 0xFFFFFFFFu);
    }
}

// A walk that ends without a slot or a worker leaves the template it stopped at, and those after
// it, with the marks it found, so that their tunnels name one owner and the next change announces
// them all, the one it stopped at included.
TEST_F(TwoSharedAddresses, AWalkThatEndsEarlyLeavesItsTemplatesForTheNextChange) {
    using Marks = std::tuple<std::uint32_t, std::int32_t, std::int32_t, std::uint8_t, std::uint8_t>;
    auto marks = [this] {
        std::vector<Marks> all;
        for (const auto& psa : sa.psas())
            all.emplace_back(psa->owned_here, psa->owner_node, psa->node_index, psa->primary, psa->announced);
        return all;
    };
    struct Case {
        const char* name;
        int slot;
        bool starts;
        std::vector<std::string> done;
    };
    const Case cases[] = {
        {"no slot", -1, true, {"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA", "slot"}},
        {"no worker",
         5,
         false,
         {"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA", "slot", "negotiate 7 on 5"}},
    };
    load(0, 0);
    cluster().add_entry = [](const OwnershipEntry&) {};
    for (const Case& c : cases) {
        // Both nodes up, and every template announced.
        slot = 5;
        starts = true;
        set_node_states(0, 0);
        cl_node_changed(cluster(), 1, db, sa, actions());
        const auto found = marks();
        // Node 1 goes down: both templates change owner, and the walk ends at the first.
        set_node_states(3, 0);
        slot = c.slot;
        starts = c.starts;
        done.clear();
        cl_node_changed(cluster(), 1, db, sa, actions());
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(marks(), found) << c.name;
        // The same state again, with slots and workers: both are announced.
        slot = 5;
        starts = true;
        done.clear();
        cl_node_changed(cluster(), 1, db, sa, actions());
        EXPECT_EQ(done, (std::vector<std::string>{"resend 7 index 1 primary 1", "revert 7 with its ISAKMP SA",
                                                  "slot", "negotiate 7 on 5", "resend 8 index -1 primary 1",
                                                  "revert 8 with its ISAKMP SA", "slot", "suspended 8 on 5"}))
            << c.name;
    }
}

}  // namespace
}  // namespace korvell::ikehostd
