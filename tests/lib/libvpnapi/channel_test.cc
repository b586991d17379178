#include "lib/libvpnapi/channel.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libvpn/report.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"

namespace korvell::vpnapi {
namespace {

constexpr std::uint32_t kStatictund = 5;
constexpr std::uint32_t kTunmgrd = 3;

// Collects the ids of reported events.
struct Reports {
    std::vector<std::uint32_t> ids;
    std::mutex lock;
    Reports() {
        vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param>) {
            const std::lock_guard hold(lock);
            ids.push_back(id);
        });
    }
    ~Reports() { vpn::set_report_sink(nullptr); }
    bool saw(msg::Id id) {
        const std::lock_guard hold(lock);
        return std::find(ids.begin(), ids.end(), id.value) != ids.end();
    }
};

// Two ends of one loopback TCP connection.
struct Pair {
    platform::UniqueFd writer;
    vpncomm_conn reader;
    Pair() {
        auto listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 1);
        const auto local = platform::local_endpoint(listener.get());
        writer = platform::tcp_connect(*local);
        reader.socket = platform::accept_connection(listener.get());
        reader.peer = kTunmgrd;
    }
    void write(std::vector<std::uint8_t> bytes) {
        ASSERT_EQ(platform::send_all(writer.get(), bytes), long(bytes.size()));
    }
};

std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t type) {
    return {0x56,
            std::uint8_t(length),
            std::uint8_t(length >> 8),
            std::uint8_t(length >> 16),
            std::uint8_t(length >> 24),
            type,
            0,
            0,
            0,
            3,
            0,
            0,
            0,
            5,
            0,
            0,
            0,
            0,
            0,
            0,
            0};
}

TEST(ChannelReceive, GathersAMessageThatArrivesInPieces) {
    Pair pair;
    auto bytes = header(22, 9);
    bytes.push_back(0);
    pair.write({bytes.begin(), bytes.begin() + 3});
    std::thread rest([&] { pair.write({bytes.begin() + 3, bytes.end()}); });
    int status = -1;
    EXPECT_EQ(vpncomm_receive(&pair.reader, 5, status), 1);
    rest.join();
    EXPECT_EQ(status, kMessage);
    EXPECT_EQ(vpncomm_msg_type(&pair.reader), 9u);
    EXPECT_EQ(vpncomm_msg_sender(&pair.reader), 3u);
    EXPECT_EQ(vpncomm_msg_destination(&pair.reader), 5u);
    EXPECT_EQ(vpncomm_response_status(&pair.reader), 0);
}

TEST(ChannelReceive, RefusesCutShortAndOversizeMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool close_after;
    };
    auto cut = header(100, 2);
    const std::vector<Case> cases = {
        {"cut", cut, true},
        {"below the header", header(20, 2), false},
        {"beyond the area", header(std::uint32_t(kMessageArea + 1), 2), false},
        {"length cut", {0x56, 0x30}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports reports;
        Pair pair;
        pair.write(c.bytes);
        if (c.close_after)
            pair.writer.reset();
        int status = -1;
        vpncomm_receive(&pair.reader, 2, status);
        EXPECT_EQ(status, kReceiveFailed);
        EXPECT_EQ(pair.reader.received_length, 0u);
        EXPECT_TRUE(reports.saw(msg::event::MessageRefused));
    }
}

// A connection of a console's account may speak only for a console, whatever its header claims.
TEST(ChannelReceive, AConsolesAccountCannotSpeakForADaemon) {
    struct Case {
        std::uint8_t sender;
        bool privileged;
        bool taken;
    };
    constexpr std::size_t kSenderAt = offsetof(MessageHeader, sender);
    for (const auto& c : {Case{3, false, false}, Case{2, false, false}, Case{9, false, true},
                          Case{4, false, true}, Case{3, true, true}}) {
        SCOPED_TRACE(testing::Message() << "sender " << int(c.sender) << " privileged " << c.privileged);
        Reports reports;
        Pair pair;
        pair.reader.privileged_peer = c.privileged;
        auto bytes = header(22, 9);
        bytes[kSenderAt] = c.sender;
        bytes.push_back(0);
        pair.write(bytes);
        int status = -1;
        vpncomm_receive(&pair.reader, 2, status);
        EXPECT_EQ(status, c.taken ? kMessage : kReceiveFailed);
        EXPECT_EQ(reports.saw(msg::event::MessageRefused), !c.taken);
    }
}

