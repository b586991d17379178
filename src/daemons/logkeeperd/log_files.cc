#include "daemons/logkeeperd/log_files.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "daemons/logkeeperd/message.h"
#include "messages/catalogue.h"

namespace korvell::logkeeper {
namespace {

namespace fs = std::filesystem;
using user::FilePtr;
using user::LogfileHeader;
using user::LogfileIndexEntry;

FilePtr open_file(const fs::path& path, const char* mode) {
    return FilePtr(std::fopen(path.c_str(), mode));
}

LogfileHeader fresh_header() {
    LogfileHeader header{};
    header.byte_order = 0;
    header.version = user::kLogfileVersion;
    header.header_size = user::kLogfileHeaderSize;
    header.index_mode = user::kIndexInCompanion;
    return header;
}

std::uint64_t end_of(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    const auto end = std::ftell(file);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool write_all(std::FILE* file, std::span<const std::uint8_t> bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
}

}  // namespace

void LogFiles::report_failure(std::uint32_t msgid, const std::string& file) {
    // The report is itself written to this log: only the first failure of a run is reported,
    // or a log that cannot be written would keep reporting that it cannot.
    if (std::exchange(failing_, true))
        return;
    if (file.empty())
        report(report_, msgid);
    else
        report(report_, msgid, {user::arg::text(msg::param::File, file)});
}

LogPaths LogPaths::beside(const fs::path& log) {
    return {log, fs::path(log.string() + user::kIndexSuffix), fs::path(log.string() + ".txt")};
}

fs::path LogFiles::index_beside(const fs::path& log) const {
    return fs::path(log.string() + user::kIndexSuffix);
}

std::size_t whole_messages(std::span<const std::uint8_t> run) {
    wire::ByteReader reader(run);
    while (const auto length = reader.peek<le32>()) {
        if (*length < kHeaderSize || !reader.skip(*length))
            break;
    }
    return reader.position();
}

std::uint64_t LogFiles::size() const {
    std::error_code error;
    const auto bytes = fs::file_size(paths_.log, error);
    return error ? 0 : bytes;
}

bool LogFiles::append_index(const LogfileIndexEntry& entry) {
    const auto file = open_file(paths_.index, "ab");
    if (!file ||
        !write_all(file.get(), wire::Bytes(reinterpret_cast<const std::uint8_t*>(&entry), sizeof entry))) {
        const auto name = paths_.index.string();
        report_failure(msg::event::LogFileOpenFailed, name);
        return false;
    }
    return true;
}

WriteResult LogFiles::write_batch(std::span<std::uint8_t> batch, std::uint32_t host_address) {
    // A full disk makes room by deleting the oldest old log, and the write is tried again; the
    // action says when it has nothing left to delete (it then did what the disk-full setting
    // asks), and each try deletes one file, so this ends.
    for (int attempt = 0;; ++attempt) {
        Failure failure;
        const auto result = write_once(batch, host_address, failure);
        if (result.status != WriteStatus::Lost)
            return result;
        const bool disk_full = failure.error == ENOSPC || failure.error == EDQUOT;
        if (disk_full && disk_full_ && attempt < kMaxDiskFullRetries && disk_full_() == 0)
            continue;
        report_failure(failure.event, failure.file);
        return result;
    }
}

WriteResult LogFiles::write_once(std::span<std::uint8_t> batch, std::uint32_t host_address,
                                 Failure& failure) {
    const auto whole = whole_messages(batch);
    const auto messages = batch.first(whole);

    auto file = open_file(paths_.log, "r+b");
    bool created = false;
    std::uint64_t end = file ? end_of(file.get()) : 0;
    if (!file || end < user::kLogfileHeaderSize) {
        // A missing (or headerless) log starts again from the beginning: numbers and index
        // follow the file, so an old index must not survive it.
        file = open_file(paths_.log, "w+b");
        if (!file) {
            failure = {errno, msg::event::LogFileOpenFailed, paths_.log.string()};
            return {WriteStatus::Lost};
        }
        const auto header = fresh_header();
        if (!write_all(file.get(),
                       wire::Bytes(reinterpret_cast<const std::uint8_t*>(&header), sizeof header))) {
            failure = {errno, msg::event::LogWriteFailed, {}};
            file.reset();
            std::error_code ignored;
            fs::remove(paths_.log, ignored);
            return {WriteStatus::Lost};
        }
        std::error_code ignored;
        fs::remove(paths_.index, ignored);
        counters_ = WriterCounters{};
        end = user::kLogfileHeaderSize;
        created = true;
    }
    if (end + messages.size() > kMaxFileOffset)
        return {WriteStatus::NoRoom};

    const auto before = counters_;
    wire::ByteReader reader(messages);
    while (const auto length = reader.peek<le32>()) {
        const auto at = reader.position();
        set_word(messages, at + user::kRecordNumberOffset, counters_.next_record++);
        set_word(messages, at + user::kHostAddressOffset, host_address);
        reader.skip(*length);
    }

    if (!write_all(file.get(), messages)) {
        failure = {errno, msg::event::LogWriteFailed, {}};
        // Leave the file as it was: a part of a record would hide every later one.
        file.reset();
        std::error_code ignored;
        fs::resize_file(paths_.log, end, ignored);
        counters_ = before;
        return {WriteStatus::Lost};
    }
    file.reset();
    failing_ = false;

    const auto new_end = static_cast<std::uint32_t>(end + messages.size());
    counters_.unindexed += counters_.next_record - counters_.last_write;
    counters_.last_write = counters_.next_record;
    if (counters_.unindexed >= kIndexEvery || (created && counters_.unindexed > 0)) {
        LogfileIndexEntry entry{};
        entry.first_record = counters_.last_indexed + 1;
        entry.record_count = counters_.unindexed;
        entry.offset = counters_.unindexed_offset;
        // A lost entry only makes the reader walk further; the counters go on as if written.
        append_index(entry);
        counters_.unindexed_offset = new_end;
        counters_.last_indexed += counters_.unindexed;
        counters_.unindexed = 0;
    }
    return {WriteStatus::Written, whole};
}

bool LogFiles::finish_rolled(const fs::path& rolled) {
    const auto index_path = index_beside(paths_.log);
    std::vector<std::uint8_t> index;
    if (const auto source = open_file(index_path, "rb")) {
        std::uint8_t chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, source.get())) > 0)
            index.insert(index.end(), chunk, chunk + got);
    }
    // Whole entries only: a torn last entry would point the reader at nothing.
    index.resize(index.size() / sizeof(LogfileIndexEntry) * sizeof(LogfileIndexEntry));

    const auto file = open_file(rolled, "r+b");
    if (!file)
        return false;
    const auto end = end_of(file.get());
    if (end + index.size() > kMaxFileOffset)
        index.clear();
    LogfileHeader header = fresh_header();
    header.index_mode = user::kIndexAppended;
    header.index_offset = static_cast<std::uint32_t>(end);
    header.index_size = static_cast<std::uint32_t>(index.size());
    const bool ok =
        write_all(file.get(), index) && std::fseek(file.get(), 0, SEEK_SET) == 0 &&
        write_all(file.get(), wire::Bytes(reinterpret_cast<const std::uint8_t*>(&header), sizeof header));
    if (ok) {
        std::error_code ignored;
        fs::remove(index_path, ignored);
    }
    return ok;
}

}  // namespace korvell::logkeeper

