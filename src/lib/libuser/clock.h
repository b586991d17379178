// The library's clock: two slots that every library routine reads the time through. They start
// on the system's routines (which on this platform already read the processor's counter); a
// test puts its own clock into them.
#pragma once

#include <sys/time.h>

#include <ctime>

namespace korvell::user {

using clock_time_fn = std::time_t (*)(std::time_t* out);
using clock_gettimeofday_fn = int (*)(timeval* tv, const void* zone);

struct clock_slots {
    clock_time_fn time;
    clock_gettimeofday_fn gettimeofday;
};

// Puts new routines into the slots and answers the old ones.
clock_slots clock_set_slots(clock_slots slots);

// Seconds since 1970-01-01 UTC, also stored in `out` when it is not NULL.
std::time_t clock_time(std::time_t* out = nullptr);
// {seconds, microseconds} since 1970-01-01 UTC; 0.
int clock_gettimeofday(timeval* tv, const void* zone = nullptr);

// The routines that the slots start with.
std::time_t pent_time(std::time_t* out);
int pent_gettimeofday(timeval* tv, const void* zone);

// The plain system routines.
std::time_t system_time(std::time_t* out);
int gettimeofday(timeval* tv, const void* zone);

}  // namespace korvell::user
