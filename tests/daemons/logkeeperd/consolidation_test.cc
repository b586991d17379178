#include "daemons/logkeeperd/consolidation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fixture.h"

namespace korvell::logkeeper {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::get32;
using test::message;

constexpr std::uint32_t kWarning = 4630100;
constexpr std::uint32_t kStatistics = 4610487;

class FolderTest : public ::testing::Test {
  protected:
    FolderTest()
        : folder(
              settings, [this] { return now; }, [this](Batch batch) { emitted.push_back(batch); }) {}

    // Sends the bytes as one receive; what the read passed on comes back as one batch.
    Bytes receive(const Bytes& bytes, ReadStatus expect = ReadStatus::Continue) {
        Batch passed;
        EXPECT_EQ(folder.read(state, bytes, passed), expect);
        return passed;
    }

    static std::size_t count_messages(const Bytes& run) {
        std::size_t count = 0;
        for (std::size_t at = 0; at + 4 <= run.size(); at += get32(run, at))
            ++count;
        return count;
    }

    Settings settings;
    TimePoint now = TimePoint(1700000000s);
    std::vector<Batch> emitted;
    ConnectionState state;
    MessageFolder folder;
};

TEST_F(FolderTest, ThirtyFiveRepeatsGiveTwoMessagesAndASummaryOfThirty) {
    const auto repeated = message(kWarning, {{4606082, 7}});
    std::size_t passed = 0;
    for (int i = 0; i < 35; ++i)
        passed += count_messages(receive(repeated));
    EXPECT_EQ(passed, 2u);
    ASSERT_EQ(emitted.size(), 1u);
    const auto& summary = emitted[0];
    EXPECT_EQ(get32(summary, 0), repeated.size() + 32);
    EXPECT_EQ(get32(summary, 36), 4630798u);  // the warning class's summary id
    EXPECT_EQ(get32(summary, 40), 3u);
    // First the repeated message's id as message text, then the count, then its own parameter.
    EXPECT_EQ(get32(summary, 48), 4606146u);
    EXPECT_EQ(get32(summary, 52), 4608023u);
    EXPECT_EQ(get32(summary, 56), kWarning);
    EXPECT_EQ(get32(summary, 64), 4606082u);
    EXPECT_EQ(get32(summary, 68), 4608001u);
    EXPECT_EQ(get32(summary, 72), 30u);
    EXPECT_EQ(get32(summary, 88), 7u);
    EXPECT_EQ(get32(summary, 4), 1700000000u);

    // The three repeats still counted are written when the connection ends.
    folder.flush(state);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(get32(emitted[1], 72), 3u);
}

TEST_F(FolderTest, SummaryIdFollowsTheSeverityClass) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {4610100, 4610485}, {4620100, 4620248}, {4640100, 4640756}, {4650100, 4650028},
        {4660100, 4660098}, {4670100, 4670023}, {4680001, 4610485},
    };
    for (const auto& [id, summary] : cases)
        EXPECT_EQ(get32(build_summary(message(id), 2, now), 36), summary) << id;
}

TEST_F(FolderTest, OnlyTimeStampAndRecordNumberMayDiffer) {
    auto first = message(kWarning, {{4606082, 1}}, 1000);
    auto later = message(kWarning, {{4606082, 1}}, 2000);
    later[12] = 9;  // record number
    auto other = message(kWarning, {{4606082, 2}});
    receive(first);
    receive(first);
    EXPECT_EQ(count_messages(receive(later)), 0u);
    EXPECT_EQ(count_messages(receive(other)), 1u);
}

TEST_F(FolderTest, StatisticsReportsAreWrittenEveryTime) {
    std::size_t passed = 0;
    for (int i = 0; i < 40; ++i)
        passed += count_messages(receive(message(kStatistics)));
    EXPECT_EQ(passed, 40u);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(FolderTest, AMessageSplitAcrossReadsIsReassembled) {
    const auto whole = test::concat({message(kWarning, {{1, 1}}), message(kWarning + 1)});
    EXPECT_EQ(count_messages(receive(Bytes(whole.begin(), whole.begin() + 30))), 0u);
    EXPECT_EQ(MessageFolder::room(state), kReadBufferSize - 30);
    const auto passed = receive(Bytes(whole.begin() + 30, whole.end()));
    EXPECT_EQ(passed, whole);
}

TEST_F(FolderTest, ALoneRepeatIsWrittenAsItselfOnceItsWindowEnds) {
    const auto repeated = message(kWarning);
    receive(repeated);
    receive(repeated);
    receive(repeated);  // counted
    now += 6s;
    receive(repeated);  // the window has ended: the one counted repeat goes out as it was
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(get32(emitted[0], 36), kWarning);
    EXPECT_EQ(emitted[0].size(), repeated.size());
    EXPECT_EQ(get32(emitted[0], 4), 1700000006u);
}

TEST_F(FolderTest, LongMessagesAreNeverFoldedSinceTheirCopyWouldBeCut) {
    const auto big = test::sized_message(kWarning, 800);
    std::size_t passed = 0;
    for (int i = 0; i < 5; ++i)
        passed += count_messages(receive(big));
    EXPECT_EQ(passed, 5u);
}

TEST_F(FolderTest, AFrameTheStreamCannotFollowEndsTheConnection) {
    Bytes short_frame = message(kWarning);
    short_frame[0] = 12;
    receive(short_frame, ReadStatus::TooShort);

    ConnectionState fresh;
    Bytes huge = message(kWarning);
    huge[0] = 0x20;
    huge[1] = 0x4E;  // 20000
    Batch passed;
    EXPECT_EQ(folder.read(fresh, huge, passed), ReadStatus::TooLong);
}

}  // namespace
}  // namespace korvell::logkeeper
