#include "driver/common/cluster.h"

#include <tuple>

#include "cluster_recorder.h"
#include "driver/common/ifnode.h"
#include "driver/common/ippath_fixture.h"
#include "driver/common/vpnstats.h"
#include "lib/libvpn/cluster_command.h"

namespace korvell::engine::iptest {
namespace {

class ClusterHooks : public EngineTest {
  protected:
    std::uint32_t rate(const char* path) {
        std::array<std::uint8_t, 4> value{};
        StatsRequest request{path, value};
        EXPECT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
        return wire::ByteReader(value).le_u32().value_or(0);
    }
};

TEST_F(ClusterHooks, PassEveryPacketAndCountItsBytesForTheRates) {
    EXPECT_EQ(g_callout.clustering.get(), 0);
    EXPECT_EQ(VpnPipelineHandler(HandlerSlot::ClusterReceiveHook), &ClusterReceiveHook);
    EXPECT_EQ(VpnPipelineHandler(HandlerSlot::ClusterTransmitHook), &ClusterTransmitHook);
    Datagram d;
    d.payload.resize(80);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run(ClusterReceiveHook, packet(d)));
        ASSERT_TRUE(run(ClusterTransmitHook, packet(d)));
    }
    host.advance_seconds(1);
    EXPECT_EQ(rate("Global/Receive_Rate"), 300u);
    EXPECT_EQ(rate("Global/Transmit_Rate"), 300u);
}

TEST_F(ClusterHooks, AnswerAsAnUnclusteredNode) {
    EXPECT_FALSE(ClusterActive());
    EXPECT_EQ(ClusterNodeCount(), 1u);
    EXPECT_EQ(ClusterPortAdjust(1, 2, 3, 4, kIpProtocolTcp), 0);
    EXPECT_EQ(ClusterRateRead(ip4(192, 0, 2, 2), ClusterRate::Transmit, 1234), 1234u);
    Datagram d;
    VpnPacket* p = packet(d);
    EXPECT_FALSE(ClusterForwardTunnel(p, 1));  // no other node: the caller keeps the packet
    SysPacketFree(p);
    EXPECT_EQ(ClusterSetRequest(std::vector<std::uint8_t>(32)), NtStatus::Unsuccessful);
    struct Case {
        std::uint32_t command;
        NtStatus status;
    };
    const Case cases[] = {
        {vpn::kClusterCommandMark | 1, NtStatus::Unsuccessful},        // nothing to hand the kit
        {vpn::kClusterCommandMark | 2, NtStatus::InfoLengthMismatch},  // a claim names its connection
        {vpn::kClusterCommandMark | 3, NtStatus::Success},             // nothing held, nothing to release
        {vpn::kClusterCommandMark | 4, NtStatus::NotImplemented},
        {0x00020002, NtStatus::NotImplemented},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClusterCommandRequest(c.command, {}), c.status) << std::hex << c.command;
}

TEST_F(ClusterHooks, AClaimForThisNodeIsConfirmedToTheRequesterAndOneForAnotherNodeFails) {
    // Off a cluster this node holds every connection: its own claim goes through at once.
    const auto claim = [](std::uint32_t node, std::uint32_t reply) {
        vpn::ClusterConnRecord r{};
        r.node_address = node;
        r.timeout = 0xFFFFFFFF;
        r.source = ip4(198, 51, 100, 7);
        r.destination = ip4(192, 0, 2, 2);
        r.protocol = 50;
        r.reply_address = reply;
        r.reply_port = 40001;
        std::array<std::uint8_t, sizeof r> bytes{};
        wire::store(bytes, 0, r);
        return std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end());
    };
    constexpr std::uint32_t kClaim = vpn::kClusterCommandMark | 2;
    const std::uint32_t self = ip4(192, 0, 2, 2);
    EXPECT_EQ(ClusterCommandRequest(kClaim, claim(self, self)), NtStatus::Success);
    ASSERT_EQ(host.local_datagrams.size(), 1u);
    EXPECT_EQ(host.local_datagrams[0].address, self);
    EXPECT_EQ(host.local_datagrams[0].port, 40001);
    // The fixed confirmation, little-endian as the channel reads it.
    EXPECT_EQ(host.local_datagrams[0].payload, (std::vector<std::uint8_t>{0x31, 0x4C, 0x43, 0x4B}));

    host.local_datagrams.clear();
    EXPECT_EQ(ClusterCommandRequest(kClaim, claim(ip4(192, 0, 2, 50), self)), NtStatus::Unsuccessful);
    EXPECT_EQ(ClusterCommandRequest(kClaim, claim(0, 0)), NtStatus::Unsuccessful);
    auto longer = claim(self, self);
    longer.push_back(0);
    EXPECT_EQ(ClusterCommandRequest(kClaim, longer), NtStatus::InfoLengthMismatch);
    EXPECT_TRUE(host.local_datagrams.empty());
}

TEST_F(ClusterHooks, AKitIsAskedOnlyWhileClusteringIsOnAndItSaysItIsSetUp) {
    ClusterRecorder recorder;
    const auto ask = [&] {
        Datagram d;
        VpnPacket* p = packet(d);
        const auto forwarded = ClusterForwardTunnel(p, 2);
        if (!forwarded)
            SysPacketFree(p);
        ClusterInterfaceChanged(lan, InterfaceChange::MediaDisconnect);
        return std::tuple{ClusterNodeCount(),
                          ClusterPortAdjust(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1000, 80, 6),
                          ClusterRateRead(ip4(192, 0, 2, 2), ClusterRate::Receive, 5), forwarded.has_value(),
                          ClusterRecorder::changes().size()};
    };
    struct Case {
        std::uint8_t clustering;
        bool set_up;
        std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, bool, std::size_t> answers;
    };
    // The bytes sum to 11 + 12 + 235 + 80 + 6 = 344, so the connection hashes to node 344 mod 3
    // = 2: this node, 1, is 2 ports away.
    const Case cases[] = {
        {0, true, {1, 0, 5, false, 0}},
        {1, false, {1, 0, 5, false, 0}},
        {1, true, {3, 2, 88, true, 1}},
    };
    for (const auto& c : cases) {
        ClusterRecorder::kit() = {
            .active = c.set_up, .nodes = 3, .node = 1, .transmit_rate = 77, .receive_rate = 88};
        ClusterRecorder::changes().clear();
        g_callout.clustering = c.clustering;
        EXPECT_EQ(ask(), c.answers) << int{c.clustering} << c.set_up;
    }
    EXPECT_EQ(ClusterRecorder::forwarded().size(), 1u);
    EXPECT_EQ(ClusterRecorder::forwarded()[0].node, 2u);
    g_callout.clustering = 0;
}

TEST_F(ClusterHooks, AnInterfacesRatesAreTheKitsFiguresForItsAddressOnAClusterNode) {
    ClusterRecorder cluster(true);
    ClusterRecorder::kit().transmit_rate = 700;
    ClusterRecorder::kit().receive_rate = 800;
    IfNodesRefresh();
    EXPECT_EQ(rate("Interface/192.0.2.2/Transmit rate"), 0u);  // stored, off a cluster
    g_callout.clustering = 1;
    EXPECT_EQ(rate("Interface/192.0.2.2/Transmit rate"), 700u);
    EXPECT_EQ(rate("Interface/192.0.2.2/Receive rate"), 800u);
    g_callout.clustering = 0;
}

}  // namespace
}  // namespace korvell::engine::iptest
