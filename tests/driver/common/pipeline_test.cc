#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace korvell::engine::test {
namespace {

// Handlers that note their name in a trace and answer a set verdict.
std::string g_trace;
std::map<HandlerSlot, Verdict> g_answers;

template <HandlerSlot Slot>
Verdict Note(VpnPacket* packet) {
    g_trace += std::to_string(static_cast<int>(Slot)) + " ";
    const auto verdict = g_answers.contains(Slot) ? g_answers[Slot] : Verdict::Pass;
    if (verdict == Verdict::Taken)
        SysPacketFree(packet);
    return verdict;
}

class PipelineTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_trace.clear();
        g_answers.clear();
        VpnSetEngineReady(true);
    }
    void TearDown() override {
        VpnSetEngineReady(false);
        EngineTest::TearDown();
    }
    VpnPacket* Packet(std::uint16_t ether_type = kEtherTypeIp) {
        auto* packet = MakeIpPacket(60, kIpProtocolUdp);
        packet->ether_type = ether_type;
        packet->interface = reinterpret_cast<Interface*>(&interface_);
        return packet;
    }
    int interface_ = 0;
};

using enum HandlerSlot;

std::string Trace(std::initializer_list<HandlerSlot> slots) {
    std::string out;
    for (auto slot : slots)
        out += std::to_string(static_cast<int>(slot)) + " ";
    return out;
}

TEST_F(PipelineTest, HandlersRunInTheirFixedOrderAndEmptySlotsAreSkipped) {
    VpnPipelineSetHandler(IpForwardCheck, Note<IpForwardCheck>);
    VpnPipelineSetHandler(IpReceiveCheck, Note<IpReceiveCheck>);
    VpnPipelineSetHandler(PortControl, Note<PortControl>);
    auto* packet = Packet();
    EXPECT_EQ(CorvexProcessReceive(packet), Verdict::Pass);
    EXPECT_EQ(g_trace, Trace({IpReceiveCheck, PortControl, IpForwardCheck}));
    SysPacketFree(packet);
}

TEST_F(PipelineTest, ATakenPacketEndsTheWalkAndALastRejectFreesIt) {
    VpnPipelineSetHandler(IpOutputCheck, Note<IpOutputCheck>);
    VpnPipelineSetHandler(TunnelEncapsulation, Note<TunnelEncapsulation>);
    VpnPipelineSetHandler(IpMtuCheck, Note<IpMtuCheck>);
    g_answers[TunnelEncapsulation] = Verdict::Taken;
    EXPECT_EQ(CorvexProcessTransmit(Packet()), Verdict::Taken);
    EXPECT_EQ(g_trace, Trace({IpOutputCheck, TunnelEncapsulation}));

    g_trace.clear();
    g_answers = {{IpMtuCheck, Verdict::Reject}};
    const auto live = VpnMemPoolStats(PoolType::VpnPacket).items.get();
    EXPECT_EQ(CorvexProcessTransmit(Packet()), Verdict::Taken);
    EXPECT_EQ(VpnMemPoolStats(PoolType::VpnPacket).items.get(), live);  // freed by the stage

    // A reject followed by a pass: the packet passes the stage.
    g_answers = {{IpOutputCheck, Verdict::Reject}};
    auto* packet = Packet();
    EXPECT_EQ(CorvexProcessTransmit(packet), Verdict::Pass);
    SysPacketFree(packet);
}

TEST_F(PipelineTest, RowsFollowTheEtherType) {
    VpnPipelineSetHandler(ProxyArp, Note<ProxyArp>);
    VpnPipelineSetHandler(FilterInput, Note<FilterInput>);
    auto* arp = Packet(kEtherTypeArp);
    EXPECT_EQ(CorvexPreProcessReceive(arp), Verdict::Pass);
    EXPECT_EQ(g_trace, Trace({ProxyArp}));
    EXPECT_EQ(CorvexProcessReceive(arp), Verdict::Pass);  // ARP has no receive handlers
    SysPacketFree(arp);

    const auto live = VpnMemPoolStats(PoolType::VpnPacket).items.get();
    EXPECT_EQ(CorvexPreProcessReceive(Packet(0x86DD)), Verdict::Taken);
    EXPECT_EQ(VpnMemPoolStats(PoolType::VpnPacket).items.get(), live);
}

