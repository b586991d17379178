// Rollover: the live binary log and text log move into OldLogs under a name of the day, the
// oldest old logs are deleted so that at most twice log.max_old_log_files remain, and new
// files begin. It runs under the write lock, so every batch lands wholly in one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/clock.h"
#include "daemons/logkeeperd/log_files.h"
#include "daemons/logkeeperd/reporting.h"
#include "daemons/logkeeperd/settings.h"
#include "daemons/logkeeperd/text_log.h"

namespace korvell::logkeeper {

inline constexpr const char* kOldLogsFolder = "OldLogs";
inline constexpr const char* kTextSuffix = ".txt";
// Beyond this many "-n" names a day, the name is reported as taken and the rename fails.
inline constexpr int kMaxSameDayNames = 100000;

// The local broken-down time of a moment (with tm_gmtoff and tm_isdst); a test gives a zone.
using LocalTime = std::function<std::tm(TimePoint)>;
LocalTime system_local_time();

// OldLogs/logfile<suffix>.YYYYMMDD, else the first of -1, -2, ... that does not exist yet.
std::filesystem::path rollover_name(const std::filesystem::path& old_logs, const std::string& base,
                                    const std::string& suffix, const std::tm& date);
// The offset of local time from UTC as "+HHMM" or "-HHMM".
std::string zone_offset_text(const std::tm& local);
// Seconds from `local` until 23:59:59 of its day.
std::chrono::seconds until_day_end(const std::tm& local);
// How long the rollover thread sleeps before it looks at the local time again: until 23:59:59,
// but never longer than a minute, since the day's end moves under a wait that the clock does
// not follow (a suspend, a step of the system time, a change of zone); within 23:59:59 a tick.
std::chrono::milliseconds day_end_wait(const std::tm& local);
// Deletes the oldest old binary log (else the oldest old text log) while the folder holds more
// than `keep` entries; never anything else. The number deleted.
std::size_t prune_old_logs(const std::filesystem::path& old_logs, std::uint64_t keep);

// The rollover at the end of each day, decided from the local time of each turn of the rollover
// thread: once at 23:59:59, or at the first turn of a new day when the end of the last one
// passed unseen (the machine slept through it).
class DayEnd {
  public:
    bool due(const std::tm& local);

  private:
    std::optional<std::tm> previous_;  // the local time of the last turn
    std::optional<std::tm> rolled_;    // a time on the day whose end was last rolled over
};

// What rollover shares with the writers.
struct RolloverShared {
    std::recursive_mutex& write_lock;
    std::atomic<bool>& requested;
};

class Rollover {
  public:
    struct Sources {
        Clock clock;
        LocalTime local;
        std::function<std::uint32_t()> host_address;
        std::uint32_t process_id = 0;
    };

    Rollover(const Settings& settings, LogFiles& files, TextLog& text, RolloverShared shared, Sources sources,
             Report report)
        : settings_(settings),
          files_(files),
          text_(text),
          shared_(shared),
          sources_(std::move(sources)),
          report_(std::move(report)) {}

    std::filesystem::path old_logs() const;

    // Rolls both logs over now.
    void roll();
    // Rolls them over when the binary log was last written on another day; true when it did.
    bool roll_if_not_today();
    // Moves a live log that cannot be followed into OldLogs as it is, so that a new one begins
    // and nothing it holds is lost. Where it went, or nothing when it could not be moved.
    std::optional<std::filesystem::path> set_aside_damaged();

  private:
    enum class Log { Binary, Text };
    void roll_one(Log which, const std::tm& date);
    void write_marker(Log which, Batch record);

    const Settings& settings_;
    LogFiles& files_;
    TextLog& text_;
    RolloverShared shared_;
    Sources sources_;
    Report report_;
};

}  // namespace korvell::logkeeper
