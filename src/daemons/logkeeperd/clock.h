// The time source of the log service's logic; tests hand in their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace korvell::logkeeper {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

inline std::int64_t whole_seconds(TimePoint at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

inline std::uint32_t micro_part(TimePoint at) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    return static_cast<std::uint32_t>(micros % 1000000);
}

}  // namespace korvell::logkeeper
