#include "lib/libvpnapi/gorvak.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gorvak_standin.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/scripted_driver.h"
#include "lib/libuser/test_install.h"
#include "lib/libvpn/report.h"

namespace korvell::vpnapi {
namespace {

using testing::GorvakStandIn;
using namespace std::chrono_literals;

constexpr std::string_view kMap = R"(
node { id: 1 interface { ip: 192.0.2.1@255.255.255.0 } }
node { id: 2 interface { ip: 192.0.2.2@255.255.255.0 } }
vip { 192.0.2.100@255.255.255.0 }
)";

struct Reports {
    std::mutex lock;
    std::vector<std::uint32_t> ids;
    Reports() {
        vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param>) {
            std::lock_guard hold(lock);
            ids.push_back(id);
        });
    }
    ~Reports() { vpn::set_report_sink(nullptr); }
    bool saw(msg::Id id) {
        std::lock_guard hold(lock);
        return std::find(ids.begin(), ids.end(), id.value) != ids.end();
    }
};

// A channel switched on against a stand-in, with short waits and this system as node 2.
class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.bound());
        gorvak_reset();
        auto& s = gorvak();
        s.settings_read = true;
        s.configured = true;
        s.port = daemon.channel_port();
        s.try_wait = 50ms;
        s.quiet_wait = 1h;
        s.exit = [this](int code) {
            std::lock_guard hold(lock);
            exit_code = code;
            changed.notify_all();
        };
        map_path = std::filesystem::temp_directory_path() / ("cluster-" + std::to_string(::getpid()) + ".cf");
        std::ofstream(map_path) << kMap;
        s.node_map_path = map_path.string();
        s.local_addresses = [] { return std::vector<LocalAddress>{{"eth0", ::inet_addr("192.0.2.2")}}; };
    }
    void TearDown() override {
        gorvak_reset();
        std::filesystem::remove(map_path);
    }
    template <typename Pred>
    bool wait_for(Pred pred) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, 5s, pred);
    }

    Reports reports;
    GorvakStandIn daemon;
    std::filesystem::path map_path;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<int> exit_code;
};

TEST(GorvakSwitchedOff, ReadsNoMapAndSendsNothing) {
    gorvak_reset();
    auto& s = gorvak();
    s.settings_read = true;
    s.configured = false;
    EXPECT_EQ(gorvak_init_nodes(true), -1);
    EXPECT_EQ(gorvak_local_node(), -1);
    GorvakMessage request;
    EXPECT_EQ(gorvak_transact(request, nullptr, 0), kGorvakNotConfigured);
    EXPECT_EQ(gorvak_register("x", kNodeNotify, {}), 0u);
    EXPECT_FALSE(gorvak().notify);
    EXPECT_FALSE(gorvak_node_map());
    gorvak_reset();
}

void set_config(const std::string& contents) {
    user::test::write_file(user::path_config_cf(), contents);
    user::config_cache_flush();
}

TEST(GorvakSettings, TheDaemonListensOneAboveTheConfiguredPort) {
    // The shipped port, as the settings give it.
    set_config("gorvakd=1\n");
    gorvak_reset();
    gorvak().node_map_path = "/nonexistent/cluster.cf";
    EXPECT_FALSE(gorvak_read_node_map());
    EXPECT_TRUE(gorvak().configured);
    EXPECT_EQ(gorvak().port, 6372);

    // A configured port: requests go to the port after it.
    GorvakStandIn daemon;
    ASSERT_TRUE(daemon.bound());
    set_config("gorvakd=1\ngorvakd.port=" + std::to_string(daemon.channel_port()) + "\n");
    gorvak_reset();
    gorvak().try_wait = 50ms;
    GorvakMessage request;
    request.command = gorvak_cmd::Command5;
    GorvakMessage reply;
    EXPECT_EQ(gorvak_transact(request, &reply, 1), kGorvakOk);
    EXPECT_EQ(gorvak().port, daemon.channel_port());
    ASSERT_EQ(daemon.requests().size(), 1u);
    set_config("");
    gorvak_reset();
}

TEST_F(Channel, AReplyOfAnotherSequenceUsesNoTry) {
    daemon.set_answer([this](const GorvakMessage& request) {
        GorvakMessage stray;
        stray.sequence = request.sequence + 1000;
        stray.status = 99;
        return GorvakStandIn::Replies{*gorvak_encode(stray), daemon.standard(request)};
    });
    daemon.set_state(2, 0);
    EXPECT_EQ(gorvak_node_state(2), 0);
    EXPECT_EQ(daemon.requests().size(), 1u);  // answered on the first try
}

