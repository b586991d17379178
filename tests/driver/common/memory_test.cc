#include <gtest/gtest.h>

#include <thread>

#include "driver/common/vpnmem.h"
#include "engine_fixture.h"
#include "messages/catalogue.h"

namespace korvell::engine::test {
namespace {

using MemoryTest = EngineTest;

TEST_F(MemoryTest, AllocationsCountAgainstTheBudgetAndTheirPoolType) {
    const std::uint32_t before = g_global.current_memory;
    void* block = VpnMemAlloc(100, PoolType::FilterDb);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_global.current_memory - before, 116u);  // the 16-byte header counts
    EXPECT_EQ(VpnMemPoolStats(PoolType::FilterDb).items.get(), 1u);
    EXPECT_EQ(VpnMemPoolStats(PoolType::FilterDb).bytes.get(), 116u);
    VpnMemFree(block);
    EXPECT_EQ(g_global.current_memory.get(), before);
    EXPECT_EQ(VpnMemPoolStats(PoolType::FilterDb).items.get(), 0u);
    VpnMemFree(nullptr);
}

TEST_F(MemoryTest, AnExhaustedBudgetRefusesEveryAllocationAndSchedulesAPurge) {
    void* held = VpnMemAlloc(40000, PoolType::Generic);
    g_global.max_memory = g_global.current_memory - 1;
    const std::uint32_t failures = g_global.bad_memory_count;
    EXPECT_EQ(VpnMemAlloc(8, PoolType::Generic), nullptr);
    EXPECT_EQ(VpnMemAllocSmall(8, PoolType::Generic), nullptr);
    EXPECT_EQ(VpnMemAllocLarge(5000, PoolType::BigPaged), nullptr);
    EXPECT_EQ(g_global.bad_memory_count - failures, 3u);
    EXPECT_EQ(host.purges_scheduled, 3);
    g_global.max_memory = 0x2000000;
    VpnMemFree(held);
}

TEST_F(MemoryTest, ClimbingPastThreeQuartersOfTheBudgetWarnsOncePerClimb) {
    DrainLog();
    void* held = VpnMemAlloc(40000, PoolType::Generic);
    g_global.max_memory = g_global.current_memory * 4 / 3 - 16;  // use is just above 3/4
    auto warnings = [&] {
        int count = 0;
        for (const auto& record : DrainLog())
            count += record.type == msg::event::EngineMemoryHigh ? 1 : 0;
        return count;
    };
    VpnMemFree(VpnMemAlloc(8, PoolType::Generic));
    VpnMemFree(VpnMemAlloc(8, PoolType::Generic));
    EXPECT_EQ(warnings(), 1);
    // Falling to half clears the warning; the next climb warns again.
    VpnMemFree(held);
    VpnMemFree(VpnMemAlloc(8, PoolType::Generic));
    held = VpnMemAlloc(40000, PoolType::Generic);
    VpnMemFree(VpnMemAlloc(8, PoolType::Generic));
    EXPECT_EQ(warnings(), 1);
    g_global.max_memory = 0x2000000;
    VpnMemFree(held);
}

TEST_F(MemoryTest, ASmallBlockIsReusedFromTheCacheAndADoubleFreeIsCountedOnly) {
    void* first = VpnMemAllocSmall(40, PoolType::SpoofDb);
    ASSERT_NE(first, nullptr);
    const std::uint32_t memory = g_global.current_memory;
    VpnMemFreeSmall(first);
    EXPECT_EQ(g_global.current_memory.get(), memory);  // cached, not returned
    EXPECT_EQ(VpnMemCacheStats().items.get(), 1u);
    EXPECT_EQ(VpnMemPoolStats(PoolType::SpoofDb).items.get(), 0u);

    const std::uint32_t errors = g_global.internal_error_count;
    VpnMemFreeSmall(first);
    EXPECT_EQ(g_global.internal_error_count - errors, 1u);
    EXPECT_EQ(VpnMemCacheStats().items.get(), 1u);

    void* again = VpnMemAllocSmall(64, PoolType::BlockHost);  // the same 64-byte class
    EXPECT_EQ(again, first);
    EXPECT_EQ(VpnMemCacheStats().items.get(), 0u);
    EXPECT_EQ(VpnMemPoolStats(PoolType::BlockHost).items.get(), 1u);
    VpnMemFreeSmall(again);
    VpnMemPurge();
    EXPECT_EQ(VpnMemCacheStats().items.get(), 0u);
    EXPECT_LT(g_global.current_memory.get(), memory);
}

TEST_F(MemoryTest, LargeBuffersComeBackFromTheListOfTheirKind) {
    void* zlib = VpnMemAllocLarge(60000, PoolType::BigPaged);
    ASSERT_NE(zlib, nullptr);
    EXPECT_EQ(VpnMemPoolStats(PoolType::BigPaged).bytes.get(), kLargeBufferBlock);
    VpnMemFreeSmall(zlib);
    EXPECT_EQ(VpnMemPoolStats(PoolType::BigFreePaged).items.get(), 1u);
    const std::uint32_t errors = g_global.internal_error_count;
    VpnMemFreeSmall(zlib);
    EXPECT_EQ(g_global.internal_error_count - errors, 1u);

    void* other = VpnMemAllocLarge(4000, PoolType::BigNonpaged);
    EXPECT_NE(other, zlib);  // the common list was empty
    const auto work_items = VpnMemPoolStats(PoolType::SmallWorkItem).items.get();
    void* small = VpnMemAllocLarge(3000, PoolType::BigPaged);  // served as a small work item
    EXPECT_EQ(VpnMemPoolStats(PoolType::SmallWorkItem).items.get(), work_items + 1);
    VpnMemFreeSmall(small);
    EXPECT_EQ(VpnMemAllocLarge(kLargeBufferUsable, PoolType::BigPaged), nullptr);
    EXPECT_EQ(VpnMemAllocLarge(60000, PoolType::BigPaged), zlib);
    VpnMemFreeSmall(zlib);
    VpnMemFreeSmall(other);
}

TEST_F(MemoryTest, ThreadsSharingTheCacheLoseNoBlockAndNoCount) {
    const std::uint32_t memory = g_global.current_memory;
    const std::uint32_t generic = VpnMemPoolStats(PoolType::Generic).items;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::array<void*, 16> held{};
            for (int round = 0; round < 5000; ++round) {
                auto& slot = held[static_cast<std::size_t>(round) % held.size()];
                VpnMemFreeSmall(slot);
                slot =
                    VpnMemAllocSmall(static_cast<std::size_t>(32 + (round * 7 + t) % 200), PoolType::Generic);
            }
            for (auto* block : held)
                VpnMemFreeSmall(block);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(VpnMemPoolStats(PoolType::Generic).items.get(), generic);
    VpnMemPurge();
    EXPECT_EQ(VpnMemCacheStats().items.get(), 0u);
    EXPECT_EQ(VpnMemCacheStats().bytes.get(), 0u);
    EXPECT_LE(g_global.current_memory.get(), memory);
}

TEST_F(MemoryTest, TheMemorySectionShowsEachPoolType) {
    void* block = VpnMemAlloc(84, PoolType::RecentHosts);
    std::array<std::uint8_t, 8> values{};
    StatsRequest request{"memory/recent hosts", values};
    ASSERT_EQ(VpnStatsGetValues(request), StatsResult::Ok);
    ASSERT_EQ(request.bytes_used, 8u);
    wire::ByteReader reader(values);
    EXPECT_EQ(reader.le_u32(), 1u);    // items
    EXPECT_EQ(reader.le_u32(), 100u);  // bytes
    VpnMemFree(block);
}

}  // namespace
}  // namespace korvell::engine::test
