#include "platform/clock.h"

#include <time.h>

namespace korvell::platform {

TimeOfDay system_time_of_day() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec / 1000)};
}

std::chrono::steady_clock::time_point monotonic_now() {
    return std::chrono::steady_clock::now();
}

}  // namespace korvell::platform