TEST_F(Channel, SilenceAndMalformedRepliesEndInLocalErrors) {
    daemon.set_answer([](const GorvakMessage&) { return GorvakStandIn::Replies{}; });
    GorvakMessage request;
    request.command = gorvak_cmd::Command5;
    GorvakMessage reply;
    EXPECT_EQ(gorvak_transact(request, &reply, 3), kGorvakNoAnswer);
    EXPECT_EQ(daemon.requests().size(), 3u);  // sent again after each silent try
    EXPECT_TRUE(reports.saw(msg::event::GorvakCommandFailed));

    // A header announcing more data than the datagram holds.
    daemon.set_answer([](const GorvakMessage&) {
        std::vector<std::uint8_t> bad(kGorvakHeader);
        wire::store(bad, 16, wire::le32(40));
        return GorvakStandIn::Replies{bad};
    });
    EXPECT_EQ(gorvak_transact(request, &reply, 2), kGorvakEmptyReply);
    EXPECT_TRUE(reports.saw(msg::event::GorvakReplyMalformed));
    EXPECT_EQ(gorvak_node_state(1), -1);
}

TEST_F(Channel, ARemoteErrorIsTheCallersToRead) {
    daemon.set_answer([](const GorvakMessage& request) {
        GorvakMessage reply;
        reply.sequence = request.sequence;
        reply.status = 17;
        return GorvakStandIn::Replies{*gorvak_encode(reply)};
    });
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(gorvak_command_5(9, data), 17);
    const auto sent = daemon.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, 9u);
    EXPECT_EQ(sent[0].command, gorvak_cmd::Command5);
    EXPECT_EQ(sent[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Channel, ARegistrationWithoutNotificationsOpensNoSocket) {
    EXPECT_EQ(gorvak_register("/local/vips/", 0, {}), 101u);
    EXPECT_FALSE(gorvak().notify);
    EXPECT_FALSE(gorvak().listener.joinable());
    const auto sent = daemon.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(sent[0].status, 0u);
    EXPECT_EQ(std::string(sent[0].data.begin(), sent[0].data.end()), std::string("/local/vips/") + '\0');
}

TEST_F(Channel, InitialisesTheNodesAndFollowsTheirNotifications) {
    daemon.set_state(1, 0);
    daemon.set_state(2, 3);
    std::vector<std::pair<std::uint32_t, std::int32_t>> calls;
    gorvak_set_node_hook([&](std::uint32_t node, std::int32_t state) {
        std::lock_guard hold(lock);
        calls.push_back({node, state});
        changed.notify_all();
    });
    EXPECT_EQ(gorvak_init_nodes(true), 3);  // node 2 is this system
    EXPECT_EQ(gorvak_node_rank(2), 1);
    EXPECT_TRUE(gorvak().listener.joinable());
    const auto sent = daemon.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].command, gorvak_cmd::Register | kNodeNotify);
    EXPECT_EQ(sent[2].status, gorvak().notify_port);

    // Another local program cannot speak for the daemon.
    {
        GorvakMessage forged;
        forged.target = gorvak().registrations.front().handle;
        forged.command = kNodeNotify;
        forged.data = GorvakStandIn::pair(2, 7);
        const auto bytes = *gorvak_encode(forged);
        const platform::UniqueFd other = platform::udp_socket();
        platform::send_to(other.get(), bytes, {htonl(INADDR_LOOPBACK), htons(gorvak().notify_port)});
    }
    daemon.notify(2, 0);
    ASSERT_TRUE(wait_for([&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front(), (std::pair<std::uint32_t, std::int32_t>{2, 0}));
    EXPECT_EQ(gorvak_local_node(), 0);
    const auto map = gorvak_node_map();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->nodes[0].state, 0);
}

TEST_F(Channel, ThePollEndsTheProcessWhenTheClusterChanged) {
    daemon.set_state(1, 0);
    daemon.set_state(2, 0);
    ASSERT_EQ(gorvak_init_nodes(true), 0);
    // The daemon now knows one node fewer than the node map.
    daemon.set_answer([](const GorvakMessage& request) {
        GorvakMessage reply;
        reply.sequence = request.sequence;
        reply.target = 1;
        reply.data = GorvakStandIn::pair(1, 0);
        return GorvakStandIn::Replies{*gorvak_encode(reply)};
    });
    gorvak().quiet_wait = 20ms;
    daemon.notify(2, 0);  // wakes the listener, which then polls after the quiet wait
    ASSERT_TRUE(wait_for([&] { return exit_code.has_value(); }));
    EXPECT_EQ(*exit_code, 0);
    EXPECT_TRUE(reports.saw(msg::event::GorvakClusterChanged));
}

