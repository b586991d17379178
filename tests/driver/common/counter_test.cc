#include <gtest/gtest.h>

#include "driver/common/counter.h"
#include "engine_fixture.h"
#include "messages/catalogue.h"

namespace korvell::engine::test {
namespace {

using CounterTest = EngineTest;

std::uint32_t GetInt(std::string_view path) {
    std::array<std::uint8_t, 4> value{};
    StatsRequest request{path, value};
    EXPECT_EQ(VpnStatsGetValues(request), StatsResult::Ok) << path;
    EXPECT_EQ(request.bytes_used, 4u) << path;
    return wire::ByteReader(value).le_u32().value_or(0);
}

TEST_F(CounterTest, ASiteIsPublishedUnderItsFileAndLineOnItsFirstHit) {
    static CounterSite site{"example.cc", 4242};
    site.hit();
    site.hit();
    EXPECT_EQ(site.value(), 2u);
    EXPECT_EQ(std::string_view(site.slot().key.data()), "CTR#common/example.cc/4242");
    Housekeep();
    EXPECT_EQ(GetInt("Counter/common/example.cc/4242"), 2u);
    site.hit();
    EXPECT_EQ(GetInt("counter/COMMON/example.cc/4242"), 3u);
}

TEST_F(CounterTest, KeysWithWindowsPathsAndWithoutLinesFindTheirNodes) {
    auto& slot = VpnCounterRegister("CTR#..\\..\\driver\\common\\vpnmem.c/77");
    slot.count = 5;
    auto& unnumbered = VpnCounterRegister("CTR#common/odd.cc");
    unnumbered.count = 6;
    Housekeep();
    EXPECT_EQ(GetInt("Counter/driver/common/vpnmem.c/77"), 5u);
    EXPECT_EQ(GetInt("Counter/common/odd.cc/??"), 6u);
}

TEST_F(CounterTest, AnOverloadIsReportedAtMostOnceEvery600Seconds) {
    DrainLog();
    static CounterSite site{"queue.cc", 12};
    auto reports = [&] {
        int count = 0;
        for (const auto& record : DrainLog())
            if (record.type == msg::event::EngineQueueOverload) {
                ++count;
                const std::string_view key(reinterpret_cast<const char*>(record.bytes.data()) +
                                           kLogFixedPart);
                EXPECT_EQ(key, "common/queue.cc/12");
            }
        return count;
    };
    VpnCounterOverload(site);
    VpnCounterOverload(site);
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(site.value(), 2u);
    Tick(599);
    VpnCounterOverload(site);
    EXPECT_EQ(reports(), 0);
    Tick(1);
    VpnCounterOverload(site);
    EXPECT_EQ(reports(), 1);
}

TEST_F(CounterTest, RegistrationsPastThe999thShareSlotZero) {
    std::vector<CounterSlot*> slots;
    for (int index = 0; index < 1100; ++index)
        slots.push_back(&VpnCounterRegister("CTR#common/many.cc/" + std::to_string(index)));
    // Slots 1..999 went to the first registrations of the process, some of them in the fixture.
    auto& zero = *slots.back();
    EXPECT_EQ(&VpnCounterRegister("CTR#common/many.cc/last"), &zero);
    std::set<CounterSlot*> distinct(slots.begin(), slots.end());
    EXPECT_LE(distinct.size(), 1000u);
    EXPECT_GE(distinct.size(), 900u);
    Housekeep();  // slot 0 is never published; the others are
    EXPECT_EQ(GetInt("Counter/common/many.cc/0"), 0u);
}

}  // namespace
}  // namespace korvell::engine::test
