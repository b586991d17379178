// The process frame of every program: library set-up, the daemon start-up with its
// per-program settings and the watcher that ends a daemon when the service says so, and the
// fatal-signal handler that reports a crash as an event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/host.h"

namespace korvell::user {

// The named events of the service control daemon that every daemon looks at.
inline constexpr std::string_view kServiceEventName = "CorvexServiceEvent";
inline constexpr std::string_view kToggleEventName = "CorvexDaemonToggleEvent";
inline constexpr std::string_view kStateEventName = "CorvexDaemonStateEvent";
inline constexpr std::string_view kLogkeeperEventName = "CorvexLogkeeperEvent";
// The argument with which the service control daemon marks the daemons it starts.
inline constexpr std::string_view kManagedArgument = "-mgtd";

// Once per process: records the platform and sets up the thread layer. Always 0.
int initlibuser();

// Ends the process without destroying its statics, which other threads may still use: the
// handlers of at_process_end run, standard streams are flushed, and the process ends with
// `status`. Every daemon ends this way, by its stop watcher or when its start-up returns.
[[noreturn]] void end_process(int status);
// Registers `handler` for every end of the process: end_process, exit and a return from main.
void at_process_end(void (*handler)());

// The daemon start-up: per-program processor pinning, the managed mark and the stop watcher.
// 0, or -1 (errno set) when the watcher cannot start and `exit_status` is 0; with another
// exit status the process ends with it instead.
int daemonize(int exit_status, bool report, int argc, const char* const* argv);

// The program name that keys the per-program settings: the text behind the last backslash or
// slash of argv[0], at most 31 characters, cut at its first "."; nothing when argv[0] names
// no directory.
std::optional<std::string> daemon_program_name(std::string_view argv0);
// True when an argument after the first begins with "-mgtd".
bool is_managed_daemon(std::span<const char* const> arguments);
// The processor for a process pinned to one: the (r mod n)-th set bit of the mask counted
// from the lowest, n being the number of set bits; nothing when the mask has fewer than two.
std::optional<unsigned> pick_processor(std::uint64_t mask, std::uint32_t random_word);

// Installs the fatal-signal handler when `trap.catch` is on (the default), for this thread and
// every thread that thread_create starts.
void death_handler_install();
// The report text of a fatal signal, "[Access violation at 0x...: rax=0x..., ...] ", written
// into `buffer` without allocating, since it runs in the signal handler; its length.
std::size_t fatal_signal_text(const platform::FatalSignal& what, std::span<char> buffer);

}  // namespace korvell::user
