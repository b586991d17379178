// The host's clocks: the time of day and a monotonic clock. Everything in the library that
// needs the time of day reads it through the library's clock slots, which start here.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvell::platform {

struct TimeOfDay {
    std::int64_t seconds = 0;       // since 1970-01-01 UTC
    std::int32_t microseconds = 0;  // 0 to 999999
};

// The system's time of day, to the microsecond.
TimeOfDay system_time_of_day();

// Time since an arbitrary start that never goes back: for time-outs and intervals.
std::chrono::steady_clock::time_point monotonic_now();

}  // namespace korvell::platform
