#include "driver/common/cluster.h"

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
    EXPECT_EQ(ClusterRateRead(ip4(192, 0, 2, 2), 1234), 1234u);
    EXPECT_EQ(ClusterSetRequest(std::vector<std::uint8_t>(32)), NtStatus::Unsuccessful);
    struct Case {
        std::uint32_t command;
        NtStatus status;
    };
    const Case cases[] = {
        {vpn::kClusterCommandMark | 1, NtStatus::Unsuccessful},  // nothing to hand the kit
        {vpn::kClusterCommandMark | 2, NtStatus::Unsuccessful},  // no claim without a cluster
        {vpn::kClusterCommandMark | 3, NtStatus::Success},       // nothing held, nothing to release
        {vpn::kClusterCommandMark | 4, NtStatus::NotImplemented}, {0x00020002, NtStatus::NotImplemented},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClusterCommandRequest(c.command, {}), c.status) << std::hex << c.command;
}

}  // namespace
}  // namespace korvell::engine::iptest
