#include "lib/libuser/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace korvell::user {
namespace {

constinit std::atomic<clock_time_fn> time_slot{pent_time};
constinit std::atomic<clock_gettimeofday_fn> timeofday_slot{pent_gettimeofday};

}  // namespace

clock_slots clock_set_slots(clock_slots slots) {
    return {time_slot.exchange(slots.time), timeofday_slot.exchange(slots.gettimeofday)};
}

std::time_t clock_time(std::time_t* out) {
    return time_slot.load(std::memory_order_relaxed)(out);
}

int clock_gettimeofday(timeval* tv, const void* zone) {
    return timeofday_slot.load(std::memory_order_relaxed)(tv, zone);
}

// The system's own time of day already extrapolates from the processor's counter without a
// system call, so the fast routines are the system's.
std::time_t pent_time(std::time_t* out) {
    return system_time(out);
}
int pent_gettimeofday(timeval* tv, const void* zone) {
    return gettimeofday(tv, zone);
}

std::time_t system_time(std::time_t* out) {
    const auto now = static_cast<std::time_t>(platform::system_time_of_day().seconds);
    if (out != nullptr)
        *out = now;
    return now;
}

int gettimeofday(timeval* tv, const void* /*zone*/) {
    const auto now = platform::system_time_of_day();
    if (tv != nullptr) {
        tv->tv_sec = static_cast<decltype(tv->tv_sec)>(now.seconds);
        tv->tv_usec = static_cast<decltype(tv->tv_usec)>(now.microseconds);
    }
    return 0;
}

}  // namespace korvell::user
