// Reading the binary log file. Every length word is checked before it is used: a length below
// a message header, past the records' end or past a sane size ends the records, so that a
// damaged file is read up to its damage and never beyond a record or the file.
#include "lib/libuser/logreader.h"

#include <algorithm>
#include <cstring>

#include "lib/libuser/qovl_msg.h"

namespace korvell::user {

namespace {

constexpr std::size_t kWord = 4;
constexpr std::size_t kHeaderWords = 6;
constexpr std::size_t kHeaderSizeWord = 2;
// Counting reloads the index when the last block has grown this much beyond its entry.
constexpr std::uint32_t kReloadGrowth = 400;

std::uint32_t swapped(std::uint32_t word) {
    return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
}

std::uint32_t host_word(const logfile_handle& handle, std::uint32_t raw) {
    return handle.swap ? swapped(raw) : raw;
}

std::uint64_t file_size(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    const long end = std::ftell(file);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// Reads up to `size` bytes at `offset`; the count read.
std::size_t read_at(std::FILE* file, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return std::fread(into, 1, size, file);
}

// Where the records end: the appended index of a rolled file, else the file's current end.
std::uint64_t records_end(logfile_handle& handle) {
    const std::uint64_t size = file_size(handle.file.get());
    if (handle.index_mode() == kIndexAppended)
        return std::min<std::uint64_t>(handle.index_offset(), size);
    return size;
}

// The length of the whole record at `offset`, or nothing at the end of the records.
std::optional<std::uint32_t> record_length(logfile_handle& handle, std::uint64_t offset, std::uint64_t end) {
    if (offset + kWord > end)
        return std::nullopt;
    std::uint8_t raw[kWord];
    if (read_at(handle.file.get(), offset, raw, kWord) != kWord)
        return std::nullopt;
    std::uint32_t word;
    std::memcpy(&word, raw, kWord);
    const std::uint32_t length = host_word(handle, word);
    if (length < kMessageHeaderSize || length > kMaxRecordSize || offset + length > end)
        return std::nullopt;
    return length;
}

// Walks the records from a known one in chunks: stops at record `target` (whose offset is then
// returned) or at the end of the records, giving the offset and number reached.
struct WalkPoint {
    std::uint64_t offset;
    std::uint32_t number;  // of the record at offset; one past the last at the end
    bool at_target;
};

WalkPoint walk(logfile_handle& handle, std::uint64_t offset, std::uint32_t number, std::uint32_t target) {
    const std::uint64_t end = records_end(handle);
    std::vector<std::uint8_t> chunk(kReadChunk);
    while (number != target) {
        if (offset + kWord > end)
            break;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, end - offset));
        const std::size_t got = read_at(handle.file.get(), offset, chunk.data(), want);
        std::size_t at = 0;
        bool stopped = false;
        while (number != target) {
            const auto word = wire::load<wire::le32>(wire::Bytes(chunk.data(), got), at);
            if (!word) {
                break;  // the length word lies in the next chunk
            }
            const std::uint32_t length = host_word(handle, *word);
            if (length < kMessageHeaderSize || length > kMaxRecordSize || offset + at + length > end) {
                stopped = true;
                break;
            }
            at += length;
            ++number;
        }
        offset += at;
        if (stopped || at == 0)
            break;
    }
    return {offset, number, number == target && record_length(handle, offset, end).has_value()};
}

// The block to start from for record n: the first that holds it, else the last, else none.
std::optional<IndexBlock> block_for(const logfile_handle& handle, std::uint32_t n) {
    for (const auto& block : handle.blocks)
        if (block.first_record <= n && n - block.first_record < block.record_count)
            return block;
    if (!handle.blocks.empty())
        return handle.blocks.back();
    return std::nullopt;
}

std::optional<std::uint64_t> find_record(logfile_handle& handle, std::uint32_t n) {
    if (n == 0)
        return std::nullopt;
    std::uint64_t offset = handle.data_start;
    std::uint32_t number = 1;
    if (const auto block = block_for(handle, n);
        block && block->first_record <= n && block->first_record > 0) {
        offset = block->offset;
        number = block->first_record;
    }
    const auto point = walk(handle, offset, number, n);
    if (!point.at_target)
        return std::nullopt;
    return point.offset;
}

// Reads `size` bytes of records at the handle's position into its buffer, in host order.
std::span<const std::uint8_t> take_records(logfile_handle& handle, std::size_t size) {
    handle.record.resize(size);
    if (read_at(handle.file.get(), handle.position, handle.record.data(), size) != size) {
        handle.record.clear();
        return {};
    }
    if (handle.swap) {
        std::size_t at = 0;
        while (const auto word = wire::load<wire::le32>(handle.record, at)) {
            const std::uint32_t length = swapped(*word);
            if (length < kMessageHeaderSize || length > size - at)
                break;
            qovl_swap_message(std::span(handle.record).subspan(at, length));
            at += length;
        }
    }
    handle.position += size;
    return handle.record;
}

std::vector<IndexBlock> parse_index(const logfile_handle& handle, wire::Bytes bytes) {
    std::vector<IndexBlock> blocks;
    wire::ByteReader reader(bytes);
    while (const auto entry = reader.read<LogfileIndexEntry>()) {
        blocks.push_back({host_word(handle, entry->first_record), host_word(handle, entry->record_count),
                          host_word(handle, entry->offset)});
    }
    return blocks;
}

std::vector<std::uint8_t> read_rest(std::FILE* file) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

bool is_kept_payload(std::uint32_t type) {
    return type == static_cast<std::uint32_t>(ParamType::String) ||
           type == static_cast<std::uint32_t>(ParamType::Utf16) ||
           type == static_cast<std::uint32_t>(ParamType::String2) ||
           type == static_cast<std::uint32_t>(ParamType::Address);
}

void swap_word_at(std::span<std::uint8_t> area, std::size_t at) {
    std::reverse(area.begin() + static_cast<std::ptrdiff_t>(at),
                 area.begin() + static_cast<std::ptrdiff_t>(at + kWord));
}

}  // namespace

