#include "driver/common/spoofdb.h"

#include "driver/common/vpnlog.h"

#include "ippath_fixture.h"

namespace korvell::engine::iptest {
namespace {

class SourceTables : public EngineTest {
  protected:
    Interface wan;  // 203.0.113.2/24

    void SetUp() override {
        EngineTest::SetUp();
        std::strcpy(wan.name.data(), "eth1");
        const IfAddressPair address{ip4(203, 0, 113, 2), 0xFFFFFF00};
        IfSetAddresses(wan, std::span(&address, 1));
    }
    void TearDown() override {
        IfRelease(wan);
        EngineTest::TearDown();
    }
    static SpoofAddRecord entry(std::uint32_t adapter, std::uint32_t network, std::uint32_t mask) {
        return {adapter, network, mask};
    }
    // Whether SpoofCheck lets a packet from `source` arriving on `on` pass.
    bool passes(std::uint32_t source, Interface& on) {
        Datagram datagram;
        datagram.source = source;
        datagram.payload = udp_datagram(1000, 53);
        VpnPacket* p = packet(datagram, &on);
        if (SpoofCheck(p) == Verdict::Taken)
            return false;
        SysPacketFree(p);
        return true;
    }
};

TEST_F(SourceTables, SpoofedSourcesAreDroppedAndTheMostSpecificNetworkDecides) {
    ASSERT_EQ(SpoofAdd(entry(ip4(192, 0, 2, 2), ip4(10, 0, 0, 0), 0xFF000000)), SpoofResult::Done);
    ASSERT_EQ(SpoofAdd(entry(ip4(203, 0, 113, 2), ip4(10, 1, 0, 0), 0xFFFF0000)), SpoofResult::Done);
    struct Case {
        std::uint32_t source;
        Interface* on;
        bool passes;
    } cases[] = {
        {ip4(10, 1, 2, 3), &wan, true},  {ip4(10, 1, 2, 3), &lan, false},  {ip4(10, 2, 0, 1), &lan, true},
        {ip4(10, 2, 0, 1), &wan, false}, {ip4(172, 16, 0, 1), &wan, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passes(c.source, *c.on), c.passes) << std::hex << c.source;
    const auto before = VpnLogReasonCount(DropReason::PossibleSpoof);
    passes(ip4(10, 1, 2, 3), lan);
    EXPECT_EQ(VpnLogReasonCount(DropReason::PossibleSpoof), before + 1);

    std::array<char, 512> text{};
    SpoofDump(text);
    EXPECT_NE(
        std::string(text.data()).find("Net 0a010000@ffff0000 is allowed on following adapters:\n  cb007102"),
        std::string::npos);
    SpoofFlush();
    EXPECT_TRUE(passes(ip4(10, 1, 2, 3), lan));
}

TEST_F(SourceTables, AnAdapterThatGoesLeavesTheListAndItsNetworkCountsAsSpoofed) {
    ASSERT_EQ(SpoofAdd(entry(ip4(203, 0, 113, 2), ip4(10, 1, 0, 0), 0xFFFF0000)), SpoofResult::Done);
    ASSERT_EQ(SpoofAdd(entry(ip4(192, 0, 2, 2), ip4(10, 1, 0, 0), 0xFFFF0000)), SpoofResult::Done);
    IfRelease(wan);
    std::array<char, 512> text{};
    SpoofDump(text);
    EXPECT_EQ(std::string(text.data()),
              "\nNet 0a010000@ffff0000 is allowed on following adapters:\n  c0000202");
    EXPECT_TRUE(passes(ip4(10, 1, 2, 3), lan));
    IfRelease(lan);
    EXPECT_FALSE(passes(ip4(10, 1, 2, 3), lan));
}

TEST_F(SourceTables, ASpoofEntryNeedsALocalAdapter) {
    EXPECT_EQ(SpoofAdd(entry(ip4(192, 0, 2, 99), ip4(10, 0, 0, 0), 0xFF000000)), SpoofResult::NoAdapter);
}

TEST_F(SourceTables, BlockedHostsAreCountedDroppedAndReturnTheirCounts) {
    const std::uint32_t blocked = ip4(198, 51, 100, 7);
    ASSERT_EQ(BlockHostAdd({blocked, 5, 500}), BlockHostResult::Done);
    ASSERT_EQ(BlockHostAdd({blocked, 1, 100}), BlockHostResult::Done);  // replaces the counts
    Datagram datagram;
    datagram.source = blocked;
    datagram.payload = udp_datagram(1000, 53);
    const auto length = static_cast<std::uint64_t>(datagram.bytes().size());
    EXPECT_EQ(BlockHostCheck(packet(datagram)), Verdict::Taken);
    datagram.source = ip4(198, 51, 100, 8);
    VpnPacket* other = packet(datagram);
    EXPECT_EQ(BlockHostCheck(other), Verdict::Pass);
    SysPacketFree(other);

    BlockHostRecord record{blocked, 0, 0};
    ASSERT_EQ(BlockHostQuery(record), BlockHostResult::Done);
    EXPECT_EQ(record.packets, 2u);
    ASSERT_EQ(BlockHostRemove(record), BlockHostResult::Done);
    EXPECT_EQ(record.bytes, 100 + length);
    EXPECT_EQ(BlockHostRemove(record), BlockHostResult::Refused);
    EXPECT_EQ(BlockHostQuery(record), BlockHostResult::Refused);
}

}  // namespace
}  // namespace korvell::engine::iptest
