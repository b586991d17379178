#include <gtest/gtest.h>

#include <numeric>

#include "driver/common/vpnmem.h"
#include "engine_fixture.h"

namespace korvell::engine::test {
namespace {

using PacketTest = EngineTest;

TEST_F(PacketTest, BuffersKeepHeadroomAndComeFromTheRightPool) {
    struct Case {
        std::uint32_t length;
        std::uint32_t buffer_size;
        bool fixed;
    };
    for (const auto& c : {Case{10, 224, true}, Case{84, 224, true}, Case{85, 1632, true},
                          Case{1492, 1632, true}, Case{1493, 1633, false}, Case{65535, 65675, false}}) {
        auto* packet = SysPacketAllocate(c.length);
        ASSERT_NE(packet, nullptr) << c.length;
        EXPECT_EQ(packet->buffer_size, c.buffer_size) << c.length;
        EXPECT_EQ(packet->fixed_buffer, c.fixed) << c.length;
        EXPECT_EQ(packet->headroom(), kPacketHeadroom);
        EXPECT_GE(packet->tailroom(), kPacketTailroom);
        EXPECT_EQ(packet->checked_length, c.length);
        EXPECT_EQ(packet->ether_type, kEtherTypeIp);
        SysPacketFree(packet);
    }
    EXPECT_EQ(SysPacketAllocate(9), nullptr);
    EXPECT_EQ(SysPacketAllocate(65536), nullptr);
    std::array<std::uint8_t, 19> short_bytes{};
    EXPECT_EQ(SysPacketFromBuffer(short_bytes), nullptr);
}

TEST_F(PacketTest, FreedPacketsLeaveNoMemoryBehindOnceThePurgeRan) {
    const long live = host.live_blocks;
    for (std::uint32_t length : {40u, 1400u, 9000u})
        SysPacketFree(SysPacketAllocate(length));
    VpnMemPurge();
    EXPECT_EQ(host.live_blocks, live);
    EXPECT_EQ(VpnMemPoolStats(PoolType::VpnPacket).items.get(), 0u);
    EXPECT_EQ(VpnMemPoolStats(PoolType::TxPacket).items.get(), 0u);
    EXPECT_EQ(VpnMemPoolStats(PoolType::RxPacket).items.get(), 0u);
}

TEST_F(PacketTest, AWarmCacheServesPacketsWithoutTheSystemAllocator) {
    auto* first = SysPacketAllocate(60);
    SysPacketFree(SysPacketAllocate(1500));
    SysPacketFree(first);
    const long allocations = host.system_allocations;
    for (int round = 0; round < 100; ++round) {
        auto* small = SysPacketAllocate(60);
        auto* full = SysPacketAllocate(1500);
        SysPacketFree(full);
        SysPacketFree(small);
    }
    EXPECT_EQ(host.system_allocations, allocations);
}

TEST_F(PacketTest, StripPrependAndCopyStayWithinTheBuffer) {
    std::array<std::uint8_t, 40> bytes;
    std::iota(bytes.begin(), bytes.end(), 0);
    auto* packet = SysPacketFromBuffer(bytes);
    ASSERT_NE(packet, nullptr);

    EXPECT_TRUE(SysPacketPull(*packet, 20));
    EXPECT_EQ(packet->length, 20u);
    EXPECT_EQ(packet->data[0], 20);
    EXPECT_FALSE(SysPacketPull(*packet, 21));

    const std::array<std::uint8_t, 8> header{0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};
    EXPECT_TRUE(SysPacketPushHeader(*packet, header));
    EXPECT_EQ(packet->length, 28u);
    EXPECT_EQ(packet->data[0], 0xE0);
    EXPECT_EQ(packet->data[8], 20);
    EXPECT_FALSE(SysPacketReserveFront(*packet, packet->headroom() + 1));

    std::array<std::uint8_t, 4> out{};
    EXPECT_TRUE(SysPacketCopyOut(*packet, out, 24));
    EXPECT_EQ(out[3], 39);
    EXPECT_FALSE(SysPacketCopyOut(*packet, out, 25));
    EXPECT_FALSE(SysPacketCopyOut(*packet, out, 0xFFFFFFFE));  // no wrap of offset + n

    EXPECT_FALSE(SysPacketSetLength(*packet, packet->buffer_size));
    EXPECT_TRUE(SysPacketSetLength(*packet, 10));
    EXPECT_EQ(packet->checked_length, 10u);
    SysPacketFree(packet);
}

TEST_F(PacketTest, ACloneOwnsItsBytesAndItsLinkHeader) {
    std::array<std::uint8_t, 60> bytes{};
    bytes[0] = 0x45;
    auto* packet = SysPacketFromBuffer(bytes);
    const std::array<std::uint8_t, 14> link{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
    ASSERT_TRUE(SysPacketSaveLinkHeader(*packet, link));
    std::array<std::uint8_t, 63> too_long{};
    EXPECT_FALSE(SysPacketSaveLinkHeader(*packet, too_long));
    packet->compression_tried = true;

    auto* copy = SysPacketClone(*packet);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, packet->data);
    EXPECT_EQ(copy->headroom(), packet->headroom());
    EXPECT_TRUE(copy->compression_tried);
    copy->data[0] = 0x46;
    EXPECT_EQ(packet->data[0], 0x45);
    EXPECT_EQ(copy->link_header, copy->link_header_bytes.data());
    EXPECT_EQ(copy->saved_link_header()[12], 0x08);
    SysPacketFree(packet);
    SysPacketFree(copy);
}

TEST_F(PacketTest, APacketListDrainsInOrderAndFreesWhatItStillHolds) {
    PacketList list;
    std::array<VpnPacket*, 3> packets{};
    for (auto& packet : packets) {
        packet = SysPacketAllocate(20);
        list.push_back(packet);
    }
    PacketList batch;
    batch.splice(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.pop_front(), packets[0]);
    SysPacketFree(packets[0]);
    auto* second = batch.pop_front();
    ASSERT_NE(second, nullptr);
    list.push_front(second);
    EXPECT_EQ(list.front(), packets[1]);
    // Both lists free the rest when they go.
}

}  // namespace
}  // namespace korvell::engine::test
