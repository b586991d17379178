#include "driver/common/conndb.h"

#include "cluster_recorder.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntunnel.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

std::vector<std::vector<std::uint8_t>> g_sent;

Verdict keep(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    g_sent.emplace_back(bytes.begin(), bytes.end());
    SysPacketFree(packet);
    return Verdict::Taken;
}

class ConnDb : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_sent.clear();
        saved_ = VpnServices().forward_input;
        VpnServices().forward_input = keep;
        ConnDbFirewallSetup();
    }
    void TearDown() override {
        VpnServices().forward_input = saved_;
        EngineTest::TearDown();
    }
    // UDP 198.51.100.7:5000 -> 192.0.2.2:7000, relayed as 192.0.2.2:(port) -> 203.0.113.9:53.
    static ConnDbRequest udp_request(std::uint16_t responder_port) {
        ConnDbRequest r{};
        r.initiator = {ip4(198, 51, 100, 7), ip4(192, 0, 2, 2), 5000, 7000, {}, kIpProtocolUdp, 0};
        r.responder = {ip4(203, 0, 113, 9), ip4(192, 0, 2, 2), 53, responder_port, {}, kIpProtocolUdp, 0};
        r.initiator_interface = ip4(192, 0, 2, 2);
        r.responder_interface = ip4(192, 0, 2, 2);
        r.mode = conndb_mode::Logged;
        return r;
    }
    Verdict (*saved_)(VpnPacket*) = nullptr;
};

TEST_F(ConnDb, InClientModeEveryRequestIsRefusedAndEveryPacketPasses) {
    g_callout.connection_database = 0;
    auto request = udp_request(6000);
    EXPECT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Refused);
    Datagram datagram;
    datagram.protocol = kIpProtocolUdp;
    datagram.payload = udp_datagram(1, 2);
    VpnPacket* p = packet(datagram);
    EXPECT_EQ(ConnDbReceive(p), Verdict::Pass);
    SysPacketFree(p);
}

TEST_F(ConnDb, RequestsAreCheckedCountedOnceAndGivenAPort) {
    auto request = udp_request(0);
    request.initiator.source_port = 0;
    request.initiator.destination_port = 0;
    EXPECT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Invalid);

    request = udp_request(0);
    ASSERT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Done);
    const std::uint16_t port = request.responder.destination_port;
    EXPECT_GE(port, 50152);
    EXPECT_LE(port, 65530);
    auto again = udp_request(0);
    EXPECT_EQ(ConnDbHandleRequest(again, 1), ConnDbResult::Done);  // back to back: the same record
    EXPECT_EQ(ConnDbCount(), 1u);

    auto query = udp_request(0);
    query.mode = conndb_mode::Logged | conndb_mode::Query;
    EXPECT_EQ(ConnDbHandleRequest(query, 1), ConnDbResult::Done);
    query.mode = conndb_mode::Query;  // without bit 1: refused
    EXPECT_EQ(ConnDbHandleRequest(query, 1), ConnDbResult::Refused);
    query.mode = conndb_mode::Logged | conndb_mode::Remove;
    EXPECT_EQ(ConnDbHandleRequest(query, 1), ConnDbResult::Done);
    EXPECT_EQ(ConnDbCount(), 0u);
}

TEST_F(ConnDb, OnAClusterNodeTheAllocatedPortIsMovedToHashToThisNode) {
    ClusterNode cluster(3);
    // The first candidate, 50152, hashes to node 1 of 3: two ports on, to 50154, hashes here.
    auto request = udp_request(0);
    ASSERT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Done);
    const auto& r = request.responder;
    EXPECT_EQ(r.destination_port, 50154);
    EXPECT_EQ(
        ClusterRecorder::adjustment(r.source, r.destination, r.source_port, r.destination_port, r.protocol),
        0);
}