namespace korvell::logkeeper {
namespace {

// The entries of an index file; nothing when it holds a torn entry, since appending behind
// one would misplace every later entry.
std::optional<std::vector<LogfileIndexEntry>> read_index(const fs::path& path) {
    std::vector<LogfileIndexEntry> entries;
    const auto file = open_file(path, "rb");
    if (!file)
        return entries;
    LogfileIndexEntry entry{};
    std::size_t got = 0;
    while ((got = std::fread(&entry, 1, sizeof entry, file.get())) == sizeof entry)
        entries.push_back(entry);
    if (got != 0)
        return std::nullopt;
    return entries;
}

// Entries that follow one another from record 1 and each cover at least one record.
bool entries_chain(std::span<const LogfileIndexEntry> entries) {
    std::uint64_t next = 1;
    for (const auto& entry : entries) {
        if (entry.first_record != next || entry.record_count == 0)
            return false;
        next += entry.record_count;
    }
    return true;
}

}  // namespace

bool LogFiles::rewrite_index(std::span<const LogfileIndexEntry> entries) {
    const fs::path fresh(paths_.index.string() + ".new");
    {
        const auto file = open_file(fresh, "wb");
        if (!file || !write_all(file.get(), wire::Bytes(reinterpret_cast<const std::uint8_t*>(entries.data()),
                                                        entries.size_bytes()))) {
            const auto name = paths_.index.string();
            report_failure(msg::event::LogFileOpenFailed, name);
            return false;
        }
    }
    std::error_code error;
    fs::rename(fresh, paths_.index, error);
    return !error;
}

RecoverStatus LogFiles::recover() {
    counters_ = WriterCounters{};
    auto file = open_file(paths_.log, "rb");
    if (!file)
        return RecoverStatus::Fresh;
    const auto size = end_of(file.get());
    LogfileHeader header{};
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 || std::fread(&header, sizeof header, 1, file.get()) != 1 ||
        header.byte_order != 0 || header.version != user::kLogfileVersion ||
        header.header_size != user::kLogfileHeaderSize || header.index_mode != user::kIndexInCompanion ||
        size > kMaxFileOffset)
        return RecoverStatus::Damaged;