TEST(ChannelReceive, TextCommandsAndTimeOuts) {
    Pair pair;
    pair.write({'Q'});
    int status = -1;
    vpncomm_receive(&pair.reader, 2, status);
    EXPECT_EQ(status, kMessage);
    EXPECT_EQ(pair.reader.received_length, 1u);
    EXPECT_FALSE(vpncomm_msg_has_header(&pair.reader));

    std::vector<std::uint8_t> text(300, 'x');
    text[0] = 'S';
    pair.write(text);
    vpncomm_receive(&pair.reader, 2, status);
    EXPECT_EQ(status, kMessage);
    EXPECT_LE(pair.reader.received_length, 257u);
    EXPECT_EQ(vpncomm_msg_data(&pair.reader), 'S');

    Pair quiet;
    vpncomm_receive(&quiet.reader, 0, status);
    EXPECT_EQ(status, kTimedOut);
    quiet.writer.reset();
    vpncomm_receive(&quiet.reader, 2, status);
    EXPECT_EQ(status, kPeerClosed);
}

// A statictund-shaped server on a free port, run by the channel's own server loop.
class Server {
  public:
    using Answer = std::function<void(ConnHandle&)>;
    explicit Server(Answer answer) : answer_(std::move(answer)) {
        auto probe = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 1);
        port_ = ntohs(platform::local_endpoint(probe.get())->port);
        probe.reset();
        vpncomm_reset(kStatictund);
        channel().config_number = [this](std::string_view key) -> std::optional<int> {
            if (key == "statictund.port")
                return port_;
            if (key == "tunmgrd.port")
                return 1;  // nothing listens there
            return std::nullopt;
        };
        ListenRow row;
        row.peer = kTunmgrd;
        row.handler = [this](ConnHandle conn) {
            for (;;) {
                int status = -1;
                vpncomm_receive(conn.get(), 5, status);
                if (status != kMessage)
                    break;
                ++served;
                answer_(conn);
            }
        };
        channel().listen.push_back(std::move(row));
        channel().round_hook = [this](bool& run) { run = !stop_; };
        EXPECT_EQ(vpncomm_init(), 1);
        thread_ = std::thread([] { vpncomm_server_loop(); });
    }
    ~Server() {
        stop_ = true;
        platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(port_)});
        thread_.join();
        vpncomm_shutdown();
    }
    std::uint16_t port() const { return port_; }
    std::atomic<int> served{0};

  private:
    Answer answer_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void answer_with(ConnHandle& conn, std::uint8_t status) {
    ConnHandle* handle = &conn;
    vpncomm_respond(handle, vpncomm_msg_sender(conn.get()),
                    response_type(static_cast<MessageType>(vpncomm_msg_type(conn.get()))), 0, status, 5,
                    false);
}

TEST(ChannelRequest, ReturnsTheResponseStatus) {
    std::atomic<std::uint8_t> status{0};
    Server server([&](ConnHandle& conn) { answer_with(conn, status); });
    ConnHandle conn;
    EXPECT_EQ(vpncomm_send_reload(&conn, kStatictund, 5, false), 0);
    status = 7;
    EXPECT_EQ(vpncomm_send_rekey(&conn, kStatictund, 0x05000002, 5, true), 7);
    EXPECT_FALSE(conn);
    EXPECT_EQ(server.served, 2);
}

