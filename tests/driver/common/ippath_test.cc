#include <gtest/gtest.h>

#include <random>

#include "driver/common/portcheck.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnlog.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

class IpPath : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        VpnMobileSetup();
        VpnSetEngineReady(true);
    }
    void TearDown() override {
        VpnSetEngineReady(false);
        EngineTest::TearDown();
    }
    // The receive worker's path: the first stage, reassembly, the second stage, delivery.
    void receive(VpnPacket* p) {
        if (CorvexPreProcessReceive(p) != Verdict::Pass)
            return;
        p = VpnFragReAssemble(p);
        if (p == nullptr)
            return;
        if (CorvexProcessReceive(p) == Verdict::Pass && SysForwardToIp(p) != 0)
            SysPacketFree(p);
    }
};

TEST_F(IpPath, DropsGarbledFramesAndOverlappingFragmentsWithinTheQueueBudget) {
    g_global.max_user_queue_memory = 64 * 1024;
    std::mt19937 random(1234);
    std::vector<std::vector<std::uint8_t>> templates;
    for (const std::uint8_t protocol : {kIpProtocolTcp, kIpProtocolUdp, kIpProtocolIcmp, std::uint8_t{47}}) {
        Datagram d;
        d.protocol = protocol;
        d.payload = protocol == kIpProtocolTcp
                        ? tcp_segment(443, 40000, 9, 9, tcp::kAck, 100, {1, 1, 5, 10}, 40)
                    : protocol == kIpProtocolUdp
                        ? udp_datagram(53, 40000, std::vector<std::uint8_t>(60))
                        : icmp_message(kIcmpUnreachable, 3, 0, std::vector<std::uint8_t>(48));
        templates.push_back(d.bytes());
        d.flags_offset = kIpMoreFragments;
        templates.push_back(d.bytes());
        d.options = {68, 8, 5, 0, 0, 0, 0, 0};
        templates.push_back(d.bytes());
    }
    for (int round = 0; round < 20000; ++round) {
        auto bytes = templates[random() % templates.size()];
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        // Fragment fields and identification drawn from a small set make chains collide.
        FieldView view(bytes);
        view.set_u16(ipoff::kIdentification, static_cast<std::uint16_t>(random() % 8));
        if (random() % 2 == 0)
            view.set_u16(ipoff::kFlagsOffset, static_cast<std::uint16_t>(kIpMoreFragments | (random() % 16)));
        view.set_u16(ipoff::kChecksum, 0);
        view.set_u16(ipoff::kChecksum,
                     internet_checksum(wire::Bytes(bytes).first(std::min<std::size_t>(bytes.size(), 20))));
        bytes.resize(20 + random() % (bytes.size() - 19));
        receive(packet_from(bytes));
        ASSERT_LE(VpnFragState().total_bytes, g_global.max_user_queue_memory.get());
    }
    EXPECT_GT(g_fragmentation.chains_discarded.get() + g_fragmentation.chains_purged.get(), 0u);
}

TEST_F(IpPath, CarriesAConnectionTheHostOpensBothWaysThroughTheStages) {
    Datagram syn;
    syn.source = ip4(192, 0, 2, 2);
    syn.destination = ip4(198, 51, 100, 7);
    syn.payload = tcp_segment(40000, 443, 1000, 0, tcp::kSyn);
    VpnPacket* out = packet(syn);
    ASSERT_EQ(CorvexProcessTransmit(out), Verdict::Pass);
    const auto wire_isn = FieldView(out->bytes()).u32(20 + l4off::kTcpSequence);
    SysPacketFree(out);

    Datagram syn_ack;
    syn_ack.source = syn.destination;
    syn_ack.destination = syn.source;
    syn_ack.payload = tcp_segment(443, 40000, 5000, wire_isn + 1, tcp::kSyn | tcp::kAck);
    receive(packet(syn_ack));
    ASSERT_EQ(host.to_ip.size(), 1u);
    EXPECT_EQ(FieldView(host.to_ip[0].bytes).u32(20 + l4off::kTcpAck), 1001u);

    // A stranger's SYN to a port nobody opened is reset.
    Datagram stranger;
    stranger.source = ip4(203, 0, 113, 9);
    stranger.payload = tcp_segment(5555, 8080, 1, 0, tcp::kSyn);
    receive(packet(stranger));
    EXPECT_EQ(host.to_ip.size(), 1u);
    EXPECT_EQ(VpnLogReasonCount(DropReason::SendTcpReset), 1u);
}

}  // namespace
}  // namespace korvell::engine::iptest