void qovl_byte_swap(std::span<std::uint8_t> area, bool swap) {
    if (!swap)
        return;
    for (std::size_t at = 0; at + kWord <= area.size(); at += kWord)
        swap_word_at(area, at);
}

void qovl_swap_message(std::span<std::uint8_t> message) {
    if (message.size() < kMessageHeaderSize)
        return;
    for (std::size_t at = 0; at < kMessageHeaderSize; at += kWord)
        if (at != kHostAddressOffset)
            swap_word_at(message, at);
    const auto header = wire::load<QovlMsgHeader>(message, 0);
    std::size_t at = kMessageHeaderSize;
    for (std::uint32_t i = 0; i < header->param_count && at + kParamHeaderSize <= message.size(); ++i) {
        for (std::size_t w = 0; w < kParamHeaderSize; w += kWord)
            swap_word_at(message, at + w);
        const auto param = wire::load<QovlParamHeader>(message, at);
        at += kParamHeaderSize;
        if (param->size > message.size() - at)
            break;
        if (!is_kept_payload(param->type))
            for (std::size_t w = 0; w + kWord <= param->size; w += kWord)
                swap_word_at(message, at + w);
        at += param->size;
    }
}

LogfileHandle logfile_open(const char* name, int mode) {
    auto handle = std::make_unique<logfile_handle>();
    handle->name = name != nullptr ? name : kLogfileDefaultName;
    handle->file = FilePtr(std::fopen(handle->name.c_str(), "rb"));
    if (!handle->file)
        return nullptr;
    std::uint8_t raw[kLogfileHeaderSize];
    if (read_at(handle->file.get(), 0, raw, sizeof raw) != sizeof raw)
        return nullptr;
    std::uint32_t words[kHeaderWords];
    std::memcpy(words, raw, sizeof words);
    handle->swap = words[0] != 0;
    for (std::size_t i = 0; i < kHeaderWords; ++i)
        handle->header[i] = host_word(*handle, words[i]);
    if (handle->header[kHeaderSizeWord] != kLogfileHeaderSize)
        return nullptr;
    handle->data_start = kLogfileHeaderSize;
    handle->position = handle->data_start;
    if (logfile_index_load(*handle, mode) < 0)
        return nullptr;
    if ((mode & kOpenAtEnd) != 0)
        handle->position =
            walk(*handle, handle->blocks.empty() ? handle->data_start : handle->blocks.back().offset,
                 handle->blocks.empty() ? 1 : handle->blocks.back().first_record, 0)
                .offset;
    return handle;
}

void logfile_close(LogfileHandle& handle) {
    handle.reset();
}

std::span<const std::uint8_t> logfile_read_next(logfile_handle& handle) {
    const auto length = record_length(handle, handle.position, records_end(handle));
    if (!length)
        return {};
    return take_records(handle, *length);
}

