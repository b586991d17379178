#include "daemons/logkeeperd/rollover.h"

#include "lib/libuser/logreader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fixture.h"

namespace korvell::logkeeper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::get32;
using test::read_file;

constexpr std::uint32_t kHost = 0x0100007F;
// 2003-08-18 12:00:00 UTC.
const TimePoint kNoon = TimePoint(1061208000s);

// Local time of a fixed zone, so that dates and offsets do not follow the machine's.
LocalTime zone(long offset_seconds, bool daylight = false) {
    return [=](TimePoint at) {
        const std::time_t shifted = std::chrono::system_clock::to_time_t(at) + offset_seconds;
        std::tm local{};
        gmtime_r(&shifted, &local);
        local.tm_gmtoff = offset_seconds;
        local.tm_isdst = daylight ? 1 : 0;
        return local;
    };
}

std::tm date(int year, int month, int day) {
    std::tm at{};
    at.tm_year = year - 1900;
    at.tm_mon = month - 1;
    at.tm_mday = day;
    return at;
}

// The message ids of a run of records.
std::vector<std::uint32_t> ids_of(const Bytes& bytes, std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> ids;
    for (std::size_t at = from; at + 44 <= to; at += get32(bytes, at))
        ids.push_back(get32(bytes, at + 36));
    return ids;
}

// The record numbers of a log file.
std::vector<std::uint32_t> numbers_of(const Bytes& log) {
    std::vector<std::uint32_t> numbers;
    for (std::size_t at = 24; at + 44 <= log.size(); at += get32(log, at))
        numbers.push_back(get32(log, at + 12));
    return numbers;
}

class RolloverTest : public ::testing::Test {
  protected:
    RolloverTest()
        : files(LogPaths::beside(dir / "logfile"), sink()),
          text(files.paths().text, render, sink()),
          rollover(settings, files, text, RolloverShared{lock, requested},
                   Rollover::Sources{[this] { return now; }, zone(-5 * 3600), [] { return kHost; }, 77},
                   sink()) {}

    Report sink() {
        return [this](std::uint32_t id, std::span<const user::qovl_param>) { events.push_back(id); };
    }

    // One line a message: its id.
    static std::optional<std::string> render(wire::Bytes messages) {
        std::string out;
        for (std::size_t at = 0; at + 44 <= messages.size();) {
            const auto view = user::MessageView::parse(messages.subspan(at));
            if (!view)
                break;
            out += std::to_string(view->message_id()) + "\r\n";
            at += view->bytes().size();
        }
        return out;
    }

    void write(int count) {
        Bytes batch;
        for (int i = 0; i < count; ++i)
            batch = test::concat({batch, test::message(4610100)});
        files.write_batch(batch, kHost);
        text.write(batch);
    }

    fs::path old(const std::string& name) const { return dir.path() / kOldLogsFolder / name; }

    test::ScratchDir dir;
    Settings settings;
    std::recursive_mutex lock;
    std::atomic<bool> requested{false};
    std::vector<std::uint32_t> events;
    TimePoint now = kNoon;
    LogFiles files;
    TextLog text;
    Rollover rollover;
};

TEST_F(RolloverTest, TheRolledFileEndsWithItsMarkerAndIndexAndTheNewOneBeginsWithTheZone) {
    write(3);
    rollover.roll();

    // The zone is five hours west: 07:00 local on the same day.
    const auto rolled = read_file(old("logfile.20030818"));
    const std::uint32_t records_end = 24 + 4 * 44;
    EXPECT_EQ(get32(rolled, 12), 1u);
    EXPECT_EQ(get32(rolled, 16), records_end);
    EXPECT_EQ(get32(rolled, 20), 12u);
    EXPECT_EQ(ids_of(rolled, 24, records_end),
              (std::vector<std::uint32_t>{4610100, 4610100, 4610100, 4610002}));
    EXPECT_EQ(get32(rolled, 24 + 3 * 44 + 12), 3u);  // the end marker carries the next number
    EXPECT_EQ(Bytes(rolled.begin() + records_end, rolled.end()),
              (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 24, 0, 0, 0}));

    const auto fresh = read_file(files.paths().log);
    ASSERT_EQ(ids_of(fresh, 24, fresh.size()), std::vector<std::uint32_t>{4610003});
    EXPECT_EQ(get32(fresh, 24 + 12), 0u);
    EXPECT_EQ(std::string(fresh.begin() + 24 + 44 + 12, fresh.begin() + 24 + 44 + 17), "-0500");
    EXPECT_EQ(read_file(files.paths().index), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0}));
    EXPECT_EQ(files.counters().next_record, 1u);

    const auto old_text = read_file(old("logfile.txt.20030818"));
    EXPECT_EQ(std::string(old_text.begin(), old_text.end()), "4610100\r\n4610100\r\n4610100\r\n4610002\r\n");
    const auto new_text = read_file(files.paths().text);
    EXPECT_EQ(std::string(new_text.begin(), new_text.end()), "4610003\r\n");
    EXPECT_FALSE(requested);
}

