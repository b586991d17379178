#include "daemons/logkeeperd/rollover.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "daemons/logkeeperd/message.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {
namespace {

namespace fs = std::filesystem;
using user::ParamType;

constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
constexpr int kTmYearBase = 1900;
// The longest sleep of the rollover thread, and its turns within the last second of a day.
constexpr std::chrono::milliseconds kDayEndLookMax = std::chrono::minutes(1);
constexpr std::chrono::milliseconds kDayEndTick{250};

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code error;
    const auto at = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    return at;
}

// The oldest old log, binary or text (by the time of its last write, then by name): both
// kinds age together, so that pruning never empties the folder of one kind for the other.
std::optional<fs::path> oldest(const fs::path& folder) {
    const std::string prefix = std::string(user::kLogfileDefaultName) + ".";
    std::optional<std::pair<fs::file_time_type, fs::path>> best;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code type_error;
        if (!entry.is_regular_file(type_error) || !entry.path().filename().string().starts_with(prefix))
            continue;
        const auto at = modified(entry.path());
        if (!at)
            continue;
        const std::pair candidate{*at, entry.path()};
        if (!best || candidate < *best)
            best = candidate;
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

std::uint64_t count_entries(const fs::path& folder) {
    std::uint64_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

std::tm local_of_file(const fs::path& path, const LocalTime& local) {
    const auto at = modified(path);
    const auto system_at = std::chrono::file_clock::to_sys(*at);
    return local(std::chrono::time_point_cast<TimePoint::duration>(system_at));
}

bool same_day(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

LocalTime system_local_time() {
    return [](TimePoint at) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
        localtime_r(&seconds, &local);
        return local;
    };
}

fs::path rollover_name(const fs::path& old_logs, const std::string& base, const std::string& suffix,
                       const std::tm& date) {
    char day[32];
    std::snprintf(day, sizeof day, ".%04d%02d%02d", date.tm_year + kTmYearBase, date.tm_mon + 1,
                  date.tm_mday);
    fs::path plain = old_logs / (base + suffix + day);
    if (!present(plain))
        return plain;
    // Counting on past any limit keeps an old log from being overwritten.
    for (int n = 1; n < kMaxSameDayNames; ++n) {
        fs::path numbered(plain.string() + "-" + std::to_string(n));
        if (!present(numbered))
            return numbered;
    }
    return plain;
}

std::string zone_offset_text(const std::tm& local) {
    const long offset = local.tm_gmtoff;
    const long magnitude = (offset < 0 ? -offset : offset) % (100 * kSecondsPerHour);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(magnitude / kSecondsPerHour),
                  static_cast<int>(magnitude % kSecondsPerHour / kSecondsPerMinute));
    return text;
}

std::chrono::seconds until_day_end(const std::tm& local) {
    const int seconds = (23 - local.tm_hour) * kSecondsPerHour + (59 - local.tm_min) * kSecondsPerMinute +
                        (59 - std::min(local.tm_sec, 59));
    return std::chrono::seconds(std::max(seconds, 0));
}

std::chrono::milliseconds day_end_wait(const std::tm& local) {
    const auto remaining = until_day_end(local);
    return remaining.count() > 0 ? std::min<std::chrono::milliseconds>(remaining, kDayEndLookMax)
                                 : kDayEndTick;
}

std::size_t prune_old_logs(const fs::path& old_logs, std::uint64_t keep) {
    std::size_t deleted = 0;
    while (count_entries(old_logs) > keep) {
        const auto victim = oldest(old_logs);
        std::error_code error;
        if (!victim || !fs::remove(*victim, error))
            break;  // nothing of ours left to delete: the folder keeps what else it holds
        ++deleted;
    }
    return deleted;
}

bool DayEnd::due(const std::tm& local) {
    const auto rolled_on = [this](const std::tm& day) { return rolled_ && same_day(*rolled_, day); };
    bool roll = false;
    if (until_day_end(local).count() == 0 && !rolled_on(local)) {
        rolled_ = local;
        roll = true;
    } else if (previous_ && !same_day(*previous_, local) && !rolled_on(*previous_)) {
        rolled_ = previous_;
        roll = true;
    }
    previous_ = local;
    return roll;
}

fs::path Rollover::old_logs() const {
    return files_.paths().log.parent_path() / kOldLogsFolder;
}

void Rollover::write_marker(Log which, Batch record) {
    if (which == Log::Binary) {
        files_.write_batch(record, sources_.host_address());
        return;
    }
    set_word(record, user::kRecordNumberOffset, files_.counters().next_record);
    set_word(record, user::kHostAddressOffset, sources_.host_address());
    text_.write(record);
}

void Rollover::roll_one(Log which, const std::tm& date) {
    const auto now = sources_.clock();
    const std::string suffix = which == Log::Binary ? "" : kTextSuffix;
    const fs::path source = which == Log::Binary ? files_.paths().log : text_.path();
    write_marker(which, build_record(msg::event::LogFileEnds, {}, now, sources_.process_id));

    if (settings_.auto_delete_old_logs.load() && present(source))
        prune_old_logs(old_logs(), 2ull * settings_.max_old_log_files.load());

    const auto target = rollover_name(old_logs(), user::kLogfileDefaultName, suffix, date);
    std::error_code error;
    if (present(target))
        error = std::make_error_code(std::errc::file_exists);
    else
        fs::rename(source, target, error);
    if (error) {
        // The live file, its index and its counters stay as they are; writing goes on in it.
        const RecordParam params[] = {
            number_param(msg::param::Facility, ParamType::Facility, user::kLogkeeperFacility),
            number_param(msg::param::Reason, ParamType::Reason, msg::reason::OperationFailed),
            text_param(msg::param::Object, source.string()),
            number_param(msg::param::SystemError, ParamType::SystemError,
                         static_cast<std::uint32_t>(error.value())),
            number_param(msg::param::SecondCode, ParamType::SecondCode, msg::reason::Failure),
        };
        write_marker(which, build_record(msg::event::LogRenameFailed, params, now, sources_.process_id));
        return;
    }
    if (which == Log::Binary) {
        if (!files_.finish_rolled(target)) {
            // The rolled file keeps mode 0 and the reader rebuilds its index; the live index
            // must not be taken over by the new file.
            std::error_code ignored;
            fs::remove(files_.paths().index, ignored);
        }
        files_.reset_counters();
    }
    const RecordParam zone[] = {text_param(msg::param::ZoneOffset, zone_offset_text(date))};
    write_marker(which, build_record(msg::event::LogFileBegins, zone, now, sources_.process_id));
}

void Rollover::roll() {
    shared_.requested = true;
    std::error_code ignored;
    fs::create_directory(old_logs(), ignored);
    const auto date = sources_.local(sources_.clock());
    {
        std::lock_guard lock(shared_.write_lock);
        roll_one(Log::Binary, date);
        if (settings_.log_text.load())
            roll_one(Log::Text, date);
    }
    shared_.requested = false;
}

bool Rollover::roll_if_not_today() {
    {
        std::lock_guard lock(shared_.write_lock);
        if (!modified(files_.paths().log))
            return false;
        const auto today = sources_.local(sources_.clock());
        if (same_day(local_of_file(files_.paths().log, sources_.local), today))
            return false;
    }
    roll();
    return true;
}

std::optional<fs::path> Rollover::set_aside_damaged() {
    std::lock_guard lock(shared_.write_lock);
    std::error_code error;
    fs::create_directory(old_logs(), error);
    const auto date = sources_.local(sources_.clock());
    const auto target = rollover_name(old_logs(), user::kLogfileDefaultName, "", date);
    fs::rename(files_.paths().log, target, error);
    if (error)
        return std::nullopt;
    fs::remove(files_.paths().index, error);
    files_.reset_counters();
    return target;
}

}  // namespace korvell::logkeeper