namespace korvell::engine::iptest {
namespace {

class HostTraffic : public IpPath {
  protected:
    // The host's packet through the transmit stage; true when it may leave.
    bool transmit(const Datagram& d, Interface* on = nullptr) {
        VpnPacket* p = packet(d, on);
        if (CorvexProcessTransmit(p) != Verdict::Pass)
            return false;
        SysPacketFree(p);
        return true;
    }
    // A frame from the network; true when it reached the host.
    bool arrives(const Datagram& d, Interface* on = nullptr) {
        const auto before = host.to_ip.size();
        receive(packet(d, on));
        return host.to_ip.size() == before + 1;
    }
};

TEST_F(HostTraffic, PingDnsAndADhcpLeaseWorkInMobileMode) {
    Datagram ping;
    ping.source = ip4(192, 0, 2, 2);
    ping.destination = ip4(198, 51, 100, 7);
    ping.protocol = kIpProtocolIcmp;
    ping.payload = icmp_message(kIcmpEchoRequest, 0, 0x77770001, {1, 2, 3});
    VpnPacket* out = packet(ping);
    ASSERT_EQ(CorvexProcessTransmit(out), Verdict::Pass);
    const auto wire_id = FieldView(out->bytes()).u16(20 + l4off::kIcmpRest);
    SysPacketFree(out);
    Datagram pong;
    pong.source = ping.destination;
    pong.destination = ping.source;
    pong.protocol = kIpProtocolIcmp;
    pong.payload = icmp_message(kIcmpEchoReply, 0, std::uint32_t{wire_id} << 16 | 1, {1, 2, 3});
    ASSERT_TRUE(arrives(pong));
    EXPECT_EQ(FieldView(host.to_ip.back().bytes).u16(20 + l4off::kIcmpRest), 0x7777);

    Datagram query;
    query.source = ip4(192, 0, 2, 2);
    query.destination = ip4(192, 0, 2, 1);
    query.protocol = kIpProtocolUdp;
    query.payload = udp_datagram(40001, 53, std::vector<std::uint8_t>(30));
    ASSERT_TRUE(transmit(query));
    Datagram answer;
    answer.source = query.destination;
    answer.destination = query.source;
    answer.protocol = kIpProtocolUdp;
    answer.payload = udp_datagram(53, 40001, std::vector<std::uint8_t>(60));
    EXPECT_TRUE(arrives(answer));
    // A host never contacted reaches only ports that a query went out from.
    answer.source = ip4(192, 0, 2, 99);
    EXPECT_TRUE(arrives(answer));
    answer.payload = udp_datagram(53, 40002, std::vector<std::uint8_t>(60));
    EXPECT_FALSE(arrives(answer));

    Interface bare;
    bare.hardware_address = {0x02, 0, 0, 0, 0, 0x42};
    bare.hardware_length = 6;
    Datagram discover;
    discover.source = 0;
    discover.destination = kLimitedBroadcast;
    discover.protocol = kIpProtocolUdp;
    discover.payload = udp_datagram(68, 67, std::vector<std::uint8_t>(300));
    ASSERT_TRUE(transmit(discover, &bare));
    Datagram offer;
    offer.source = ip4(192, 0, 2, 1);
    offer.destination = ip4(192, 0, 2, 77);
    offer.protocol = kIpProtocolUdp;
    offer.payload = udp_datagram(67, 68, std::vector<std::uint8_t>(300));
    EXPECT_TRUE(arrives(offer, &bare));
    IfRelease(bare);
}

}  // namespace
}  // namespace korvell::engine::iptest