TEST_F(ConnDb, APacketOfARecordIsTranslatedAndForwarded) {
    auto request = udp_request(6000);
    ASSERT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Done);
    Datagram datagram;
    datagram.source = ip4(198, 51, 100, 7);
    datagram.protocol = kIpProtocolUdp;
    datagram.payload = udp_datagram(5000, 7000, {1, 2, 3});
    EXPECT_EQ(ConnDbReceive(packet(datagram)), Verdict::Taken);
    ASSERT_EQ(g_sent.size(), 1u);
    const auto ip = ip_info(g_sent[0]);
    EXPECT_EQ(ip->source, ip4(192, 0, 2, 2));
    EXPECT_EQ(ip->destination, ip4(203, 0, 113, 9));
    EXPECT_EQ(wire::load<wire::be16>(g_sent[0], 20)->get(), 6000);
    EXPECT_EQ(wire::load<wire::be16>(g_sent[0], 22)->get(), 53);
    EXPECT_EQ(ip->ttl, 63);
    EXPECT_TRUE(ip_checksum_ok(g_sent[0]) && transport_checksum_ok(g_sent[0]));

    std::array<char, 2048> text{};
    ConnDbDump(true, text);
    EXPECT_NE(std::string(text.data()).find("ConnDB Record Count: 1"), std::string::npos);
    EXPECT_NE(std::string(text.data()).find("|Field |Initiator"), std::string::npos);
}

TEST_F(ConnDb, TheReplyToADnsQueryFromATunnelLeavesByThatTunnel) {
    VpnTunnelsStart();
    g_global.firewall_up = 1;
    Datagram query;
    query.protocol = kIpProtocolUdp;
    query.payload = udp_datagram(3000, 53, {1, 2});
    VpnPacket* in = packet(query);
    in->inbound_tag.tunnel_id = 0x01000010;
    in->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    ASSERT_EQ(ConnDbReceive(in), Verdict::Pass);  // it goes up with a port of its own
    const std::uint16_t allocated = wire::load<wire::be16>(in->bytes(), 20)->get();
    EXPECT_GE(allocated, 50152);
    SysPacketFree(in);

    Datagram reply;
    reply.source = ip4(192, 0, 2, 2);
    reply.destination = ip4(198, 51, 100, 7);
    reply.protocol = kIpProtocolUdp;
    reply.payload = udp_datagram(53, allocated, {3, 4});
    VpnPacket* back = packet(reply);
    ConnDbDnsReply(*back);
    EXPECT_EQ(wire::load<wire::be16>(back->bytes(), 22)->get(), 3000);
    EXPECT_TRUE(transport_checksum_ok(std::vector<std::uint8_t>(back->bytes().begin(), back->bytes().end())));
    EXPECT_EQ(back->outbound_tag.tunnel_id, 0x01000010u);
    SysPacketFree(back);
    // On the encapsulation path: bound to a tunnel that is gone, the reply never leaves in the clear.
    EXPECT_EQ(VpnTunnelEncapsulate(packet(reply)), Verdict::Taken);
    VpnTunnelsStop();
}

// A request marked unusual or with a time-out over a day notes its own bit, and only that one.
TEST_F(ConnDb, AnUnusualRequestNotesItsOwnUnusualPath) {
    struct Case {
        std::uint32_t unusual;
        std::uint32_t idle_timeout;
        bool noted;
    };
    constexpr std::uint32_t kDay = 86400;
    const Case cases[] = {{0, 30, false}, {0, kDay, false}, {0, kDay + 1, true}, {1, 30, true}};
    const std::uint32_t bit = 1u << static_cast<std::uint32_t>(UnusualPath::ConnDbUnusualRequest);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.unusual << " " << c.idle_timeout);
        g_global.unusual_paths.set(0);
        auto request = udp_request(6000);
        request.unusual = c.unusual;
        request.idle_timeout = c.idle_timeout;
        ASSERT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Done);
        EXPECT_EQ(g_global.unusual_paths.get(), c.noted ? bit : 0u);
        ConnDbRemoveStream(1);
    }
}

TEST_F(ConnDb, AnIdleRecordExpiresAfterItsDefaultSixtySeconds) {
    auto request = udp_request(6000);
    request.idle_timeout = 0;
    ASSERT_EQ(ConnDbHandleRequest(request, 1), ConnDbResult::Done);
    host.advance_seconds(59);
    ConnDbExpire();
    EXPECT_EQ(ConnDbCount(), 1u);
    host.advance_seconds(3);
    ConnDbExpire();
    EXPECT_EQ(ConnDbCount(), 0u);
}

TEST_F(ConnDb, ARecordOfAClosingStreamGoes) {
    auto request = udp_request(6000);
    ASSERT_EQ(ConnDbHandleRequest(request, 4), ConnDbResult::Done);
    ConnDbRemoveStream(3);
    EXPECT_EQ(ConnDbCount(), 1u);
    ConnDbRemoveStream(4);
    EXPECT_EQ(ConnDbCount(), 0u);
}

}  // namespace
}  // namespace korvell::engine::iptest
