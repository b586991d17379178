#include "daemons/statictund/statictund.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/libvpn/keystore.h"
#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"
#include "platform/socket.h"

namespace korvell::statictund {
namespace {

namespace fs = std::filesystem;
using namespace vpnapi;

std::uint16_t free_port() {
    auto probe = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 1);
    return ntohs(platform::local_endpoint(probe.get())->port);
}

// What the tunnel daemon would see: every message with its tunnel.
struct Seen {
    MessageType type;
    std::uint32_t tunnel_id;
    std::unique_ptr<vpn::Tunnel> tunnel;
};

// A stand-in for tunmgrd that records what it is sent and answers each request with status 0,
// once `may_answer` holds.
class FakeTunmgrd {
  public:
    FakeTunmgrd() : port_(free_port()) {
        listener_ = platform::tcp_listen({htonl(platform::kLoopbackAddress), htons(port_)}, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeTunmgrd() {
        stop_ = true;
        platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(port_)});
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::pair<MessageType, std::uint32_t>> log() {
        const std::lock_guard hold(lock_);
        std::vector<std::pair<MessageType, std::uint32_t>> out;
        for (const auto& s : seen_)
            out.emplace_back(s.type, s.tunnel_id);
        return out;
    }
    vpn::Tunnel tunnel(std::size_t i) {
        const std::lock_guard hold(lock_);
        return *seen_.at(i).tunnel;
    }
    void clear() {
        const std::lock_guard hold(lock_);
        seen_.clear();
    }
    std::function<bool()> may_answer = [] { return true; };
    std::atomic<bool> stalled{false};  // a request waited in vain for may_answer
    std::condition_variable changed;
    std::mutex lock_;

  private:
    void run() {
        while (!stop_) {
            ConnHandle conn = std::make_unique<vpncomm_conn>();
            conn->socket = platform::accept_connection(listener_.get());
            conn->peer = kOwnId;
            while (!stop_) {
                int status = -1;
                vpncomm_receive(conn.get(), 10, status);
                if (status != kMessage)
                    break;
                const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
                Seen s{type, vpncomm_msg_tunnel_id(conn.get()), nullptr};
                if (type == MessageType::Add || type == MessageType::Update)
                    s.tunnel = vpncomm_unpack_tunnel(*conn);
                {
                    std::unique_lock hold(lock_);
                    if (!changed.wait_for(hold, std::chrono::seconds(3), [this] { return may_answer(); }))
                        stalled = true;
                    seen_.push_back(std::move(s));
                }
                vpncomm_send_response(&conn, kOwnId, response_type(type), vpncomm_msg_tunnel_id(conn.get()),
                                      0, 5, false);
            }
        }
    }
    std::uint16_t port_;
    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::vector<Seen> seen_;
    std::thread thread_;
};

class Statictund : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("statictund-test-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        vpn::keystore_cleanup();
        vpn::keystore_state().path = (directory_ / "keystore.cf").string();
        vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param>) {
            const std::lock_guard hold(reports_lock_);
            reports_.push_back(id);
        });
        own_port_ = free_port();
        vpncomm_reset(kOwnId);
        channel().config_number = [this](std::string_view key) -> std::optional<int> {
            if (key == "tunmgrd.port")
                return tunmgrd_.port();
            if (key == "statictund.port")
                return own_port_;
            return std::nullopt;
        };
        vpncomm_init_ports();
        daemon_.vpn_cf = (directory_ / "vpn.cf").string();
        daemon_.dump_path = (directory_ / "statictund_tunnel.log").string();
        daemon_.send_timeout = 5;
    }
    void TearDown() override {
        vpn::set_report_sink(nullptr);
        vpn::keystore_cleanup();
        vpn::keystore_state().path.clear();
        fs::remove_all(directory_);
    }
    static std::string key(std::string_view plain) {
        std::array<std::uint8_t, vpn::kKeystoreBlobMax> blob{};
        const int n =
            vpn::keystore_encrypt(blob, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
        return vpn::binkey_to_hex(std::span(blob).first(static_cast<std::size_t>(n)));
    }
    static std::string line(int handle, const std::string& cipher,
                            const std::string& network = "198.51.100.0") {
        const auto auth = key("0x0102030405060708090a0b0c0d0e0f1011121314");
        return std::to_string(handle) +
               " 2 0 - 192.0.2.2 192.0.2.1 0 TUNNEL - - - - 192.0.2.2 255.255.255.255 AH_NONE 0 " + auth +
               " ESP_AES_SHA1 0x1001 " + cipher + " " + network + " 255.255.255.0 AH_NONE 0 " + auth +
               " ESP_AES_SHA1 0x1002 " + cipher;
    }
    // Writes vpn.cf with a modification time that always moves forward.
    void write_file(const std::vector<std::string>& lines) {
        {
            std::ofstream file(daemon_.vpn_cf);
            for (const auto& l : lines)
                file << l << "\n";
        }
        const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(++generation_);
        fs::last_write_time(daemon_.vpn_cf, when);
    }
    bool reported(msg::Id id) {
        const std::lock_guard hold(reports_lock_);
        return std::find(reports_.begin(), reports_.end(), id.value) != reports_.end();
    }

    fs::path directory_;
    FakeTunmgrd tunmgrd_;
    std::uint16_t own_port_ = 0;
    Daemon daemon_;
    int generation_ = 0;
    std::mutex reports_lock_;
    std::vector<std::uint32_t> reports_;
};

