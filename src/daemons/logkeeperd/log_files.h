// The binary log file and its index: records are stamped with their number and this host's
// address and appended in batches; an index entry follows the first batch of a file and every
// batch that brings the records not yet indexed to 100. The files are opened for each write
// and closed after it, so that readers and the rollover find them closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "daemons/logkeeperd/reporting.h"
#include "lib/libuser/logreader.h"

namespace korvell::logkeeper {

struct LogPaths {
    std::filesystem::path log;    // logfile
    std::filesystem::path index;  // logfileIndex
    std::filesystem::path text;   // logfile.txt

    static LogPaths beside(const std::filesystem::path& log);
};

// The writer's counters; they always describe the file on disk.
struct WriterCounters {
    std::uint32_t next_record = 0;                              // 0-based position of the next record
    std::uint32_t last_write = 0;                               // next_record after the last write
    std::uint32_t unindexed = 0;                                // records not yet covered by an index entry
    std::uint32_t last_indexed = 0;                             // 1-based number of the last indexed record
    std::uint32_t unindexed_offset = user::kLogfileHeaderSize;  // of the first of them

    bool operator==(const WriterCounters&) const = default;
};

enum class WriteStatus {
    Written,
    Lost,    // the file could not be opened or written; nothing of the batch is in it
    NoRoom,  // the batch would take the file past 32-bit offsets: roll over first
};

enum class RecoverStatus {
    Fresh,      // no log file: numbering starts at 0
    Recovered,  // counters read back from the file; a stale index was rebuilt
    TornTail,   // as Recovered, after cutting an incomplete last record that a crash left
    Damaged,    // the file cannot be followed; nothing was changed in it
};

struct WriteResult {
    WriteStatus status;
    std::size_t bytes = 0;  // of the batch's leading whole messages, which were written
};

inline constexpr std::uint32_t kIndexEvery = user::kIndexBlockRecords;
inline constexpr std::uint64_t kMaxFileOffset = 0xFFFFFFFFu;
// Old logs deleted for one write at most, whatever the disk-full action says.
inline constexpr int kMaxDiskFullRetries = 64;

class LogFiles {
  public:
    LogFiles(LogPaths paths, Report report) : paths_(std::move(paths)), report_(std::move(report)) {}

    const LogPaths& paths() const { return paths_; }
    const WriterCounters& counters() const { return counters_; }
    void set_counters(const WriterCounters& counters) { counters_ = counters; }
    void reset_counters() { counters_ = WriterCounters{}; }

    // Gives each whole message of the batch the next record number and the host address and
    // appends them. A length word below the header or a message that runs past the batch ends
    // it; nothing behind that point is written or numbered.
    WriteResult write_batch(std::span<std::uint8_t> batch, std::uint32_t host_address);

    // The file at `rolled` was this log until it was renamed: append the index there, mark its
    // header as holding it, and delete the index file.
    bool finish_rolled(const std::filesystem::path& rolled);

    // What makes room when the disk is full: 0 when an old log was deleted and the write may be
    // tried again, else nonzero (the disk-full action was taken instead).
    void set_disk_full_action(std::function<int()> action) { disk_full_ = std::move(action); }

    // Reads the counters back from the existing log file, so that numbering and the index go on
    // where the file ends. An index that does not describe the records is written anew.
    RecoverStatus recover();

    // Bytes of the live log file, 0 when there is none.
    std::uint64_t size() const;

    bool append_index(const user::LogfileIndexEntry& entry);

  private:
    // Why a write was lost: the system error, and what to report when it stays lost.
    struct Failure {
        int error = 0;
        std::uint32_t event = 0;
        std::string file;
    };
    WriteResult write_once(std::span<std::uint8_t> batch, std::uint32_t host_address, Failure& failure);
    bool rewrite_index(std::span<const user::LogfileIndexEntry> entries);
    void report_failure(std::uint32_t msgid, const std::string& file);
    std::filesystem::path index_beside(const std::filesystem::path& log) const;

    LogPaths paths_;
    Report report_;
    WriterCounters counters_;
    std::function<int()> disk_full_;
    bool failing_ = false;  // since the last failure, until a batch is written again
};

// The leading whole messages of a run: their byte count.
std::size_t whole_messages(std::span<const std::uint8_t> run);

}  // namespace korvell::logkeeper
