// Waiting on several descriptors at once, and waking such a waiter from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/descriptor.h"

namespace korvell::platform {

// A descriptor of the set that is ready: readable, or broken (hung up or failed), which no read
// mends.
struct ReadyDescriptor {
    std::uint64_t tag = 0;  // as given to WaitSet::add
    bool broken = false;
};

// The descriptors a thread waits on for input. A descriptor leaves the set when it is closed.
class WaitSet {
  public:
    WaitSet();
    bool valid() const { return fd_.valid(); }

    // Watches `fd` for input, reported under `tag`; false with errno set.
    bool add(int fd, std::uint64_t tag);
    // Waits until a descriptor is ready or `timeout` has passed (none: no limit), and fills the
    // front of `ready`. The count filled: 0 after the timeout or a signal, -1 with errno set on
    // failure.
    int wait(std::span<ReadyDescriptor> ready, std::optional<std::chrono::milliseconds> timeout);

  private:
    UniqueFd fd_;
};

// A descriptor that turns readable when signalled, and stays so until cleared: many signals
// before a clear wake a waiter once.
class Wakeup {
  public:
    Wakeup();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // False with errno set when the wake-up cannot be given.
    bool signal();
    // Takes every signal given so far; false with errno set on failure.
    bool clear();

  private:
    UniqueFd fd_;
};

// A stop that threads wait for beside their descriptors (`wait_readable` with `fd()` among the
// wakes): once raised it stays raised and its descriptor stays readable, so that every waiter,
// now or later, sees it at once and no thread has to wake in steps to look for it. Without a
// descriptor (the system gave none) `fd()` is negative, and `wait_readable` then looks in steps.
class StopSignal {
  public:
    void raise() {
        raised_ = true;
        wake_.signal();
    }
    bool raised() const { return raised_; }
    explicit operator bool() const { return raised(); }
    int fd() const { return wake_.fd(); }

  private:
    std::atomic<bool> raised_{false};
    Wakeup wake_;
};

}  // namespace korvell::platform
