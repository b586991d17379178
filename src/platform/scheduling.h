// How the scheduler treats the calling thread.
#pragma once

#include <chrono>
#include <optional>

namespace korvell::platform {

// The shortest time slice the scheduler grants.
inline constexpr std::chrono::microseconds kShortestSlice{100};

// Asks for short time slices for the calling thread: its wake-up then preempts a thread that
// has used up its own, instead of waiting for that slice to end. For the threads that carry a
// packet one step on each time they wake; their share of the processor stays what their
// priority gives them. False where the scheduler does not take it (a real-time policy, or an
// older kernel, which ignores it and says so only by the slice it reports).
bool request_short_slices(std::chrono::microseconds slice = kShortestSlice);

// The calling thread's own nice value (-20 to 19), apart from the other threads of its process.
// Setting it is false with errno set when refused; reading it, nothing with errno set.
bool set_thread_nice(int nice);
std::optional<int> thread_nice();

}  // namespace korvell::platform
