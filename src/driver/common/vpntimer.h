// The engine clock (seconds, advanced by a one-second tick and set again from the system
// time every 64 ticks), one-shot timers, and the requests the tick raises for the host's
// housekeeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvell::engine {

inline constexpr std::uint32_t kClockTickMs = 1000;
inline constexpr std::uint32_t kClockResyncMask = 63;  // periodic purge and resync every 64 ticks

// "Now" for every record age and time-out of the engine.
std::uint32_t VpnClockNow();
// Seconds since `then`; a time before it (the system clock stepped back) counts as 0.
std::uint32_t VpnClockAge(std::uint32_t then);
// Starts the tick once; stopping cancels it.
void VpnClockStart();
void VpnClockStop();

// Runs routine(argument) once after the delay; false, and nothing allocated, when memory or
// the system timer is not available.
bool VpnTimerOnce(void (*routine)(void* argument), void* argument, std::uint32_t delay_ms);

// Requests the tick raises; the host's housekeeping takes each by a compare-and-exchange from
// 1 to 0 (VpnRequestTake) and runs the periodic purge or VpnRunDeferred.
struct EngineRequests {
    std::atomic<std::uint32_t> periodic_purge{0};
    std::atomic<std::uint32_t> deferred_work{0};
};
EngineRequests& VpnRequests();
bool VpnRequestRaise(std::atomic<std::uint32_t>& request);
bool VpnRequestTake(std::atomic<std::uint32_t>& request);

}  // namespace korvell::engine
