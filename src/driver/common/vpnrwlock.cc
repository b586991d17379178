// The engine's reader/writer lock and the one wake event its contended takers sleep on.
#include "driver/common/vpnrwlock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "driver/common/vpnstats.h"

namespace korvell::engine {
namespace {

constexpr std::uint32_t kWriterBit = 1;
constexpr std::uint32_t kReaderStep = 2;
constexpr auto kWaitSlice = std::chrono::milliseconds(1);

// The wake event shared by every engine lock: a manual-reset event, set by a releaser and
// reset by a sleeper after its wait.
struct WakeEvent {
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
};

WakeEvent& Wake() {
    static WakeEvent event;
    return event;
}

void WakeSleepers() {
    auto& event = Wake();
    {
        std::lock_guard guard(event.mutex);
        event.signalled = true;
    }
    event.condition.notify_all();
}

// One sleep of a contended taker; `busy` tells whether the lock is still taken.
template <typename Busy>
void Sleep(Busy busy) {
    auto& stats = VpnLockWaitStats();
    auto& event = Wake();
    std::unique_lock guard(event.mutex);
    if (!busy()) {
        stats.retries.add(1);
        g_global.lock_retry_count.add(1);
        return;
    }
    stats.waits.add(1);
    if (!event.condition.wait_for(guard, kWaitSlice, [&] { return event.signalled; })) {
        stats.timeouts.add(1);
        g_global.lock_timeout_count.add(1);
    }
    event.signalled = false;
}

}  // namespace

LockWaitStats& VpnLockWaitStats() {
    static LockWaitStats stats;
    return stats;
}

void VpnRwLockInit(VpnRwLock& lock, int /*flag*/) {
    lock.state.store(0, std::memory_order_relaxed);
    lock.waiting_readers.store(0, std::memory_order_relaxed);
    lock.waiting_writers.store(0, std::memory_order_relaxed);
}

void VpnRwLockDestroy(VpnRwLock& /*lock*/) {}

bool VpnRwLockTryWrite(VpnRwLock& lock) {
    std::uint32_t expected = 0;
    return lock.state.compare_exchange_strong(expected, kWriterBit, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

void VpnRwLockWrite(VpnRwLock& lock) {
    lock.waiting_writers.fetch_add(1, std::memory_order_relaxed);
    while (!VpnRwLockTryWrite(lock))
        Sleep([&] { return lock.state.load(std::memory_order_relaxed) != 0; });
    lock.waiting_writers.fetch_sub(1, std::memory_order_relaxed);
}

void VpnRwLockRead(VpnRwLock& lock) {
    // A reader announces itself first, so a writer cannot enter; it then waits out a writer
    // that entered before it. A reader that already holds the lock passes at once: nesting.
    if ((lock.state.fetch_add(kReaderStep, std::memory_order_acquire) & kWriterBit) == 0)
        return;
    lock.waiting_readers.fetch_add(1, std::memory_order_relaxed);
    while ((lock.state.load(std::memory_order_acquire) & kWriterBit) != 0)
        Sleep([&] { return (lock.state.load(std::memory_order_relaxed) & kWriterBit) != 0; });
    lock.waiting_readers.fetch_sub(1, std::memory_order_relaxed);
}

void VpnRwUnlockRead(VpnRwLock& lock) {
    auto state = lock.state.load(std::memory_order_relaxed);
    do {
        if (state < kReaderStep)
            return;  // not held for reading: an unbalanced unlock changes nothing
    } while (!lock.state.compare_exchange_weak(state, state - kReaderStep, std::memory_order_release,
                                               std::memory_order_relaxed));
    auto now = state - kReaderStep;
    if (lock.waiting_readers.load(std::memory_order_relaxed) != 0 ||
        (lock.waiting_writers.load(std::memory_order_relaxed) != 0 && now == 0))
        WakeSleepers();
}

void VpnRwUnlockWrite(VpnRwLock& lock) {
    lock.state.fetch_and(~kWriterBit, std::memory_order_release);
    if (lock.waiting_readers.load(std::memory_order_relaxed) != 0 ||
        lock.waiting_writers.load(std::memory_order_relaxed) != 0)
        WakeSleepers();
}

}  // namespace korvell::engine
