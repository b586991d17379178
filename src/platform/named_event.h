// Named events and mutexes shared between processes. Each object is a small file in the run
// directory: an event keeps its state in futex words of the mapped file, a mutex is a lock on
// the file. Every open handle holds a shared lock on the file's first byte, so an object
// exists exactly while some process has it open: after its last holder was killed, the next
// creator starts it afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace korvell::platform {

// The directory of sockets, events and mutexes: $VURIROZOD/run with an install directory in
// the environment, else /run/korvell-vpn. Created when missing.
std::string run_directory();
// The file that stands for a named event there.
std::string named_event_file(std::string_view name);

enum class EventReset : std::uint32_t { Manual = 1, Auto = 2 };
enum class WaitResult { Signaled, TimedOut, Failed };
using WaitTime = std::optional<std::chrono::milliseconds>;  // nothing: no time limit

class NamedEvent {
  public:
    // Creates the event, or opens it when it exists already (then `kind` and `initially_set`
    // do not apply, and `existed` tells so). Nothing with errno set on failure.
    static std::optional<NamedEvent> create(std::string_view name, EventReset kind, bool initially_set,
                                            bool* existed = nullptr);
    // Opens an existing event; nothing with errno ENOENT when no process has it open.
    static std::optional<NamedEvent> open(std::string_view name);

    NamedEvent(NamedEvent&&) noexcept;
    NamedEvent& operator=(NamedEvent&&) noexcept;
    ~NamedEvent();

    // A set wakes every waiter of a manual-reset event, also when a reset follows at once;
    // an auto-reset event lets exactly one waiter through.
    void set();
    void reset();
    bool is_set() const;
    WaitResult wait(WaitTime timeout);
    // Watches the event without sleeping for at most `spin`: true once it is set. Nothing is
    // taken, so a wait that follows passes without a system call; while nobody sleeps on the
    // event, its sets make none either.
    bool spin_until_set(std::chrono::microseconds spin) const;
    EventReset kind() const;
    const std::string& name() const { return name_; }

    // Waits until one of the events is set; its position, or nothing after the time limit
    // or a failure (then `result` tells which).
    static std::optional<std::size_t> wait_any(std::span<NamedEvent* const> events, WaitTime timeout,
                                               WaitResult* result = nullptr);

    struct Shared;

  private:
    NamedEvent(UniqueFd file, Shared* shared, std::string name);
    bool take_if_set();

    UniqueFd file_;
    Shared* shared_ = nullptr;
    std::string name_;
};

// A waiter that watches its event for `spin` before it sleeps, but only while the sets come
// closer together than that and no other thread wanted the processor meanwhile: then the spin
// saves a wake-up. On an idle tunnel each packet's next step is a thread that this one has just
// woken, which the scheduler likes to put on the waker's processor; a spin there would only
// keep it waiting, and a set that came while this thread was held off is no sign of a flow.
// For one thread.
class SpinningWaiter {
  public:
    explicit SpinningWaiter(std::chrono::microseconds spin) : spin_(spin) {}
    WaitResult wait(NamedEvent& event, WaitTime timeout);

  private:
    std::chrono::microseconds spin_;
    bool flowing_ = false;  // the last wait ended within the spin, undisturbed
    long held_off_ = 0;     // the thread's involuntary switches at the end of that wait
};

// A process-wide lock, recursive for the thread that holds it. A holder that dies releases it,
// and the next taker counts it as taken.
class NamedMutex {
  public:
    static std::optional<NamedMutex> create(std::string_view name, bool* existed = nullptr);
    static std::optional<NamedMutex> open(std::string_view name);

    NamedMutex(NamedMutex&&) noexcept;
    NamedMutex& operator=(NamedMutex&&) noexcept;
    ~NamedMutex();

    WaitResult lock(WaitTime timeout);
    bool try_lock() { return lock(std::chrono::milliseconds(0)) == WaitResult::Signaled; }
    void unlock();
    const std::string& name() const { return name_; }

    struct Owner;

  private:
    NamedMutex(UniqueFd file, std::string name);

    UniqueFd file_;
    std::string name_;
    Owner* owner_ = nullptr;
};

}  // namespace korvell::platform
