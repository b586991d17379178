// Reading the binary log file and its index: records one by one or in runs, counting them and
// positioning on a record by number, in the live file and in a rolled-over one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/wire.h"

namespace korvell::user {

struct LogfileHeader {
    wire::le32 byte_order;  // 0: the reader's order
    wire::le32 version;     // 1
    wire::le32 header_size;
    wire::le32 index_mode;  // 0: companion index file; 1: appended
    wire::le32 index_offset;
    wire::le32 index_size;
};
static_assert(sizeof(LogfileHeader) == 24);

struct LogfileIndexEntry {
    wire::le32 first_record;
    wire::le32 record_count;
    wire::le32 offset;  // of the first record's length word
};
static_assert(sizeof(LogfileIndexEntry) == 12);

inline constexpr std::uint32_t kLogfileVersion = 1;
inline constexpr std::uint32_t kLogfileHeaderSize = sizeof(LogfileHeader);
inline constexpr std::uint32_t kIndexInCompanion = 0;
inline constexpr std::uint32_t kIndexAppended = 1;
inline constexpr std::uint32_t kIndexBlockRecords = 100;
inline constexpr const char* kIndexSuffix = "Index";
inline constexpr const char* kLogfileDefaultName = "logfile";
// logfile_open modes: bit 0 positions at the end; 999 also rebuilds a missing index.
inline constexpr int kOpenAtEnd = 1;
inline constexpr int kOpenRebuildIndex = 999;
inline constexpr std::size_t kReadChunk = 32 * 1024;
inline constexpr std::uint32_t kMaxRunRecords = 100;
// A stored length beyond this is damage, not a record: the log service takes messages below
// 10000 bytes, and its repeat records add a little to them.
inline constexpr std::uint32_t kMaxRecordSize = 1 << 20;

struct IndexBlock {
    std::uint32_t first_record;
    std::uint32_t record_count;
    std::uint32_t offset;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct logfile_handle {
    FilePtr file;
    FilePtr index;  // mode-0 files only
    bool swap = false;
    std::uint32_t header[6] = {};
    std::uint64_t data_start = kLogfileHeaderSize;
    std::uint64_t position = kLogfileHeaderSize;  // of the next record's length word
    std::vector<std::uint8_t> record;             // the last record or run read
    std::string name;
    std::vector<IndexBlock> blocks;

    std::uint32_t index_mode() const { return header[3]; }
    std::uint32_t index_offset() const { return header[4]; }
    std::uint32_t index_size() const { return header[5]; }
};
using LogfileHandle = std::unique_ptr<logfile_handle>;

// Null name: "logfile". Null result when the file cannot be read, its header is not valid or
// its index is missing (unless the mode is 999, which rebuilds it).
LogfileHandle logfile_open(const char* name, int mode);
void logfile_close(LogfileHandle& handle);
// The next whole record, in the handle's buffer until the next read; empty at the end of the
// records or when the record is not yet complete on disk.
std::span<const std::uint8_t> logfile_read_next(logfile_handle& handle);
// At most min(count, 100) following whole records; count gets the number returned.
std::span<const std::uint8_t> logfile_read_records(logfile_handle& handle, std::uint32_t& count);
// The number of the last record.
std::uint32_t logfile_count_records(logfile_handle& handle);
// True when record n exists; the next read returns it.
bool logfile_seek_record(logfile_handle& handle, std::uint32_t n);
// The offset of record n's length word; the current position for n = 0; 0 when not found. The
// position is left as it was.
std::uint64_t logfile_record_offset(logfile_handle& handle, std::uint32_t n);
// Writes the companion index of the handle's records: {1, 1, 24}, then one entry for every whole
// block of 100 records.
bool logfile_index_build(const std::string& index_name, logfile_handle& handle);
// Loads the index; the total of the blocks' record counts, or -1.
long logfile_index_load(logfile_handle& handle, int mode);
// Reverses every 32-bit word when the flag differs from the host's (0).
void qovl_byte_swap(std::span<std::uint8_t> area, bool swap);
// Reverses the words of one stored message except string and address payloads and the host
// address word.
void qovl_swap_message(std::span<std::uint8_t> message);

}  // namespace korvell::user
