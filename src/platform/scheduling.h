// How the scheduler treats the calling thread.
#pragma once

#include <chrono>

namespace korvell::platform {

// The shortest time slice the scheduler grants.
inline constexpr std::chrono::microseconds kShortestSlice{100};

// Asks for short time slices for the calling thread: its wake-up then preempts a thread that
// has used up its own, instead of waiting for that slice to end. For the threads that carry a
// packet one step on each time they wake; their share of the processor stays what their
// priority gives them. False where the scheduler does not take it (a real-time policy, or an
// older kernel, which ignores it and says so only by the slice it reports).
bool request_short_slices(std::chrono::microseconds slice = kShortestSlice);

}  // namespace korvell::platform
