#include "driver/common/vpnproxy.h"

#include "driver/common/transp.h"
#include "driver/common/vpnrwlock.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

constexpr TcpEndpoint kClient{ip4(198, 51, 100, 7), 40000};
constexpr TcpEndpoint kAccepted{ip4(192, 0, 2, 2), 8080};
constexpr TcpEndpoint kServer{ip4(198, 51, 100, 9), 80};
constexpr TcpEndpoint kOpened{ip4(192, 0, 2, 2), 50000};

std::vector<std::vector<std::uint8_t>> g_out;

Verdict keep(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    g_out.emplace_back(bytes.begin(), bytes.end());
    SysPacketFree(packet);
    return Verdict::Taken;
}

class ProxyPair : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_out.clear();
        saved_ = VpnServices().forward_input;
        VpnServices().forward_input = keep;
        client_half = add(kClient, kAccepted, 1000, 7000);
        server_half = add(kServer, kOpened, 90000, 3000);
    }
    void TearDown() override {
        VpnServices().forward_input = saved_;
        EngineTest::TearDown();
    }
    TranspRecord* add(TcpEndpoint peer, TcpEndpoint local, std::uint32_t peer_isn, std::uint32_t wire_isn) {
        WriteGuard guard(g_transp.lock);
        TranspRecord templ{};
        templ.peer = peer;
        templ.wire = local;
        templ.socket = local;
        templ.interface = &lan;
        TranspRecord* r = VpnTranspDbUpsert(templ);
        r->peer_isn = peer_isn;
        r->wire_isn = wire_isn;
        r->state = transp_state::Established;
        return r;
    }
    static ProxyRequest request(std::uint32_t flags) {
        ProxyRequest r{};
        r.flags = flags;
        r.first_socket = kAccepted.address;
        r.first_socket_port = kAccepted.port;
        r.first_peer = kClient.address;
        r.first_peer_port = kClient.port;
        r.first_received = 100;  // the client sent 100 bytes, all relayed to the server
        r.first_sent = 20;
        r.second_socket = kOpened.address;
        r.second_socket_port = kOpened.port;
        r.second_peer = kServer.address;
        r.second_peer_port = kServer.port;
        r.second_sent = 100;
        r.second_received = 20;
        return r;
    }
    TranspRecord* client_half = nullptr;
    TranspRecord* server_half = nullptr;
    Verdict (*saved_)(VpnPacket*) = nullptr;
};

TEST_F(ProxyPair, ASegmentFromTheClientGoesOnInTheServersConnection) {
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Done);
    EXPECT_EQ(client_half->partner, server_half);
    // The client's next byte (1000 + 1 + 100) becomes the server connection's next (3000 + 1 + 100).
    Datagram d;
    d.source = kClient.address;
    d.destination = kAccepted.address;
    d.payload =
        tcp_segment(kClient.port, kAccepted.port, 1101, 7000 + 1 + 20, tcp::kAck | tcp::kPsh, 8192, {}, 5);
    VpnPacket* p = packet(d);
    ASSERT_EQ(VpnTranspReceive(p), Verdict::Taken);
    ASSERT_EQ(g_out.size(), 1u);
    const auto& out = g_out[0];
    EXPECT_EQ(ip_info(out)->source, kOpened.address);
    EXPECT_EQ(ip_info(out)->destination, kServer.address);
    EXPECT_EQ(wire::load<wire::be16>(out, 20)->get(), kOpened.port);
    EXPECT_EQ(wire::load<wire::be16>(out, 22)->get(), kServer.port);
    EXPECT_EQ(wire::load<wire::be32>(out, 24)->get(), 3101u);
    EXPECT_EQ(wire::load<wire::be32>(out, 28)->get(), 90000u + 1 + 20);  // the server's bytes, acknowledged
    EXPECT_TRUE(transport_checksum_ok(out));
}

TEST_F(ProxyPair, MissingRecordsAndForeignPartnersAreRefusedAndSeparatingClearsTheRelay) {
    auto missing = request(proxy_flag::Relay);
    missing.second_peer_port = 81;
    EXPECT_EQ(VpnProxyAdd(missing), ProxyResult::Refused);
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Done);
    TranspRecord* third = add({ip4(198, 51, 100, 10), 80}, {ip4(192, 0, 2, 2), 50001}, 1, 1);
    auto foreign = request(proxy_flag::Relay);
    foreign.second_peer = ip4(198, 51, 100, 10);
    foreign.second_socket_port = 50001;
    EXPECT_EQ(VpnProxyAdd(foreign), ProxyResult::PairedElsewhere);
    EXPECT_EQ(third->partner, nullptr);
    ASSERT_EQ(VpnProxyAdd(request(proxy_flag::Separate)), ProxyResult::Done);
    EXPECT_EQ(client_half->mode & transp_mode::Relay, 0u);
    g_global.disable_kernel_proxy_mask = 4;
    EXPECT_EQ(VpnProxyAdd(request(proxy_flag::Relay)), ProxyResult::Refused);
    g_global.disable_kernel_proxy_mask = 0;
}

}  // namespace
}  // namespace korvell::engine::iptest