TEST(ChannelRequest, TheSendersWithoutABodySendTheirTypeAndTunnelId) {
    constexpr std::uint32_t kTunnel = 0x05000002;
    struct Sender {
        MessageType type;
        std::uint32_t tunnel_id;
        std::function<int(ConnHandle*)> send;
    };
    const Sender senders[] = {
        {MessageType::Exit, 0, [](ConnHandle* h) { return vpncomm_send_exit(h, kStatictund, 5, true); }},
        {MessageType::Cancel, 0, [](ConnHandle* h) { return vpncomm_send_cancel(h, kStatictund, 5, true); }},
        {MessageType::Suspend, kTunnel,
         [](ConnHandle* h) { return vpncomm_send_suspend(h, kStatictund, kTunnel, 5, true); }},
        {MessageType::Resume, kTunnel,
         [](ConnHandle* h) { return vpncomm_send_resume(h, kStatictund, kTunnel, 5, true); }},
        // No wait for an answer.
        {MessageType::QueryPeer, kTunnel,
         [](ConnHandle* h) { return vpncomm_send_query_peer(h, kStatictund, kTunnel, 5, true); }},
    };
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    Server server([&](ConnHandle& conn) {
        {
            const std::lock_guard hold(lock);
            seen.emplace_back(vpncomm_msg_type(conn.get()), vpncomm_msg_tunnel_id(conn.get()));
        }
        if (vpncomm_msg_type(conn.get()) != type_value(MessageType::QueryPeer))
            answer_with(conn, 0);
    });
    for (const auto& sender : senders) {
        ConnHandle conn;
        EXPECT_EQ(sender.send(&conn), 0) << type_value(sender.type);
        // A request that waits was seen before its answer; one that does not, soon after.
        for (int tries = 0; tries < 500; ++tries) {
            {
                const std::lock_guard hold(lock);
                if (!seen.empty())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::lock_guard hold(lock);
        ASSERT_FALSE(seen.empty()) << type_value(sender.type);
        EXPECT_EQ(seen.back(), std::make_pair(type_value(sender.type), sender.tunnel_id));
        seen.clear();
    }
}

TEST(ChannelRequest, AReplyWithoutStatusOrMarkerIsAFailure) {
    Server server([](ConnHandle& conn) {
        auto bytes = header(21, 9);  // no status byte
        platform::send_all(vpncomm_socket(conn.get()), bytes);
    });
    ConnHandle conn;
    EXPECT_EQ(vpncomm_send_reload(&conn, kStatictund, 5, true), kNoMemory);
}

TEST(ChannelRequest, LocalFailuresHaveTheirResults) {
    Reports reports;
    Server server([](ConnHandle& conn) { answer_with(conn, 0); });
    ConnHandle conn;
    EXPECT_EQ(vpncomm_send_reload(&conn, 6, 5, true), kNoPort);
    EXPECT_EQ(vpncomm_send_reload(&conn, 7, 5, true), kNoPort);
    EXPECT_EQ(vpncomm_send_reload(&conn, kTunmgrd, 0, true), kConnectFailed);
    EXPECT_EQ(vpncomm_send_reload(nullptr, kStatictund, 5, true), kNullHandle);
    EXPECT_TRUE(reports.saw(msg::event::ConnectFailed));
    EXPECT_TRUE(reports.saw(msg::event::NullHandle));
    const std::vector<std::uint8_t> short_body(100);
    EXPECT_EQ(vpncomm_send_fixed(&conn, kStatictund, MessageType::Startup, short_body, 5, true), kNoMemory);
}

TEST(ChannelRequest, AnyTypeGoesThroughItsSender) {
    Reports reports;
    Server server([](ConnHandle& conn) { answer_with(conn, 0); });
    EXPECT_EQ(vpncomm_send_by_type(kStatictund, type_value(MessageType::Reload), nullptr, {}, 5, true), 0);
    const std::vector<std::uint8_t> route(kRouteBody, 1);
    EXPECT_EQ(vpncomm_send_by_type(kStatictund, type_value(MessageType::Route), nullptr, {0, nullptr, route},
                                   5, true),
              0);
    EXPECT_EQ(vpncomm_send_by_type(kStatictund, 45 + 2, nullptr, {}, 5, true), kNoMemory);
    EXPECT_TRUE(reports.saw(msg::event::TypeOutOfRange));
    EXPECT_EQ(server.served, 2);
}

TEST(ChannelServer, LivesAfterAnOversizeMessage) {
    Reports reports;
    Server server([](ConnHandle& conn) { answer_with(conn, 0); });
    {
        auto raw = platform::tcp_connect({htonl(platform::kLoopbackAddress), htons(server.port())});
        auto bytes = header(0xFFFFFF, 2);
        bytes.resize(3000, 0xAA);
        platform::send_all(raw.get(), bytes);
        std::uint8_t byte = 0;
        EXPECT_LE(platform::receive_some(raw.get(), {&byte, 1}), 0);  // closed unanswered
    }
    ConnHandle conn;
    EXPECT_EQ(vpncomm_send_dump(&conn, kStatictund, 5, true), 0);
    EXPECT_TRUE(reports.saw(msg::event::MessageRefused));
}

// ---- Tunnels in Add and Update ----

vpn::Tunnel esp_tunnel() {
    vpn::Tunnel tunnel;
    tunnel.record.tunnel_id = 0x05000002;
    tunnel.record.handle = 1;
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = tunnel.direction(d);
        sa.tunnel_type = 32;
        sa.esp_type = 6;
        sa.esp_header_length = 16;
        sa.spi = 0x1001 + std::uint32_t(d);
        vpn::Esp3DesSha1Block block{};
        block.spi = sa.spi;
        block.method = 0x423;
        for (auto& length : block.key_length)
            length = 8;
        block.auth_key_length = 20;
        block.key[1].fill(std::uint8_t(0x40 + d));
        tunnel.blocks[d].esp = vpn::make_block(block);
        tunnel.blocks[d].esp[9] = 0x77;  // a sender's cipher context
    }
    return tunnel;
}

// Sends the tunnel as Add and hands back what the server unpacked.
std::unique_ptr<vpn::Tunnel> round_trip(const vpn::Tunnel& tunnel, std::uint32_t& length,
                                        std::vector<std::uint8_t>* bytes = nullptr) {
    std::unique_ptr<vpn::Tunnel> got;
    std::uint32_t seen = 0;
    Server server([&](ConnHandle& conn) {
        seen = conn->received_length;
        if (bytes != nullptr)
            bytes->assign(conn->receive.begin(), conn->receive.begin() + seen);
        got = vpncomm_unpack_tunnel(*conn);
        answer_with(conn, got ? 0 : 1);
    });
    ConnHandle conn;
    vpncomm_send_add(&conn, kStatictund, tunnel.record.tunnel_id, tunnel, 5, true);
    length = seen;
    return got;
}

TEST(ChannelTunnel, AnEspAddIs1645BytesAndUnpacksToItsBlocks) {
    const auto tunnel = esp_tunnel();
    std::uint32_t length = 0;
    const auto got = round_trip(tunnel, length);
    EXPECT_EQ(length, 341u + 2 * 652);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record.tunnel_id, 0x05000002u);
    for (std::size_t d = 0; d < 2; ++d) {
        ASSERT_EQ(got->blocks[d].esp.size(), 652u);
        EXPECT_EQ(got->blocks[d].esp[9], 0) << "the cipher-context slot is zeroed";
        auto expected = tunnel.blocks[d].esp;
        expected[9] = 0;
        EXPECT_EQ(got->blocks[d].esp, expected);
    }
}

