#include "daemons/logkeeperd/log_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixture.h"

namespace korvell::logkeeper {
namespace {

using test::Bytes;
using test::get32;
using test::message;

constexpr std::uint32_t kHost = 0x0100007F;

struct Entry {
    std::uint32_t first, count, offset;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> index_of(const Bytes& bytes, std::size_t from = 0) {
    std::vector<Entry> entries;
    for (std::size_t at = from; at + 12 <= bytes.size(); at += 12)
        entries.push_back({get32(bytes, at), get32(bytes, at + 4), get32(bytes, at + 8)});
    return entries;
}

class LogFilesTest : public ::testing::Test {
  protected:
    LogFilesTest()
        : files(LogPaths::beside(dir / "logfile"),
                [this](std::uint32_t id, std::span<const user::qovl_param>) { events.push_back(id); }) {}

    WriteResult write(int messages, std::uint32_t id = 4610100) {
        Bytes batch;
        for (int i = 0; i < messages; ++i)
            batch = test::concat({batch, message(id + static_cast<std::uint32_t>(i))});
        return files.write_batch(batch, kHost);
    }

    std::vector<Entry> index() { return index_of(test::read_file(files.paths().index)); }

    test::ScratchDir dir;
    std::vector<std::uint32_t> events;
    LogFiles files;
};

TEST_F(LogFilesTest, TheFirstBatchCreatesTheFileNumbersFromZeroAndIndexesItself) {
    ASSERT_EQ(write(5).status, WriteStatus::Written);
    const auto log = test::read_file(files.paths().log);
    ASSERT_EQ(log.size(), 24u + 5 * 44);
    EXPECT_EQ(Bytes(log.begin(), log.begin() + 24),
              (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(get32(log, 24 + 44 * i + 12), i);
        EXPECT_EQ(get32(log, 24 + 44 * i + 24), kHost);
    }
    EXPECT_EQ(index(), (std::vector<Entry>{{1, 5, 24}}));
}

TEST_F(LogFilesTest, AnEntryFollowsOnceAHundredRecordsAreUnindexed) {
    write(1);
    for (int i = 0; i < 99; ++i)
        write(1);
    EXPECT_EQ(index().size(), 1u);
    write(1);  // the hundredth since the first entry
    EXPECT_EQ(index(), (std::vector<Entry>{{1, 1, 24}, {2, 100, 24 + 44}}));
    write(150);  // a batch may bring an entry of more than a hundred
    EXPECT_EQ(index().back(), (Entry{102, 150, 24 + 101 * 44}));
}

TEST_F(LogFilesTest, OnlyWholeMessagesAreWrittenAndNumbered) {
    Bytes batch = test::concat({message(4610001), message(4610002)});
    batch.resize(batch.size() - 4);  // the second runs past the batch
    const auto result = files.write_batch(batch, kHost);
    EXPECT_EQ(result.bytes, 44u);
    EXPECT_EQ(files.counters().next_record, 1u);
    EXPECT_EQ(test::read_file(files.paths().log).size(), 24u + 44);
}

TEST_F(LogFilesTest, ALostBatchUsesUpNoRecordNumbers) {
    LogFiles nowhere(LogPaths::beside(dir / "missing" / "logfile"),
                     [this](std::uint32_t id, std::span<const user::qovl_param>) { events.push_back(id); });
    Bytes batch = message(4610001);
    EXPECT_EQ(nowhere.write_batch(batch, kHost).status, WriteStatus::Lost);
    EXPECT_EQ(nowhere.counters(), WriterCounters{});
    EXPECT_EQ(events, std::vector<std::uint32_t>{4630456});
    std::filesystem::create_directory(dir / "missing");
    ASSERT_EQ(nowhere.write_batch(batch, kHost).status, WriteStatus::Written);
    EXPECT_EQ(get32(test::read_file(nowhere.paths().log), 24 + 12), 0u);
}

TEST_F(LogFilesTest, AFullDiskMakesRoomAndTriesAgainUntilItsActionGivesUp) {
    int calls = 0;
    int deletable = 1;  // old logs the action can still delete
    files.set_disk_full_action([&] {
        ++calls;
        return deletable-- > 0 ? 0 : 1;
    });
    // The log on a device that is always full, until making room lets it be written anew.
    std::filesystem::create_symlink("/dev/full", files.paths().log);
    ASSERT_EQ(write(3).status, WriteStatus::Written);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(get32(test::read_file(files.paths().log), 24 + 44 + 44 + 12), 2u);

    // With nothing left to delete the action has done what the disk-full setting asks: the
    // batch is lost and reported.
    std::filesystem::remove(files.paths().log);
    std::filesystem::create_symlink("/dev/full", files.paths().log);
    EXPECT_EQ(write(1).status, WriteStatus::Lost);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(events, std::vector<std::uint32_t>{4640758});

    // Other failures are no full disk.
    LogFiles nowhere(LogPaths::beside(dir / "missing" / "logfile"), [](auto, auto) {});
    nowhere.set_disk_full_action([&] { return ++calls, 0; });
    Bytes batch = message(4610001);
    EXPECT_EQ(nowhere.write_batch(batch, kHost).status, WriteStatus::Lost);
    EXPECT_EQ(calls, 2);
}

TEST_F(LogFilesTest, ARecreatedLogStartsItsNumbersAndIndexAfresh) {
    write(120);
    std::filesystem::remove(files.paths().log);
    write(3);
    const auto log = test::read_file(files.paths().log);
    EXPECT_EQ(get32(log, 24 + 12), 0u);
    EXPECT_EQ(index(), (std::vector<Entry>{{1, 3, 24}}));
}

TEST_F(LogFilesTest, ABatchThatWouldPassThirtyTwoBitOffsetsIsRefused) {
    write(1);
    std::filesystem::resize_file(files.paths().log, 0xFFFFFFF0u);  // sparse
    const auto before = files.counters();
    EXPECT_EQ(write(1).status, WriteStatus::NoRoom);
    EXPECT_EQ(files.counters(), before);
    EXPECT_EQ(std::filesystem::file_size(files.paths().log), 0xFFFFFFF0u);
}

TEST_F(LogFilesTest, ARolledFileCarriesItsIndexAndSaysSo) {
    write(150);
    const auto rolled = dir / "logfile.20030818";
    std::filesystem::rename(files.paths().log, rolled);
    ASSERT_TRUE(files.finish_rolled(rolled));
    EXPECT_FALSE(std::filesystem::exists(files.paths().index));
    const auto log = test::read_file(rolled);
    const std::uint32_t records_end = 24 + 150 * 44;
    EXPECT_EQ(get32(log, 12), 1u);
    EXPECT_EQ(get32(log, 16), records_end);
    EXPECT_EQ(get32(log, 20), 12u);
    EXPECT_EQ(index_of(log, records_end), (std::vector<Entry>{{1, 150, 24}}));
}

// A second writer over the same files, as after a restart.
LogFiles restarted(const LogFiles& files) {
    return LogFiles(files.paths(), [](std::uint32_t, std::span<const user::qovl_param>) {});
}

TEST_F(LogFilesTest, AfterARestartNumberingAndTheIndexGoOnWhereTheFileEnds) {
    write(5);
    for (int i = 0; i < 99; ++i)
        write(1);  // an uneven second block: {6, 100, ...}
    write(7);
    const auto before = files.counters();
    const auto index_before = test::read_file(files.paths().index);

    auto again = restarted(files);
    EXPECT_EQ(again.recover(), RecoverStatus::Recovered);
    EXPECT_EQ(again.counters(), before);
    EXPECT_EQ(test::read_file(again.paths().index), index_before);
    Bytes batch = message(4610001);
    again.write_batch(batch, kHost);
    EXPECT_EQ(get32(test::read_file(again.paths().log), 24 + 111 * 44 + 12), 111u);
}

TEST_F(LogFilesTest, AnIndexThatDoesNotDescribeTheRecordsIsWrittenAnew) {
    write(120);
    const std::vector<Entry> rebuilt{{1, 100, 24}, {101, 20, 24 + 100 * 44}};
    const Bytes stale[] = {
        {},                                             // lost
        {1, 0, 0, 0, 120, 0, 0, 0, 28, 0, 0, 0},        // points between records
        {1, 0, 0, 0, 200, 0, 0, 0, 24, 0, 0, 0},        // covers records that are not there
        {1, 0, 0, 0, 120, 0, 0, 0, 24, 0, 0, 0, 9, 9},  // torn
    };
    for (const auto& index_bytes : stale) {
        test::write_file(files.paths().index, index_bytes);
        auto again = restarted(files);
        EXPECT_EQ(again.recover(), RecoverStatus::Recovered);
        EXPECT_EQ(index(), rebuilt);
        EXPECT_EQ(again.counters().next_record, 120u);
        EXPECT_EQ(again.counters().unindexed, 0u);
    }
}

TEST_F(LogFilesTest, AnIncompleteLastRecordIsCutAndADamagedFileLeftAlone) {
    write(3);
    auto log = test::read_file(files.paths().log);
    Bytes torn = test::concat({log, Bytes{100, 0, 0, 0, 1, 2, 3}});
    test::write_file(files.paths().log, torn);
    auto again = restarted(files);
    EXPECT_EQ(again.recover(), RecoverStatus::TornTail);
    EXPECT_EQ(test::read_file(files.paths().log), log);
    EXPECT_EQ(again.counters().next_record, 3u);

    Bytes bad_length = log;
    bad_length.at(24 + 44) = 8;  // the second record's length is below a header
    Bytes bad_header = log;
    bad_header.at(8) = 99;
    for (const auto& damaged : {bad_length, bad_header}) {
        test::write_file(files.paths().log, damaged);
        EXPECT_EQ(restarted(files).recover(), RecoverStatus::Damaged);
        EXPECT_EQ(test::read_file(files.paths().log), damaged);
    }
}

}  // namespace
}  // namespace korvell::logkeeper