std::span<const std::uint8_t> logfile_read_records(logfile_handle& handle, std::uint32_t& count) {
    const std::uint32_t wanted = std::min(count, kMaxRunRecords);
    const std::uint64_t end = records_end(handle);
    std::uint64_t size = 0;
    std::uint32_t found = 0;
    while (found < wanted) {
        const auto length = record_length(handle, handle.position + size, end);
        if (!length || size + *length > kReadChunk * kMaxRunRecords)
            break;
        size += *length;
        ++found;
    }
    count = found;
    if (found == 0)
        return {};
    const auto run = take_records(handle, static_cast<std::size_t>(size));
    if (run.empty())
        count = 0;
    return run;
}

std::uint32_t logfile_count_records(logfile_handle& handle) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint64_t offset = handle.data_start;
        std::uint32_t first = 1;
        IndexBlock* last = handle.blocks.empty() ? nullptr : &handle.blocks.back();
        if (last != nullptr) {
            if (last->offset < handle.data_start ||
                !record_length(handle, last->offset, records_end(handle))) {
                // The block points at no record: the index changed under us, read it again.
                if (attempt == 0 && logfile_index_load(handle, 0) >= 0)
                    continue;
                return 0;
            }
            offset = last->offset;
            first = last->first_record;
        }
        const auto point = walk(handle, offset, first, 0);
        const std::uint32_t total = point.number - 1;
        if (last != nullptr && total >= first) {
            const std::uint32_t covered = total - first + 1;
            if (covered > last->record_count + kReloadGrowth && attempt == 0 &&
                logfile_index_load(handle, 0) >= 0)
                continue;
            last->record_count = std::max(last->record_count, covered);
        }
        return total;
    }
    return 0;
}

bool logfile_seek_record(logfile_handle& handle, std::uint32_t n) {
    const auto offset = find_record(handle, n);
    if (!offset)
        return false;
    handle.position = *offset;
    return true;
}

std::uint64_t logfile_record_offset(logfile_handle& handle, std::uint32_t n) {
    if (n == 0)
        return handle.position;
    return find_record(handle, n).value_or(0);
}

bool logfile_index_build(const std::string& index_name, logfile_handle& handle) {
    FilePtr out(std::fopen(index_name.c_str(), "wb"));
    if (!out)
        return false;
    auto write_entry = [&](std::uint32_t first, std::uint32_t count, std::uint64_t offset) {
        LogfileIndexEntry entry;
        entry.first_record = host_word(handle, first);
        entry.record_count = host_word(handle, count);
        entry.offset = host_word(handle, static_cast<std::uint32_t>(offset));
        return std::fwrite(&entry, sizeof entry, 1, out.get()) == 1;
    };
    bool ok = write_entry(1, 1, handle.data_start);
    std::uint64_t offset = handle.data_start;
    std::uint32_t number = 1;
    while (ok) {
        const auto point = walk(handle, offset, number, number + kIndexBlockRecords);
        if (point.number != number + kIndexBlockRecords)
            break;  // a partial last block gets no entry
        ok = write_entry(number, kIndexBlockRecords, offset);
        offset = point.offset;
        number = point.number;
    }
    ok = std::fflush(out.get()) == 0 && ok;
    return ok;
}

long logfile_index_load(logfile_handle& handle, int mode) {
    std::vector<std::uint8_t> bytes;
    if (handle.index_mode() == kIndexAppended) {
        const std::uint64_t size = file_size(handle.file.get());
        if (handle.index_offset() > size)
            return -1;
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(handle.index_size(), size - handle.index_offset()));
        bytes.resize(length);
        bytes.resize(read_at(handle.file.get(), handle.index_offset(), bytes.data(), length));
    } else {
        const std::string index_name = handle.name + kIndexSuffix;
        FilePtr index(std::fopen(index_name.c_str(), "rb"));
        if (!index && mode == kOpenRebuildIndex) {
            if (!logfile_index_build(index_name, handle))
                return -1;
            index = FilePtr(std::fopen(index_name.c_str(), "rb"));
        }
        if (!index)
            return -1;
        bytes = read_rest(index.get());
        handle.index = std::move(index);
    }
    handle.blocks = parse_index(handle, bytes);
    long total = 0;
    for (const auto& block : handle.blocks)
        total += block.record_count;
    return total;
}

}  // namespace korvell::user