TEST_F(PipelineTest, AStageRefusesPacketsWithoutInterfaceAndTouchesNoneBeforeReady) {
    const auto live = VpnMemPoolStats(PoolType::VpnPacket).items.get();
    auto* orphan = Packet();
    orphan->interface = nullptr;
    EXPECT_EQ(CorvexProcessReceive(orphan), Verdict::Taken);
    EXPECT_EQ(CorvexProcessReceive(nullptr), Verdict::Taken);
    EXPECT_EQ(VpnMemPoolStats(PoolType::VpnPacket).items.get(), live);

    VpnSetEngineReady(false);
    auto* packet = Packet();
    EXPECT_EQ(CorvexPreProcessReceive(packet), Verdict::Taken);
    EXPECT_EQ(VpnMemPoolStats(PoolType::VpnPacket).items.get(), live + 1);  // still the caller's
    SysPacketFree(packet);
}

TEST_F(PipelineTest, ReentryWalkersDeliverWhatNoHandlerTook) {
    VpnPipelineSetHandler(SynFlood, Note<SynFlood>);
    VpnPipelineSetHandler(PortControlInjected, Note<PortControlInjected>);
    VpnPipelineSetHandler(PortControl, Note<PortControl>);
    g_answers[SynFlood] = Verdict::Reject;
    auto* packet = Packet();
    EXPECT_EQ(CorvexProxyPipeline(packet), Verdict::Taken);
    EXPECT_EQ(g_trace, Trace({PortControlInjected, SynFlood}));
    ASSERT_EQ(host.delivered.size(), 1u);
    EXPECT_EQ(host.delivered[0], packet);

    g_trace.clear();
    EXPECT_EQ(CorvexReturnPipeline(Packet()), Verdict::Taken);
    EXPECT_EQ(g_trace, Trace({PortControl, SynFlood}));
    EXPECT_EQ(host.delivered.size(), 2u);
}

TEST_F(PipelineTest, TheClusterPathReassemblesThenReceivesThenDelivers) {
    static int reassembled;
    reassembled = 0;
    VpnServices().reassemble = [](VpnPacket* packet) {
        ++reassembled;
        return packet;
    };
    VpnPipelineSetHandler(BlockedHost, Note<BlockedHost>);
    VpnPipelineSetHandler(IpReceiveCheck, Note<IpReceiveCheck>);
    VpnPipelineSetHandler(ClusterReceiveHook, Note<ClusterReceiveHook>);  // not on the cluster list
    EXPECT_EQ(VpnProcessAndForwardToIp(Packet()), Verdict::Taken);
    EXPECT_EQ(g_trace, Trace({BlockedHost, IpReceiveCheck}));
    EXPECT_EQ(reassembled, 1);
    EXPECT_EQ(host.delivered.size(), 1u);
}

TEST_F(PipelineTest, TracedPacketsLogEntryAndExitOfEachStage) {
    DrainLog();
    auto* packet = Packet();
    packet->trace_level = 3;
    EXPECT_EQ(CorvexPostProcessTransmit(packet), Verdict::Pass);
    SysPacketFree(packet);
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    for (const auto& record : DrainLog())
        seen.emplace_back(record.type, reinterpret_cast<const char*>(record.bytes.data()) + 40);
    const std::vector<std::pair<std::uint32_t, std::string>> expected{
        {51, "CorvexPostProcessTransmit"}, {44, "CorvexPostProcessTransmit"}, {43, std::to_string(0)}};
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], expected[0]);
    EXPECT_EQ(seen[1], expected[1]);
    EXPECT_EQ(seen[2].first, 43u);
    EXPECT_TRUE(seen[2].second.ends_with("!pipeline_test.cc")) << seen[2].second;
}

}  // namespace
}  // namespace korvell::engine::test