void say_the_end_ran() {
    constexpr std::string_view kText = "the end handlers ran\n";
    (void)!::write(STDERR_FILENO, kText.data(), kText.size());
}

// In a daemon the changed cluster ends the process as every daemon ends: its end handlers run
// (the statistics blocks drop the process id there) and its streams are flushed.
TEST_F(Channel, AChangedClusterEndsTheProcessThroughItsEndHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ASSERT_TRUE(gorvak_read_node_map());
            gorvak().exit = nullptr;
            user::at_process_end(say_the_end_ran);
            GorvakMessage reply;
            reply.data = GorvakStandIn::pair(1, 0);  // one node fewer than the node map
            gorvak_apply_poll(reply);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "the end handlers ran");
}

TEST_F(Channel, APollOfTheSameClusterOnlyMovesStates) {
    daemon.set_state(1, 0);
    daemon.set_state(2, 0);
    ASSERT_EQ(gorvak_init_nodes(false), 0);
    std::vector<std::uint32_t> moved;
    gorvak_set_node_hook([&](std::uint32_t node, std::int32_t) { moved.push_back(node); });
    GorvakMessage reply;
    reply.target = 5;
    auto a = GorvakStandIn::pair(1, 2);
    auto b = GorvakStandIn::pair(2, 0);
    reply.data.insert(reply.data.end(), a.begin(), a.end());
    reply.data.insert(reply.data.end(), b.begin(), b.end());
    gorvak_apply_poll(reply);
    EXPECT_EQ(moved, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(exit_code);
    // Another instance of the daemon: the cluster may have changed.
    reply.target = 6;
    gorvak_apply_poll(reply);
    EXPECT_EQ(exit_code, 0);
}

TEST_F(Channel, AMalformedNodeMapGivesItsEventAndNoCluster) {
    std::ofstream(map_path) << "node { interface { ip: 192.0.2.2@ } }";
    EXPECT_EQ(gorvak_init_nodes(true), -1);
    EXPECT_TRUE(reports.saw(msg::event::NodeMapUnreadable));
    EXPECT_TRUE(daemon.requests().empty());
}

// The driver's cluster command against a scripted driver: the 40-byte record of a claim and of a
// release, and the claim's confirmation datagram.
class ClusterCommand : public Channel {
  protected:
    static constexpr std::uint32_t kControl = 0xCD1430CC;
    static constexpr std::uint32_t kConfirmation = 0x4B434C31;

    void SetUp() override {
        Channel::SetUp();
        std::ofstream(map_path) << "node { id: 1 interface { ip: 127.0.0.3@255.0.0.0 } }\n"
                                   "node { id: 2 interface { ip: 127.0.0.2@255.0.0.0 } }\n";
        gorvak().local_addresses = [] { return std::vector<LocalAddress>{{"lo", ::inet_addr("127.0.0.2")}}; };
        gorvak().confirm_wait = 200ms;
        ASSERT_TRUE(gorvak_read_node_map());
        user::drv_reset_process_state();
    }
    void TearDown() override {
        user::drv_reset_process_state();
        Channel::TearDown();
    }
    // The records of the cluster command that the driver saw.
    static std::vector<std::vector<std::uint8_t>> records(user::test::ScriptedDriver& driver) {
        std::vector<std::vector<std::uint8_t>> found;
        for (const auto& seen : driver.seen())
            if (seen.code == kControl)
                found.push_back(seen.input);
        return found;
    }
    // A driver that confirms each claim with `value` at the record's reply address and port, and
    // answers each request with `status`. It sends from the reply address, as the driver does,
    // unless `from` names another.
    static user::test::ScriptedDriver::Script confirming(std::optional<std::uint32_t> value,
                                                         std::uint32_t status = 0,
                                                         std::optional<std::uint32_t> from = std::nullopt) {
        return [value, status, from](const user::test::Seen& seen) {
            if (seen.code == kControl && value && seen.input.size() == 40 && seen.input[0] == 2) {
                std::uint32_t address = 0;
                std::uint16_t port = 0;
                std::memcpy(&address, seen.input.data() + 32, 4);
                std::memcpy(&port, seen.input.data() + 36, 2);
                std::vector<std::uint8_t> datagram(4);
                wire::store(datagram, 0, wire::le32(*value));
                const auto socket = platform::udp_bind({from.value_or(address), 0});
                platform::send_to(socket.get(), datagram, {address, port});
            }
            return user::test::Answer{seen.code == kControl ? status : 0, {}};
        };
    }
};

TEST_F(ClusterCommand, AClaimAndARelease) {
    user::test::ScriptedDriver driver(confirming(kConfirmation));
    EXPECT_EQ(gorvak_redirect_add(::inet_addr("10.1.1.1"), ::inet_addr("198.51.100.7"),
                                  ::inet_addr("203.0.113.5"), 50),
              0);
    EXPECT_EQ(gorvak_redirect_remove(::inet_addr("198.51.100.7"), ::inet_addr("203.0.113.5"), htons(500),
                                     htons(4500), 17),
              0);
    const auto sent = records(driver);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 40u);
    const std::vector<std::uint8_t> add = {
        0x02, 0x00, 0x01, 0x00,  // 0: 0x00010002
        0x20, 0x00, 0x00, 0x00,  // 4: 32
        10,   1,    1,    1,     // 8: the owning node's interface
        0xFF, 0xFF, 0xFF, 0xFF,  // 12
        198,  51,   100,  7,     // 16: the tunnel's remote gateway
        203,  0,    113,  5,     // 20: its local gateway
        0x00, 0x00, 0x00, 0x00,  // 24, 26: no ports
        50,   0x00, 0x00, 0x00,  // 28: the protocol
        127,  0,    0,    2,     // 32: this node's address
    };
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin(), sent[0].begin() + 36), add);
    EXPECT_NE(sent[0][36] | sent[0][37], 0);  // the reply port, which took the confirmation
    EXPECT_EQ(sent[0][38] | sent[0][39], 0);
    const std::vector<std::uint8_t> remove = {
        0x03, 0x00, 0x01, 0x00,  // 0: 0x00010003
        0x20, 0x00, 0x00, 0x00,  // 4: 32
        0,    0,    0,    0,     // 8
        0,    0,    0,    0,     // 12
        198,  51,   100,  7,     // 16: the caller's five values
        203,  0,    113,  5,     // 20
        0x01, 0xF4, 0x11, 0x94,  // 24, 26: ports 500 and 4500
        17,   0x00, 0x00, 0x00,  // 28
        0,    0,    0,    0,     // 32
        0,    0,    0,    0,     // 36
    };
    EXPECT_EQ(sent[1], remove);
    EXPECT_FALSE(reports.saw(msg::event::ClusterClaimRefused));
}

