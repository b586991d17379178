// The log port's reader side: cuts each connection's byte stream into event messages and folds
// runs of identical messages into a counted summary before they are queued for writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "daemons/logkeeperd/batch_queue.h"
#include "daemons/logkeeperd/clock.h"
#include "daemons/logkeeperd/settings.h"

namespace korvell::logkeeper {

inline constexpr std::size_t kReadBufferSize = 10000;
inline constexpr std::size_t kSlotCount = 4;
inline constexpr std::size_t kSlotCopySize = 768;

struct ConsolidationSlot {
    bool in_use = false;  // a copy is held
    std::uint32_t count = 0;
    TimePoint window_start{};
    std::uint32_t length = 0;
    std::uint32_t msgid = 0;
    std::uint32_t param_count = 0;
    std::vector<std::uint8_t> copy;
};

// What one connection's reader keeps between reads; it lives and dies with the connection.
struct ConnectionState {
    std::vector<std::uint8_t> tail;  // an incomplete message carried over to the next read
    std::size_t next_slot = 0;
    std::array<ConsolidationSlot, kSlotCount> slots;
    std::uint32_t rejected_length = 0;  // the length word that ended the stream
};

enum class SlotResult { Consumed, PassedOn, Different };

enum class ReadStatus {
    Continue,
    TooShort,  // a length word below the event header: the stream cannot be followed
    TooLong,   // a message that the read buffer cannot hold
};

class MessageFolder {
  public:
    using Emit = std::function<void(Batch)>;

    MessageFolder(const Settings& settings, Clock clock, Emit emit)
        : settings_(settings), clock_(std::move(clock)), emit_(std::move(emit)) {}

    // Takes the bytes of one receive. Passed-on messages are appended to `passed`, back to back
    // in the order received; summaries go to the sink at once.
    ReadStatus read(ConnectionState& state, std::span<const std::uint8_t> received, Batch& passed);

    // Room left for the next receive, after the carried-over tail.
    static std::size_t room(const ConnectionState& state) { return kReadBufferSize - state.tail.size(); }

    // Writes what the slots still count; called when the connection ends.
    void flush(ConnectionState& state);

    bool handle(ConnectionState& state, std::span<const std::uint8_t> message);
    SlotResult consolidate(ConsolidationSlot& slot, std::span<const std::uint8_t> message);
    void emit_consolidated(const std::vector<std::uint8_t>& copy, std::uint32_t count);

  private:
    bool window_ended(const ConsolidationSlot& slot, TimePoint now) const;

    const Settings& settings_;
    Clock clock_;
    Emit emit_;
};

// The summary that stands for `count` repeats of `message`.
Batch build_summary(std::span<const std::uint8_t> message, std::uint32_t count, TimePoint now);

}  // namespace korvell::logkeeper