    const auto stored_index = read_index(paths_.index);
    const auto index = stored_index.value_or(std::vector<LogfileIndexEntry>{});
    bool index_valid = stored_index && entries_chain(index);
    std::size_t checked = 0;                  // entries whose offset matched the walk
    std::vector<std::uint32_t> block_starts;  // offsets of records 1, 101, 201, ...
    std::uint64_t indexed = 0;
    for (const auto& entry : index)
        indexed += entry.record_count;
    std::uint64_t unindexed_at = user::kLogfileHeaderSize;  // of the first record the index lacks

    std::uint64_t at = user::kLogfileHeaderSize;
    std::uint32_t records = 0;
    bool torn = false;
    while (at < size) {
        le32 length;
        if (size - at < sizeof length) {
            torn = true;
            break;
        }
        if (std::fseek(file.get(), static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(&length, sizeof length, 1, file.get()) != 1)
            return RecoverStatus::Damaged;
        if (length < kHeaderSize)
            return RecoverStatus::Damaged;
        if (length > size - at) {
            torn = true;  // a record cut short by a stop in the middle of a write
            break;
        }
        if (records == indexed)
            unindexed_at = at;
        if (records % kIndexEvery == 0)
            block_starts.push_back(static_cast<std::uint32_t>(at));
        if (checked < index.size() && index[checked].first_record == records + 1) {
            index_valid = index_valid && index[checked].offset == at;
            ++checked;
        }
        ++records;
        at += length;
    }
    file.reset();
    if (torn) {
        std::error_code error;
        fs::resize_file(paths_.log, at, error);
        if (error)
            return RecoverStatus::Damaged;
    }

    // The index must cover a prefix of the records and point at each block's first one.
    // Every file with records has an entry from its first batch on.
    index_valid = index_valid && checked == index.size() && (records == 0 || !index.empty()) &&
                  (index.empty() || index.back().first_record + index.back().record_count - 1 <= records);
    counters_.next_record = records;
    counters_.last_write = records;
    if (index_valid) {
        for (const auto& entry : index)
            counters_.last_indexed += entry.record_count;
    } else {
        std::vector<LogfileIndexEntry> rebuilt;
        for (std::size_t block = 0; block < block_starts.size(); ++block) {
            LogfileIndexEntry entry{};
            entry.first_record = static_cast<std::uint32_t>(block * kIndexEvery + 1);
            entry.record_count = std::min<std::uint32_t>(kIndexEvery, records - entry.first_record + 1);
            entry.offset = block_starts[block];
            rebuilt.push_back(entry);
        }
        if (rewrite_index(rebuilt)) {
            counters_.last_indexed = records;
        } else {
            // Better no index, which the reader rebuilds, than one that points at other records.
            std::error_code ignored;
            fs::remove(paths_.index, ignored);
            unindexed_at = user::kLogfileHeaderSize;
        }
    }
    counters_.unindexed = records - counters_.last_indexed;
    counters_.unindexed_offset = static_cast<std::uint32_t>(counters_.unindexed > 0 ? unindexed_at : at);
    return torn ? RecoverStatus::TornTail : RecoverStatus::Recovered;
}

}  // namespace korvell::logkeeper
