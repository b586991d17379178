// The statistics daemon interface: an outside daemon ("tervane-statsd", UDP on 127.0.0.1) may
// collect statistics records live. The library registers shared blocks of record slots with
// it; without an answer records stay on the heap and nothing else changes. Off unless the
// setting "statsd" is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libuser/event.h"
#include "platform/descriptor.h"
#include "platform/shared_area.h"
#include "platform/wire.h"

namespace korvell::user {

struct stats_record;

inline constexpr std::size_t kStatsdRequestMax = 492;
inline constexpr std::uint16_t kStatsdDefaultPort = 480;
inline constexpr std::size_t kStatsdPage = 1024;    // the header, and each slot
inline constexpr std::size_t kStatsdStrings = 792;  // where a slot's string area begins
inline constexpr std::size_t kStatsdMaxBlocks = 16;
inline constexpr std::size_t kStatsdSlotsPerWord = 16;

enum class slot_state : std::uint32_t { Free = 0, Allocated = 1, Accounted = 2, Ended = 3 };

// The first kilobyte of a block; the slot states follow at offset 48.
struct statsd_header {
    char magic[4];  // "STAT"
    wire::le32 version;
    wire::le32 process;   // 0 once the creator has ended
    wire::le32 first_id;  // set by the daemon; 0 hands out no ids
    wire::le32 next_id;
    wire::le32 id_count;
    wire::le32 slots;
    wire::le32 slot_stride;
    wire::le32 first_slot;
    wire::le32 reserved36;
    wire::le32 strings_offset;
    wire::le32 reserved44;
};
static_assert(sizeof(statsd_header) == 48);
inline constexpr std::size_t kStatsdStatesAt = sizeof(statsd_header);
// The most slots whose 2-bit states fit behind the header fields, in whole state words.
inline constexpr std::size_t kStatsdMaxSlots =
    (kStatsdPage - kStatsdStatesAt) / sizeof(std::uint32_t) * kStatsdSlotsPerWord;
static_assert(kStatsdMaxSlots == 3904);

// A slot behind its 744-byte record.
inline constexpr std::size_t kSlotTaken = 744;
inline constexpr std::size_t kSlotEndSeconds = 752;
inline constexpr std::size_t kSlotEndMicroseconds = 756;

// One shared block of this process.
struct statsd_block {
    std::string name;
    std::optional<platform::MappedArea> area;
    std::uint32_t slots = 0;
    std::span<std::uint8_t> bytes() { return area->writable_bytes(); }
    std::uint8_t* slot(std::uint32_t index) { return bytes().data() + kStatsdPage * (index + 1); }
};

// The module's state, one per process; a test makes a fresh one with statsd_reset().
struct statsd_state {
    std::mutex request_mutex;  // the sequence number and the socket
    platform::UniqueFd socket;
    std::uint32_t sequence = 0;
    std::uint16_t port = 0;

    std::mutex blocks_mutex;  // slot search, attach, ids
    std::vector<std::unique_ptr<statsd_block>> blocks;
    statsd_block* served_last = nullptr;
    int refused = 0;
    std::optional<bool> enabled;  // "statsd", read once
    bool exit_handler = false;
};
statsd_state& statsd_module();
// Ends the blocks as at process exit and starts afresh.
void statsd_reset();

// A reply to request `sequence`: yes or no, and the rest behind the answer's token.
struct statsd_reply {
    bool yes = false;
    std::string_view rest;
};
std::optional<statsd_reply> parse_statsd_reply(std::string_view datagram, std::uint32_t sequence);

int statsd_request(std::span<char> reply, std::string_view request, int tries);
int statsd_send(std::string_view request, int tries);

std::uint8_t* statsd_alloc_slot(bool accounted);
statsd_block* statsd_attach();
std::uint32_t statsd_next_id();
void statsd_activate(stats_record& record);
int statsd_release(stats_record& record);
void statsd_end_time(const stats_record& record, EventStamp& stamp);
int statsd_reclaim(statsd_block& block);
void statsd_publish_names(stats_record& record);
statsd_block* statsd_block_of(const void* address);

// The state of slot `index` in a block's header.
slot_state statsd_slot_state(std::span<const std::uint8_t> block, std::uint32_t index);

}  // namespace korvell::user
