// The process's threads: every thread that the library's users start goes through
// thread_create, so that it runs the per-thread start hook (the fatal-signal handler) and can
// end itself with an exit code or be joined.
#pragma once

#include <cstdint>
#include <functional>

namespace korvell::user {

using thread_id = std::uint64_t;  // 0 is no thread

// Flag: keep the thread's record after it ends, so that thread_join collects its exit code.
inline constexpr unsigned kThreadJoinable = 16;

// The layer's set-up, and its end for a program that is done with it. Its locks are static and
// need neither: after a cleanup, a later init finds the layer as it was.
void threads_init();
void threads_cleanup();

// Starts `start` on a new thread; its exit code is 0 unless it calls thread_exit. 0 on failure
// (reported, errno set).
thread_id thread_create(std::function<void()> start, unsigned flags);
thread_id thread_create(void* (*start)(void*), void* argument, unsigned flags);

// Ends the calling thread with `code`. From a thread not started by thread_create it reports
// and returns.
void thread_exit(int code);

// Waits for a thread to end and stores its exit code; false when the id is not known.
bool thread_join(thread_id id, int* exit_code = nullptr);

// 0 normal, 1 above normal, 2 below normal; -1 for another level or when the system refuses.
int thread_set_priority(int level);
// The calling thread's own nice value (-20 to 19): set, 0 or -1 with errno; read.
int thread_set_nice(int nice);
int thread_nice();

// Run first by every thread that thread_create starts (set by the fatal-signal handler set-up).
using thread_start_hook = void (*)();
void thread_set_start_hook(thread_start_hook hook);

// The id that thread_create gave the calling thread, 0 for another thread.
thread_id thread_self();

}  // namespace korvell::user
