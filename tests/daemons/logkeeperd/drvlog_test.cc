#include "daemons/logkeeperd/drvlog.h"

#include <gtest/gtest.h>

#include "driver_record.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {
namespace {

using test::packet_record;

struct Reports {
    std::vector<std::pair<std::uint32_t, std::vector<user::qovl_param>>> seen;
    DriverLogReport reporter() {
        return [this](std::uint32_t msgid, user::ParamList params) {
            seen.push_back({msgid, {params.begin(), params.end()}});
        };
    }
    int count(std::uint32_t msgid) const {
        return static_cast<int>(
            std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.first == msgid; }));
    }
};

constexpr std::uint32_t kNoteRecord = msg::event::PacketBadIpHeader;  // class 2

TEST(RateLimit, TwoHundredNotesASecondPassAndTheDroppedAreCountedInTheNext) {
    Reports reports;
    RateLimiter limiter(default_rate_limits(), reports.reporter());
    int passed = 0;
    for (int i = 0; i < 250; ++i)
        passed += limiter.pass(kNoteRecord, 1000) ? 1 : 0;
    EXPECT_EQ(passed, 200);
    ASSERT_EQ(reports.count(msg::event::RateLimitNote), 1);
    EXPECT_EQ(reports.seen[0].second[1].value, msg::res::UnitSecond.value);
    EXPECT_TRUE(limiter.pass(kNoteRecord, 1001));
    ASSERT_EQ(reports.count(msg::event::RateDroppedNote), 1);
    EXPECT_EQ(reports.seen.back().second[0].value, 50u);
}

TEST(RateLimit, APerMinuteLimitOfZeroUnderAPositivePerSecondLimitDropsTheClass) {
    Reports reports;
    auto limits = default_rate_limits();
    limits[2] = {5, 0, 0};
    RateLimiter limiter(limits, reports.reporter());
    EXPECT_FALSE(limiter.pass(msg::event::PacketPortscan, 1000));
    // Classes without a per-second limit are not limited.
    EXPECT_TRUE(limiter.pass(msg::event::IdsNotResponding, 1000));
}

class FrontHalf : public ::testing::Test {
  protected:
    FrontHalf()
        : records(FormatSettings{}, capture.sender(), [] { return TimePoint{}; }),
          formatter(records, default_rate_limits(), reports.reporter(), [] { return TimePoint{}; }) {}
    test::Capture capture;
    Reports reports;
    RecordFormatter records;
    DriverRecordFormatter formatter;
};

TEST_F(FrontHalf, ASequenceJumpReportsTheLostRecordsButTheFirstNever) {
    formatter.format(packet_record(12, {}, 10));
    EXPECT_EQ(reports.count(msg::event::DriverRecordsLost), 0);
    formatter.format(packet_record(12, {}, 15));
    ASSERT_EQ(reports.count(msg::event::DriverRecordsLost), 1);
    EXPECT_EQ(reports.seen.back().second[0].value, 4u);
    EXPECT_EQ(capture.sent.size(), 2u);
}

TEST_F(FrontHalf, ADroppedTypeFortyEightStillCountsItsNumber) {
    formatter.drop_type_48 = true;
    formatter.format(packet_record(12, {}, 1));
    formatter.format(packet_record(48, {}, 2));
    formatter.format(packet_record(12, {}, 3));
    EXPECT_EQ(reports.count(msg::event::DriverRecordsLost), 0);
    EXPECT_EQ(capture.sent.size(), 2u);
}

TEST(SplitRecords, ARecordRunningPastTheReadEndsTheWalk) {
    Reports reports;
    auto bytes = packet_record(12, {1, 2, 3, 4}, 1);
    const auto second = packet_record(12, {5, 6}, 2);
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.resize(bytes.size() - 1);
    int walked = 0;
    EXPECT_EQ(split_records(
                  bytes, [&](wire::Bytes) { ++walked; }, reports.reporter()),
              1u);
    EXPECT_EQ(walked, 1);
    ASSERT_EQ(reports.count(msg::event::DriverRecordMalformed), 1);
    const auto& params = reports.seen.back().second;
    EXPECT_EQ(params[4].value, 70u);  // the computed length
    EXPECT_EQ(params[5].value, 69u);  // the bytes left
}

TEST(BlockDescriptor, OnlyARightMarkerAndABlockInsideTheArea) {
    std::vector<std::uint8_t> area(8192, 0);
    const auto descriptor = [](std::uint32_t marker, std::uint32_t offset, std::uint32_t bytes) {
        std::vector<std::uint8_t> out(12);
        test::le32_at(out, 0, marker);
        test::le32_at(out, 4, offset);
        test::le32_at(out, 8, bytes);
        return out;
    };
    EXPECT_EQ(descriptor_block(descriptor(kLogBlockMarker, 100, 200), area)->size(), 200u);
    EXPECT_FALSE(descriptor_block(descriptor(0x12345678, 100, 200), area));
    EXPECT_FALSE(descriptor_block(descriptor(kLogBlockMarker, 8000, 200), area));
    EXPECT_FALSE(descriptor_block(descriptor(kLogBlockMarker, 0xFFFFFF00, 0x200), area));
}

}  // namespace
}  // namespace korvell::logkeeper
