// Locks that the library's records embed: the recursive mutex_t, counting conditions and the
// writer-preferring RWLOCK. Zero-filled storage is a valid, unlocked mutex and an empty
// condition; none of them has a destructor, so a global one stays usable while the process
// ends under running threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace korvell::user {

enum class mutex_kind : std::uint16_t {
    None = 0,      // set up as a critical section at its first lock
    Critical = 1,  // recursive for its owner
    Kernel = 2,    // recursive; a lock abandoned by a dead owner counts as taken
};

class mutex_t {
  public:
    constexpr mutex_t() = default;
    mutex_t(const mutex_t&) = delete;
    mutex_t& operator=(const mutex_t&) = delete;

    // BasicLockable, for std::lock_guard and std::scoped_lock.
    void lock();
    void unlock();
    bool try_lock();

  private:
    friend int mutex_init(mutex_t&, int);
    friend int mutex_lock(mutex_t&);
    friend int mutex_trylock(mutex_t&);
    friend int mutex_unlock(mutex_t&);
    friend int mutex_destroy(mutex_t&);
    static void set_up(mutex_t& mutex);

    pthread_mutex_t native_{};
    std::atomic<std::uint16_t> kind_{0};
};

// 0, or 1 after a report. Kind 1 a critical section, 0 nothing yet, another a kernel mutex.
int mutex_init(mutex_t& mutex, int kind);
int mutex_lock(mutex_t& mutex);
// 0 when taken, -1 when busy.
int mutex_trylock(mutex_t& mutex);
int mutex_unlock(mutex_t& mutex);
// Leaves the record unset (kind 0), so that it may be used again.
int mutex_destroy(mutex_t& mutex);

// A counting semaphore: each signal lets exactly one wait through, a signal given while nobody
// waits is remembered, and at most kCondMaxSignals are remembered.
inline constexpr int kCondMaxSignals = 64;

class cond_t {
  public:
    constexpr cond_t() = default;
    cond_t(const cond_t&) = delete;
    cond_t& operator=(const cond_t&) = delete;

  private:
    friend int cond_init(cond_t&);
    friend int cond_wait(cond_t&, mutex_t&);
    friend int cond_signal(cond_t&);
    pthread_mutex_t guard_{};  // zero is PTHREAD_MUTEX_INITIALIZER
    pthread_cond_t ready_{};   // zero is PTHREAD_COND_INITIALIZER
    int count_ = 0;
};

int cond_init(cond_t& condition);
// Releases the mutex once, waits for a signal without time limit, takes the mutex again.
int cond_wait(cond_t& condition, mutex_t& mutex);
// -1 when kCondMaxSignals signals are already waiting to be taken.
int cond_signal(cond_t& condition);

// Readers share it, a writer holds it alone, and a waiting writer keeps new readers out.
class RWLOCK {
  public:
    constexpr RWLOCK() = default;
    RWLOCK(const RWLOCK&) = delete;
    RWLOCK& operator=(const RWLOCK&) = delete;

  private:
    friend int RWLOCK_init(RWLOCK&);
    friend int RWLOCK_read(RWLOCK&);
    friend int RWLOCK_write(RWLOCK&);
    friend int RWLOCK_unlock(RWLOCK&, int);
    pthread_mutex_t guard_{};
    pthread_cond_t changed_{};
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};

enum class rwlock_mode : int { Read = 1, Write = 2 };

int RWLOCK_init(RWLOCK& lock);
int RWLOCK_read(RWLOCK& lock);
int RWLOCK_write(RWLOCK& lock);
// mode 1 releases a read hold, mode 2 the write hold.
int RWLOCK_unlock(RWLOCK& lock, int mode);
inline int RWLOCK_unlock(RWLOCK& lock, rwlock_mode mode) {
    return RWLOCK_unlock(lock, static_cast<int>(mode));
}

}  // namespace korvell::user