TEST(ChannelTunnel, ASwipeAddKeepsItsCounterAndLosesTheSendersCipherSlot) {
    vpn::Tunnel tunnel;
    tunnel.record.tunnel_id = 0x05000004;
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = tunnel.direction(d);
        sa.tunnel_type = 3;
        sa.swipe_type = 3;
        sa.swipe_header_length = 12;
        vpn::SwipeCipherBlock block{};
        block.auth.key_length = 8;
        block.auth.key.fill(std::uint8_t(0x20 + d));
        tunnel.blocks[d].swipe = vpn::make_block(block);
        tunnel.blocks[d].swipe[5] = 0x33;  // the sequence counter
        tunnel.blocks[d].swipe[9] = 0x77;  // a sender's cipher object
    }
    std::uint32_t length = 0;
    const auto got = round_trip(tunnel, length);
    EXPECT_EQ(length, 341u + 2 * 264);
    ASSERT_TRUE(got);
    for (std::size_t d = 0; d < 2; ++d) {
        auto expected = tunnel.blocks[d].swipe;
        expected[9] = 0;
        EXPECT_EQ(got->blocks[d].swipe, expected);
    }
}

TEST(ChannelTunnel, TheLargestAddFillsTheAreaAndCompressionOnlyHasNoBlocks) {
    auto tunnel = esp_tunnel();
    for (std::size_t d = 0; d < 2; ++d) {
        tunnel.direction(d).tunnel_type = 48;
        tunnel.direction(d).ah_type = 4;
        tunnel.direction(d).ah_header_length = 24;
        vpn::AhSha1Block ah{};
        ah.key_length = 20;
        tunnel.blocks[d].ah = vpn::make_block(ah);
    }
    std::uint32_t length = 0;
    auto got = round_trip(tunnel, length);
    EXPECT_EQ(length, kMessageArea);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->blocks[1].ah.size(), 232u);

    vpn::Tunnel comp;
    comp.record.tunnel_id = 0x05000010;
    for (auto& sa : comp.record.sa)
        sa.tunnel_type = 256;
    std::vector<std::uint8_t> bytes;
    got = round_trip(comp, length, &bytes);
    EXPECT_EQ(length, 341u);
    // Add from statictund to statictund (the test's own id), tunnel 0x05000010, then the record.
    const std::vector<std::uint8_t> header = {0x56, 0x55, 0x01, 0, 0, 0x02, 0,    0, 0, 0x05, 0,
                                              0,    0,    0x05, 0, 0, 0,    0x10, 0, 0, 0x05};
    ASSERT_EQ(bytes.size(), 341u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 21), header);
    EXPECT_EQ(bytes[21 + 8], 0x10);         // the record's tunnel id
    EXPECT_EQ(bytes[21 + 188 + 17], 0x01);  // kind 256, little-endian
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->blocks[0].esp.empty());
}