TEST_F(ClusterCommand, AClaimWithoutItsConfirmationOrARefusedRequestFails) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> confirmation;
        std::uint32_t status;
        int add, remove;
        std::optional<std::uint32_t> from;
    } cases[] = {
        {"no confirmation", std::nullopt, 0, kConnNoConfirmation, 0, std::nullopt},
        {"another value", 0x12345678, 0, kConnWrongConfirmation, 0, std::nullopt},
        {"refused", kConfirmation, 0xC0000001, kConnRequestFailed, kConnRemoveFailed, std::nullopt},
        // Another sender than the driver, at this node's own address, cannot confirm a claim.
        {"another sender", kConfirmation, 0, kConnNoConfirmation, 0, ::inet_addr("127.0.0.1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user::test::ScriptedDriver driver(confirming(c.confirmation, c.status, c.from));
        EXPECT_EQ(gorvak_redirect_add(::inet_addr("10.1.1.1"), ::inet_addr("198.51.100.7"),
                                      ::inet_addr("203.0.113.5"), 51),
                  c.add);
        EXPECT_EQ(gorvak_redirect_remove(~0u, ~0u, 0xFFFF, 0xFFFF, 0xFF), c.remove);
        EXPECT_TRUE(reports.saw(msg::event::ClusterClaimRefused));
        reports.ids.clear();
        user::drv_reset_process_state();
    }
}

TEST(GorvakDatagram, DecodeChecksTheAnnouncedLength) {
    GorvakMessage m;
    m.target = 1;
    m.command = 2;
    m.sequence = 3;
    m.status = 4;
    m.data = {9, 8, 7};
    const auto bytes = *gorvak_encode(m);
    EXPECT_EQ(bytes.size(), kGorvakHeader + 3);
    const auto back = gorvak_decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequence, 3u);
    EXPECT_EQ(back->data, m.data);
    EXPECT_FALSE(gorvak_decode(wire::Bytes(bytes).first(kGorvakHeader + 2)));
    EXPECT_FALSE(gorvak_decode(wire::Bytes(bytes).first(kGorvakHeader - 1)));
    m.data.resize(kGorvakData + 1);
    EXPECT_FALSE(gorvak_encode(m));
    EXPECT_FALSE(gorvak_node_pairs(std::vector<std::uint8_t>(7)));
}

}  // namespace
}  // namespace korvell::vpnapi
