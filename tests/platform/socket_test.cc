#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace korvell::platform {
namespace {

TEST(Sockets, ASendToAPeerThatWentAwayFailsWithoutASignal) {
    auto listener = tcp_listen({htonl(kLoopbackAddress), 0}, 1);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC);
    const auto local = local_endpoint(listener.get());
    ASSERT_TRUE(local);
    auto client = tcp_connect(*local);
    ASSERT_TRUE(client);
    PeerAddress peer;
    {
        auto accepted = accept_connection(listener.get(), &peer);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(peer.family, PeerAddress::Family::Ipv4);
        EXPECT_EQ(peer.ipv4.address, htonl(kLoopbackAddress));
    }
    // The peer is closed: the first send may still pass, a later one fails with EPIPE or a reset.
    const std::array<std::uint8_t, 4096> data{};
    long result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = send_all(client.get(), data);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Sockets, CarriesBytesOverAUnixSocketAndKnowsItsPeerIsLocal) {
    const std::string path = "/tmp/korvell-socket-test-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    auto listener = unix_listen(path, 1);
    ASSERT_TRUE(listener);
    auto client = unix_connect(path);
    ASSERT_TRUE(client);
    auto server = accept_connection(listener.get());
    ASSERT_TRUE(server);
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(send_all(client.get(), hello), 2);
    ASSERT_EQ(wait_readable(server.get(), std::chrono::seconds(5)), Readiness::Ready);
    std::array<std::uint8_t, 8> got{};
    EXPECT_EQ(receive_some(server.get(), got), 2);
    EXPECT_EQ(peer_address(server.get())->family, PeerAddress::Family::Local);
    EXPECT_EQ(dotted(htonl(kLoopbackAddress)), "127.0.0.1");
    EXPECT_FALSE(unix_listen(std::string(200, 'x'), 1));
    EXPECT_EQ(errno, ENAMETOOLONG);
    ::unlink(path.c_str());
}

TEST(AddressText, EveryFormOfAnAddressGivesTheSameDottedQuad) {
    struct Case {
        std::uint8_t octets[4];
        const char* text;
    };
    for (const Case& c : {Case{{10, 0, 0, 1}, "10.0.0.1"}, Case{{255, 255, 255, 255}, "255.255.255.255"},
                          Case{{0, 0, 0, 0}, "0.0.0.0"}, Case{{192, 168, 1, 200}, "192.168.1.200"}}) {
        std::uint32_t network_order;
        std::memcpy(&network_order, c.octets, 4);
        char buffer[kAddressTextSize];
        // The buffer given is the one returned, and the text ends inside 16 characters.
        EXPECT_EQ(format_ip_address(network_order, buffer), buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(dotted(network_order), c.text);
        EXPECT_EQ(dotted_octets(c.octets), c.text);
        EXPECT_EQ(dotted_host_order(ntohl(network_order)), c.text);
    }
}

}  // namespace
}  // namespace korvell::platform