TEST(ChannelTunnel, UnpackRefusesBodiesThatDoNotHoldWhatTheyAnnounce) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const std::vector<Case> cases = {
        {"short body", [](auto& m) { m.resize(m.size() - 10); }},
        {"record only", [](auto& m) { m.resize(21 + 320); }},
        {"key length beyond its field", [](auto& m) { m[21 + 320 + 18] = 33; }},
        {"ESP header length beyond any transform", [](auto& m) { m[21 + 188 + 38] = 200; }},
        {"direction 2 of another transform", [](auto& m) { m[21 + 252 + 20] = 5; }},
    };
    const auto tunnel = esp_tunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports reports;
        // Pack through a pair of sockets, damage the bytes, and read them back.
        Pair pair;
        vpncomm_reset(kTunmgrd);
        ConnHandle sender = vpncomm_alloc();
        sender->socket = std::move(pair.writer);
        sender->peer = kStatictund;
        std::thread reply([&] {
            int status = -1;
            vpncomm_receive(&pair.reader, 5, status);
            std::vector<std::uint8_t> message(pair.reader.receive.begin(),
                                              pair.reader.receive.begin() + pair.reader.received_length);
            c.damage(message);
            vpncomm_conn damaged;
            std::copy(message.begin(), message.end(), damaged.receive.begin());
            damaged.received_length = std::uint32_t(message.size());
            EXPECT_EQ(vpncomm_unpack_tunnel(damaged), nullptr);
            ConnHandle back = std::make_unique<vpncomm_conn>();
            back->socket = std::move(pair.reader.socket);
            vpncomm_respond(&back, kStatictund, MessageType::AddResponse, 0, 1, 5, true);
        });
        EXPECT_EQ(vpncomm_send_add(&sender, kStatictund, 2, tunnel, 5, true), 1);
        reply.join();
        EXPECT_TRUE(reports.saw(msg::event::TunnelBodyRefused));
    }
}

// ---- Who may be at the other end ----

TEST(ChannelPeer, OnlyRootAndOurOwnAccountMaySteerADaemon) {
    vpncomm_reset(kStatictund);
    channel().group = "korvell-test-group-that-does-not-exist";
    EXPECT_TRUE(vpncomm_peer_allowed(kTunmgrd, 0));
    EXPECT_TRUE(vpncomm_peer_allowed(kTunmgrd, platform::effective_account()));
    EXPECT_FALSE(vpncomm_peer_allowed(kTunmgrd, 65534));
    EXPECT_FALSE(vpncomm_peer_allowed(9, 65534));  // not in the console's group
}

TEST(ChannelPeer, TheKernelNamesTheAccountAtTheOtherEnd) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account";
    auto listener = platform::tcp_listen({htonl(platform::kLoopbackAddress), 0}, 1);
    const auto local = *platform::local_endpoint(listener.get());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0)
            ::_exit(2);
        auto socket = platform::tcp_connect(local);
        std::uint8_t byte = 0;
        platform::receive_some(socket.get(), {&byte, 1});
        ::_exit(0);
    }
    auto accepted = platform::accept_connection(listener.get());
    EXPECT_EQ(platform::loopback_peer_owner(accepted.get()), uid_t{65534});
    accepted.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvell::vpnapi
