// Per-site event counters. Each counting site of the engine is a CounterSite named after what
// it counts; its key is its source file and a line number, and it is published on first use
// as the value Counter/common/<file>/<line> of the parameter tree. Counting costs one pointer
// test and one unsynchronised increment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "driver/common/param.h"

namespace korvell::engine {

inline constexpr std::size_t kCounterSlots = 1000;
inline constexpr std::size_t kCounterKeySize = 64;
inline constexpr std::string_view kCounterKeyPrefix = "CTR#";

struct CounterSlot {
    Param32 count;
    Param32 last_report;                      // engine seconds of the last overload report
    std::array<char, kCounterKeySize> key{};  // "CTR#" + path + "/" + line
};

// The slot for a counter key; slot 0 is shared by every key registered after the other 999
// were taken, and is not published.
CounterSlot& VpnCounterRegister(std::string_view key);

class CounterSite {
  public:
    // `file` is the engine source file name, `line` the counter's key number.
    constexpr CounterSite(const char* file, std::uint32_t line) : file_(file), line_(line) {}
    CounterSite(const CounterSite&) = delete;
    CounterSite& operator=(const CounterSite&) = delete;

    void hit() { slot().count.bump(); }
    std::uint32_t value() { return slot().count.get(); }
    CounterSlot& slot() {
        auto* slot = slot_.load(std::memory_order_acquire);
        return slot != nullptr ? *slot : attach();
    }
    const char* file() const { return file_; }
    std::uint32_t line() const { return line_; }

  private:
    CounterSlot& attach();

    const char* file_;
    std::uint32_t line_;
    std::atomic<CounterSlot*> slot_{nullptr};
};

// Counts a queue overload at `site` and reports it (event EngineQueueOverload, with the count
// and the key) at most once every 600 seconds for that site.
void VpnCounterOverload(CounterSite& site);

// Publishes the counters registered since the last run under Counter/... (deferred work).
void VpnCounterPublish();

// Restarts every count and marks every row unpublished, so that a new parameter tree gets them
// again (engine stop; tests start afresh). Sites keep their slots.
void VpnCounterReset();

}  // namespace korvell::engine
