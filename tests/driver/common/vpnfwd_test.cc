#include "driver/common/vpnfwd.h"

#include <gtest/gtest.h>

#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

class Forwarding : public EngineTest {
  protected:
    const std::uint32_t far = ip4(203, 0, 113, 50);

    VpnPacket* toward_far(std::uint32_t sequence) {
        Datagram d;
        d.source = ip4(192, 0, 2, 2);
        d.destination = far;
        d.payload = tcp_segment(40000, 443, sequence, 0, tcp::kAck);
        return packet(d);
    }
    // The host's echo from 127.0.0.1 that its stack resolved, with the next hop's link header.
    VpnPacket* resolved() {
        Datagram d;
        d.source = kLoopbackAddress;
        d.destination = far;
        d.protocol = kIpProtocolIcmp;
        d.payload = icmp_message(kIcmpEchoRequest, 0, 0);
        VpnPacket* p = packet(d);
        const std::vector<std::uint8_t> link = {0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
        SysPacketSaveLinkHeader(*p, link);
        return p;
    }
    std::uint32_t sequence_of(const Sent& sent) {
        return FieldView(const_cast<std::vector<std::uint8_t>&>(sent.bytes)).u32(20 + l4off::kTcpSequence);
    }
};

TEST_F(Forwarding, HoldsPacketsUntilTheHostResolvesThenSendsThemInOrderAndCachesTheHeader) {
    EXPECT_EQ(VpnForwardInput(toward_far(1)), Verdict::Taken);
    EXPECT_EQ(VpnForwardInput(toward_far(2)), Verdict::Taken);
    EXPECT_TRUE(host.to_mac.empty());
    ASSERT_FALSE(host.echoes.empty());
    EXPECT_EQ(host.echoes[0].second, far);

    EXPECT_EQ(VpnStdForwardFromQueue(resolved()), Verdict::Taken);
    ASSERT_EQ(host.to_mac.size(), 2u);
    EXPECT_EQ(sequence_of(host.to_mac[0]), 1u);
    EXPECT_EQ(sequence_of(host.to_mac[1]), 2u);
    EXPECT_EQ(host.to_mac[0].link_header[5], 0x99);
    EXPECT_EQ(host.to_mac[0].bytes[ipoff::kTtl], 63);

    EXPECT_EQ(VpnForwardInput(toward_far(3)), Verdict::Taken);
    ASSERT_EQ(host.to_mac.size(), 3u);
    EXPECT_EQ(host.to_mac[2].link_header[5], 0x99);
    EXPECT_EQ(g_global.forward_packet_count.get(), 3u);
}

TEST_F(Forwarding, StopsUsingACacheEntryAfterFifteenSecondsAndDropsWaitersAfterOne) {
    VpnStdForwardFromQueue(resolved());
    host.advance_seconds(16);
    EXPECT_EQ(VpnForwardInput(toward_far(1)), Verdict::Taken);
    EXPECT_TRUE(host.to_mac.empty());  // waits for a new resolution
    host.advance_seconds(3);
    EXPECT_EQ(VpnForwardQueueTake(far), nullptr);
    EXPECT_EQ(g_global.forward_discards_count.get(), 1u);
}

TEST_F(Forwarding, AsksForANewResolutionBeforeABusyEntryExpiresSoNothingWaits) {
    VpnStdForwardFromQueue(resolved());
    host.advance_seconds(13);
    EXPECT_EQ(VpnForwardInput(toward_far(1)), Verdict::Taken);
    EXPECT_EQ(VpnForwardInput(toward_far(2)), Verdict::Taken);
    ASSERT_EQ(host.echoes.size(), 1u);  // asked once
    EXPECT_EQ(host.to_mac.size(), 2u);
    VpnStdForwardFromQueue(resolved());  // the host's answer renews the entry
    host.advance_seconds(5);
    EXPECT_EQ(VpnForwardInput(toward_far(3)), Verdict::Taken);
    EXPECT_EQ(host.to_mac.size(), 3u);
    EXPECT_EQ(VpnForwardState().queue_head, nullptr);
}

TEST_F(Forwarding, AnswersAnExpiringTtlWithTimeExceeded) {
    Datagram d;
    d.source = far;
    d.destination = ip4(198, 51, 100, 1);
    d.ttl = 1;
    d.payload = tcp_segment(1, 2, 3, 4, tcp::kAck);
    EXPECT_EQ(VpnForwardInput(packet(d)), Verdict::Taken);
    EXPECT_EQ(g_global.forward_discards_count.get(), 1u);
    ASSERT_NE(VpnForwardState().queue_head, nullptr);
    const VpnPacket* answer = VpnForwardState().queue_head->packet;
    EXPECT_EQ(answer->data[20], kIcmpTimeExceeded);
}

TEST_F(Forwarding, DropsADirectedBroadcastBackOntoTheInterfaceItAddressesUnlessTunnelled) {
    Datagram d;
    d.source = ip4(198, 51, 100, 7);
    d.destination = ip4(192, 0, 2, 255);
    d.protocol = kIpProtocolUdp;
    d.payload = udp_datagram(137, 137, {1});
    VpnPacket* p = packet(d);
    p->broadcast = true;
    VpnStdForwardInput(p);
    EXPECT_TRUE(host.to_mac.empty());
    VpnPacket* q = packet(d);
    q->broadcast = true;
    q->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    VpnStdForwardInput(q);
    EXPECT_EQ(host.to_mac.size(), 1u);
}

}  // namespace
}  // namespace korvell::engine::iptest