using Log = std::vector<std::pair<MessageType, std::uint32_t>>;

TEST_F(Statictund, ReloadDropsTheOldTunnelsThenAddsEachLineUnderAnEvenIdOwnedHere) {
    const auto aes = key("0x000102030405060708090a0b0c0d0e0f");
    write_file({line(1, aes), "2 2 0 - 192.0.2.2 224.0.0.1 0 TUNNEL", line(3, aes, "203.0.113.0")});
    daemon_.reload(nullptr);
    EXPECT_EQ(
        tunmgrd_.log(),
        (Log{{MessageType::DeleteAll, 0}, {MessageType::Add, 0x05000002}, {MessageType::Add, 0x05000004}}));
    const auto added = tunmgrd_.tunnel(1);
    EXPECT_EQ(added.record.tunnel_id, 0x05000002u);
    EXPECT_EQ(added.record.flags & vpn::flag::OwnedHere, vpn::flag::OwnedHere);
    EXPECT_EQ(added.direction(0).spi, 0x1002u);
    EXPECT_TRUE(reported(msg::event::ConfigLineRefused));
}

TEST_F(Statictund, ReconfigSendsOnlyWhatChangedAndKeepsIdAndOwnership) {
    const auto aes = key("0x000102030405060708090a0b0c0d0e0f");
    write_file({line(1, aes), line(2, aes, "203.0.113.0")});
    daemon_.reload(nullptr);
    tunmgrd_.clear();

    daemon_.reconfig(nullptr);  // the file has not changed
    EXPECT_TRUE(tunmgrd_.log().empty());

    write_file({line(1, key("0x0f0e0d0c0b0a09080706050403020100"))});
    daemon_.reconfig(nullptr);
    EXPECT_EQ(tunmgrd_.log(), (Log{{MessageType::Update, 0x05000002}, {MessageType::Delete, 0x05000004}}));
    const auto updated = tunmgrd_.tunnel(0);
    EXPECT_EQ(updated.record.tunnel_id, 0x05000002u);
    EXPECT_EQ(updated.record.flags & vpn::flag::OwnedHere, vpn::flag::OwnedHere);
    EXPECT_EQ(wire::load<vpn::EspAesSha1Block>(updated.blocks[0].esp, 0)->key[0], 0x0f);

    tunmgrd_.clear();
    fs::remove(daemon_.vpn_cf);
    daemon_.reconfig(nullptr);
    EXPECT_EQ(tunmgrd_.log(), (Log{{MessageType::Delete, 0x05000002}}));
    EXPECT_TRUE(reported(msg::event::ConfigFileMissing));
}

// Serves the daemon's own port with its request handler, as run() does.
class Served : public Statictund {
  protected:
    void SetUp() override {
        Statictund::SetUp();
        ListenRow row;
        row.peer = kTunmgrd;
        row.handler = [this](ConnHandle conn) { daemon_.serve(std::move(conn)); };
        channel().listen.push_back(std::move(row));
        channel().round_hook = [this](bool& run) { run = !stop_; };
        ASSERT_EQ(vpncomm_listen(), 1);
        loop_ = std::thread([] { vpncomm_server_loop(); });
    }
    void TearDown() override {
        stop_ = true;
        platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(own_port_)});
        loop_.join();
        vpncomm_shutdown();
        Statictund::TearDown();
    }
    // A request as tunmgrd sends it, on a connection of its own.
    int request(MessageType type) {
        ConnHandle conn;
        const int result = vpncomm_request(&conn, kOwnId, type, 0, {}, 10, true, true);
        return result;
    }
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