// Every record of a file, found through the log-file reader by its number (counted from 1).
void expect_every_record_found(const fs::path& path, std::uint32_t records) {
    auto handle = user::logfile_open(path.c_str(), 0);
    ASSERT_TRUE(handle) << path;
    EXPECT_EQ(user::logfile_count_records(*handle), records);
    for (std::uint32_t n = records; n >= 1; --n) {
        ASSERT_TRUE(user::logfile_seek_record(*handle, n)) << path << " " << n;
        const auto record = user::logfile_read_next(*handle);
        ASSERT_GE(record.size(), 44u);
        EXPECT_EQ(get32(Bytes(record.begin(), record.end()), 12), n - 1) << path;
    }
    EXPECT_FALSE(user::logfile_seek_record(*handle, records + 1));
    user::logfile_close(handle);
}

TEST_F(RolloverTest, TheReaderFindsEveryRecordByNumberInTheLiveAndTheRolledFile) {
    write(5);
    for (int i = 0; i < 99; ++i)
        write(1);
    write(150);  // index blocks of 5, 100 and 150 records, then 30 not yet indexed
    write(30);
    expect_every_record_found(files.paths().log, 284);

    rollover.roll();
    expect_every_record_found(old("logfile.20030818"), 285);
    expect_every_record_found(files.paths().log, 1);
}

TEST_F(RolloverTest, SecondRolloverOfADayTakesTheNextNumberAndNamesCountOnPastAHundred) {
    write(1);
    rollover.roll();
    write(1);
    rollover.roll();
    EXPECT_TRUE(fs::exists(old("logfile.20030818")));
    EXPECT_TRUE(fs::exists(old("logfile.20030818-1")));
    EXPECT_TRUE(fs::exists(old("logfile.txt.20030818-1")));

    for (int n = 2; n <= 101; ++n)
        std::ofstream(old("logfile.20030818-" + std::to_string(n)));
    EXPECT_EQ(rollover_name(dir.path() / kOldLogsFolder, "logfile", "", date(2003, 8, 18)),
              old("logfile.20030818-102"));
}

TEST_F(RolloverTest, AFailedRenameLeavesTheLiveFileItsIndexAndItsNumbering) {
    write(2);
    std::ofstream(dir / kOldLogsFolder) << "not a folder";
    rollover.roll();

    const auto log = read_file(files.paths().log);
    EXPECT_EQ(get32(log, 12), 0u);  // still indexed beside it
    EXPECT_TRUE(fs::exists(files.paths().index));
    EXPECT_EQ(ids_of(log, 24, log.size()), (std::vector<std::uint32_t>{4610100, 4610100, 4610002, 4640004}));
    const auto error = user::MessageView::parse(wire::Bytes(log).subspan(24 + 3 * 44));
    ASSERT_TRUE(error);
    const auto params = error->params();
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(params[2].payload.data()),
                          files.paths().log.string().size()),
              files.paths().log.string());
    EXPECT_EQ(files.counters().next_record, 4u);

    write(1);
    EXPECT_EQ(numbers_of(read_file(files.paths().log)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(RolloverTest, TheDayCheckComparesTheWholeDate) {
    EXPECT_FALSE(rollover.roll_if_not_today());  // no log yet
    write(1);
    fs::last_write_time(files.paths().log, fs::file_time_type::clock::now());
    now = std::chrono::time_point_cast<TimePoint::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(files.paths().log)));
    EXPECT_FALSE(rollover.roll_if_not_today());

    // Same day and month, a year later.
    now += 365 * 24h;
    EXPECT_TRUE(rollover.roll_if_not_today());
    EXPECT_EQ(ids_of(read_file(files.paths().log), 24, read_file(files.paths().log).size()),
              std::vector<std::uint32_t>{4610003});
}

TEST_F(RolloverTest, WithTheTextLogOffOnlyTheBinaryLogRollsOver) {
    settings.log_text = false;
    write(1);
    rollover.roll();
    EXPECT_TRUE(fs::exists(old("logfile.20030818")));
    EXPECT_FALSE(fs::exists(old("logfile.txt.20030818")));
    const auto text_log = read_file(files.paths().text);
    EXPECT_EQ(std::string(text_log.begin(), text_log.end()), "4610100\r\n");
}

