// The engine's reader/writer lock. Readers nest (a thread that holds a read lock may take it
// again), which std::shared_mutex does not allow; a writer excludes everyone. A contended
// taker sleeps on one wake event shared by every engine lock, at most 1 ms at a time, and then
// tests again, so that a lost wake-up costs a millisecond and never a hang.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/common/param.h"

namespace korvell::engine {

struct VpnRwLock {
    std::atomic<std::uint32_t> state{0};  // bit 0: a writer holds it; each reader adds 2
    std::atomic<std::uint32_t> waiting_readers{0};
    std::atomic<std::uint32_t> waiting_writers{0};
};

// `flag` 0 runs the platform's per-lock set-up (none here).
void VpnRwLockInit(VpnRwLock& lock, int flag = 0);
void VpnRwLockDestroy(VpnRwLock& lock);
void VpnRwLockWrite(VpnRwLock& lock);
bool VpnRwLockTryWrite(VpnRwLock& lock);
void VpnRwLockRead(VpnRwLock& lock);
void VpnRwUnlockRead(VpnRwLock& lock);
void VpnRwUnlockWrite(VpnRwLock& lock);

// Waits of contended takers, shown as Windows/Lock Waits, Global/LockTimeoutCount and
// Global/LockRetryCount.
struct LockWaitStats {
    Param32 waits;
    Param32 timeouts;
    Param32 retries;
};
LockWaitStats& VpnLockWaitStats();

class ReadGuard {
  public:
    explicit ReadGuard(VpnRwLock& lock) : lock_(lock) { VpnRwLockRead(lock_); }
    ~ReadGuard() { VpnRwUnlockRead(lock_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

  private:
    VpnRwLock& lock_;
};

class WriteGuard {
  public:
    explicit WriteGuard(VpnRwLock& lock) : lock_(&lock) { VpnRwLockWrite(lock); }
    ~WriteGuard() {
        if (lock_ != nullptr)
            VpnRwUnlockWrite(*lock_);
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // A guard that only tries; owns() tells whether it got the lock.
    static WriteGuard Try(VpnRwLock& lock) { return WriteGuard(VpnRwLockTryWrite(lock) ? &lock : nullptr); }
    bool owns() const { return lock_ != nullptr; }

    WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

  private:
    explicit WriteGuard(VpnRwLock* lock) : lock_(lock) {}
    VpnRwLock* lock_;
};

}  // namespace korvell::engine