TEST_F(Served, ReconfigIsAnsweredBeforeTheTunnelDaemonIsSentAnything) {
    write_file({line(1, key("0x000102030405060708090a0b0c0d0e0f"))});
    // The tunnel daemon serves one request at a time: it answers nothing while it waits for the
    // answer to its own Reconfig.
    std::atomic<bool> answered{false};
    tunmgrd_.may_answer = [&] { return answered.load(); };
    EXPECT_EQ(request(MessageType::Reconfig), 1);  // statictund answers Reconfig with 1
    {
        const std::lock_guard hold(tunmgrd_.lock_);
        answered = true;
    }
    tunmgrd_.changed.notify_all();
    EXPECT_EQ(request(MessageType::Dump), 0);  // served after the reconfig's pass has ended
    EXPECT_EQ(tunmgrd_.log(), (Log{{MessageType::Add, 0x05000002}}));
    EXPECT_FALSE(tunmgrd_.stalled);
}

TEST_F(Served, ACutOrOversizeMessageIsRefusedAndTheDaemonLives) {
    for (const std::uint32_t length : {0xFFFFu, 10u}) {
        auto raw = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(own_port_)});
        std::vector<std::uint8_t> bytes = {
            0x56, std::uint8_t(length), std::uint8_t(length >> 8), 0, 0, 2, 0, 0, 0};
        bytes.resize(40, 0);
        platform::send_all(raw.get(), bytes);
        std::uint8_t byte = 0;
        EXPECT_LE(platform::receive_some(raw.get(), {&byte, 1}), 0);
    }
    {
        auto raw = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(own_port_)});
        const std::vector<std::uint8_t> cut = {0x56, 100, 0, 0, 0, 2, 0, 0};
        platform::send_all(raw.get(), cut);
    }  // closed mid-message
    EXPECT_TRUE(reported(msg::event::MessageRefused));
    EXPECT_EQ(request(MessageType::Rekey), 1);
    EXPECT_EQ(request(MessageType::Dump), 0);
    EXPECT_TRUE(fs::exists(daemon_.dump_path));
}

// Node 2 is this system; 10.0.0.1 is the cluster's virtual address, and a range of addresses
// is no virtual address.
TEST(StatictundOwnership, TheLowestUpNodeOwnsATunnelOnAVirtualAddress) {
    const vpn::ReportSink quiet =
        vpn::set_report_sink([](std::uint32_t, std::span<const user::qovl_param>) {});
    auto map = node_map_parse(
        "node { id: 1 interface { ip: 10.0.9.1@255.255.255.0 } }\n"
        "node { id: 2 interface { ip: 10.0.9.2@255.255.255.0 } }\n"
        "vip { 10.0.0.1@255.255.255.0 10.6.0.1-10.6.0.9@255.255.255.0 }\n");
    ASSERT_TRUE(map);
    ASSERT_FALSE(map->ranges.empty());
    ASSERT_TRUE(node_map_localise(*map, {{"eth0", ::inet_addr("10.0.9.2")}}));
    struct Case {
        const char* name;
        bool with_map;
        const char* gateway;
        std::int32_t node1, node2;
        bool owned;
        std::uint32_t owner;  // 7: left as it was
    };
    const Case cases[] = {
        {"no node map", false, "10.0.0.1", 0, 0, true, 7},
        {"not shared", true, "192.0.2.2", 0, 0, true, 7},
        {"in a range only", true, "10.6.0.5", 0, 0, true, 7},
        {"node 1 is up", true, "10.0.0.1", 0, 0, false, 0},
        {"node 1 is down", true, "10.0.0.1", 3, 0, true, 1},
        {"no node is up", true, "10.0.0.1", 3, 3, false, 7},
    };
    for (const auto& c : cases) {
        gorvak_reset();
        if (c.with_map) {
            auto states = *map;
            states.nodes[0].state = c.node1;
            states.nodes[1].state = c.node2;
            gorvak().map = std::move(states);
        }
        vpn::TunnelRecord record{};
        record.flags = vpn::flag::OwnedHere;
        record.owner = 7;
        record.sa[0].local_gateway = ntohl(::inet_addr(c.gateway));
        record.sa[0].remote_gateway = ntohl(::inet_addr("198.51.100.1"));
        decide_ownership(record);
        EXPECT_EQ((record.flags & vpn::flag::OwnedHere) != 0, c.owned) << c.name;
        EXPECT_EQ(record.owner.get(), c.owner) << c.name;
    }
    gorvak_reset();
    vpn::set_report_sink(quiet);
}

}  // namespace
}  // namespace korvell::statictund
