#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace korvell::engine::test {
namespace {

using TimerTest = EngineTest;

TEST_F(TimerTest, TheEngineSecondDividesTheFull64BitTime) {
    // 13e12 ms is far beyond 32 bits; the low 32 bits alone would give another second.
    EXPECT_EQ(VpnClockNow(), static_cast<std::uint32_t>(host.time_ms / 1000));
    EXPECT_NE(VpnClockNow(), static_cast<std::uint32_t>(host.time_ms) / 1000);
}

TEST_F(TimerTest, TheTickCountsSecondsAndResynchronisesEvery64) {
    // Bring the clock to one below a multiple of 64: the next tick reaches it, the one after
    // resynchronises.
    while ((VpnClockNow() & 63) != 63)
        Tick(1);
    VpnRequestTake(VpnRequests().periodic_purge);
    const auto start = VpnClockNow();
    host.time_ms += 10'000;  // the system time moves on by more than the ticks say
    host.FireTimers();
    EXPECT_EQ(VpnClockNow(), start + 1);
    EXPECT_FALSE(VpnRequestTake(VpnRequests().periodic_purge));
    host.FireTimers();
    EXPECT_EQ(VpnClockNow(), static_cast<std::uint32_t>(host.time_ms / 1000));
    EXPECT_TRUE(VpnRequestTake(VpnRequests().periodic_purge));
    EXPECT_FALSE(VpnRequestTake(VpnRequests().periodic_purge));
    EXPECT_TRUE(VpnRequestTake(VpnRequests().deferred_work));
}

TEST_F(TimerTest, AnAgeAcrossAStepBackOfTheClockIsZero) {
    const auto now = VpnClockNow();
    EXPECT_EQ(VpnClockAge(now - 5), 5u);
    EXPECT_EQ(VpnClockAge(now + 30), 0u);
}

TEST_F(TimerTest, AOneShotTimerRunsOnceInAWorkerAndFreesItself) {
    static int runs;
    static int step = 2;
    runs = 0;
    const auto items = VpnMemPoolStats(PoolType::Generic).items.get();
    ASSERT_TRUE(VpnTimerOnce([](void* argument) { runs += *static_cast<int*>(argument); }, &step, 250));
    EXPECT_EQ(VpnMemPoolStats(PoolType::Generic).items.get(), items + 1);
    bool found = false;
    for (auto& [timer, delay] : host.armed)
        found = found || delay == std::chrono::milliseconds(250);
    EXPECT_TRUE(found);
    host.FireTimers();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(VpnMemPoolStats(PoolType::Generic).items.get(), items);
    host.FireTimers();
    EXPECT_EQ(runs, 2);
}

TEST_F(TimerTest, AOneShotTimerWithoutMemoryIsNotStarted) {
    host.refuse_memory = true;
    const auto armed = host.armed.size();
    EXPECT_FALSE(VpnTimerOnce([](void*) {}, nullptr, 10));
    EXPECT_EQ(host.armed.size(), armed);
    host.refuse_memory = false;
}

TEST_F(TimerTest, DisablingTwicePurgesTheFastPathOnce) {
    static int purges;
    purges = 0;
    SysSetPurgeStep(PurgeStep::FastPath, [] { ++purges; });
    EXPECT_EQ(g_global.firewall_up.get(), 0);
    EXPECT_EQ(VpnEnableRequest(), NtStatus::Success);
    EXPECT_EQ(g_global.firewall_up.get(), 1);
    VpnDisableRequest();
    VpnDisableRequest();
    EXPECT_EQ(purges, 1);
    SysSetPurgeStep(PurgeStep::FastPath, nullptr);
}

TEST_F(TimerTest, TheMemoryPurgeEmptiesCachesAndQueuesAndReports) {
    static int steps;
    steps = 0;
    for (auto step :
         {PurgeStep::Reassembly, PurgeStep::Forwarding, PurgeStep::CaptureQueues, PurgeStep::UserQueue})
        SysSetPurgeStep(step, [] { ++steps; });
    VpnMemFreeSmall(VpnMemAllocSmall(100, PoolType::Generic));
    DrainLog();
    SysMemoryPurge();
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(VpnMemCacheStats().items.get(), 0u);
    const auto records = DrainLog();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().type, 4660100u);
    for (auto step :
         {PurgeStep::Reassembly, PurgeStep::Forwarding, PurgeStep::CaptureQueues, PurgeStep::UserQueue})
        SysSetPurgeStep(step, nullptr);
}

}  // namespace
}  // namespace korvell::engine::test