TEST(OldLogs, PruningDeletesTheOldestLogsOfBothKindsUntilTwiceTheLimitRemain) {
    test::ScratchDir dir;
    const auto base = fs::file_time_type::clock::now() - 100h;
    // Ten rollovers: each moves a binary log, then its text log.
    for (int i = 0; i < 10; ++i) {
        const auto day = std::to_string(20030801 + i);
        std::ofstream(dir / ("logfile." + day)) << "x";
        fs::last_write_time(dir / ("logfile." + day), base + std::chrono::hours(2 * i));
        std::ofstream(dir / ("logfile.txt." + day)) << "x";
        fs::last_write_time(dir / ("logfile.txt." + day), base + std::chrono::hours(2 * i + 1));
    }
    std::ofstream(dir / "notes") << "kept";
    fs::last_write_time(dir / "notes", base - 1000h);

    // Twenty logs and the notes: seven go, the oldest first whatever their kind.
    EXPECT_EQ(prune_old_logs(dir.path(), 14), 7u);
    for (int i = 0; i < 10; ++i) {
        const auto day = std::to_string(20030801 + i);
        EXPECT_EQ(fs::exists(dir / ("logfile." + day)), i >= 4) << i;
        EXPECT_EQ(fs::exists(dir / ("logfile.txt." + day)), i >= 3) << i;
    }
    EXPECT_TRUE(fs::exists(dir / "notes"));

    // What is not a log is never touched, also when it alone passes the limit.
    EXPECT_EQ(prune_old_logs(dir.path(), 1), 13u);
    EXPECT_EQ(prune_old_logs(dir.path(), 0), 0u);
    EXPECT_TRUE(fs::exists(dir / "notes"));
}

TEST(OldLogs, TheDaysEndRollsOverOnceAndAlsoAfterASleepThroughMidnight) {
    const auto local = zone(2 * 3600);
    // 2003-08-18 23:59:58 local time, then turns a quarter of a second apart.
    TimePoint at = TimePoint(1061243998s);
    DayEnd day_end;
    int rolls = 0;
    for (int turn = 0; turn < 16; ++turn, at += 250ms)
        rolls += day_end.due(local(at));
    EXPECT_EQ(rolls, 1);  // within 23:59:59, however many turns it holds

    // Asleep from 23:00 until the next morning: the first turn of the new day rolls over.
    DayEnd asleep;
    EXPECT_FALSE(asleep.due(local(at - 1h)));
    EXPECT_TRUE(asleep.due(local(at + 8h)));
    EXPECT_FALSE(asleep.due(local(at + 8h + 1s)));
}

TEST(OldLogs, ZoneOffsetsAndTheTimeLeftInTheDay) {
    const std::pair<long, const char*> zones[] = {
        {-5 * 3600, "-0500"},       {2 * 3600, "+0200"},         {0, "+0000"},
        {5 * 3600 + 1800, "+0530"}, {-9 * 3600 - 1800, "-0930"},
    };
    for (const auto& [offset, text] : zones)
        EXPECT_EQ(zone_offset_text(zone(offset)(kNoon)), text) << offset;

    std::tm at{};
    at.tm_hour = 23, at.tm_min = 59, at.tm_sec = 59;
    EXPECT_EQ(until_day_end(at), 0s);
    at.tm_hour = 0, at.tm_min = 0, at.tm_sec = 0;
    EXPECT_EQ(until_day_end(at), 86399s);
    at.tm_hour = 23, at.tm_min = 59, at.tm_sec = 60;  // a leap second
    EXPECT_EQ(until_day_end(at), 0s);
}

// The day's end moves under a wait that a suspend stops or a clock step leaves behind: the
// thread looks again within a minute, at the day's end itself, and in ticks within its last second.
TEST(OldLogs, TheRolloverThreadNeverSleepsPastAMinuteNorPastTheDaysEnd) {
    const struct {
        int hour, minute, second;
        std::chrono::milliseconds wait;
    } cases[] = {
        {0, 0, 0, 60s},    {12, 0, 0, 60s},  {23, 58, 59, 60s},
        {23, 59, 30, 29s}, {23, 59, 58, 1s}, {23, 59, 59, 250ms},
    };
    for (const auto& c : cases) {
        std::tm at{};
        at.tm_hour = c.hour, at.tm_min = c.minute, at.tm_sec = c.second;
        EXPECT_EQ(day_end_wait(at), c.wait) << c.hour << ":" << c.minute << ":" << c.second;
    }
}

}  // namespace
}  // namespace korvell::logkeeper
