#include "lib/libuser/lock.h"

#include <cerrno>
#include <cstdlib>

#include "lib/libuser/daemon.h"
#include "lib/libuser/runtime_report.h"
#include "lib/libuser/thread.h"
#include "messages/catalogue.h"

namespace korvell::user {
namespace {

// Guards the one-time set-up of zero-filled mutexes; itself constant-initialised.
pthread_mutex_t set_up_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr std::uint16_t kind_value(mutex_kind kind) {
    return static_cast<std::uint16_t>(kind);
}

void report_lock_failure(msg::Id event, int error) {
    detail::report({.event = event,
                    .reason = msg::reason::NoMemory,
                    .text = {},
                    .system_error = error,
                    .code = msg::reason::Failure,
                    .args = {}});
}

int init_native(pthread_mutex_t& native, bool robust) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (robust)
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int error = pthread_mutex_init(&native, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error;
}

// A robust mutex whose owner died is taken, made consistent, and counts as taken.
int after_lock(pthread_mutex_t& native, int error) {
    if (error == EOWNERDEAD) {
        pthread_mutex_consistent(&native);
        return 0;
    }
    return error;
}

}  // namespace

void mutex_t::set_up(mutex_t& mutex) {
    if (mutex.kind_.load(std::memory_order_acquire) != 0)
        return;
    threads_init();
    pthread_mutex_lock(&set_up_lock);
    if (mutex.kind_.load(std::memory_order_relaxed) == 0) {
        if (init_native(mutex.native_, false) == 0)
            mutex.kind_.store(kind_value(mutex_kind::Critical), std::memory_order_release);
    }
    pthread_mutex_unlock(&set_up_lock);
}

void mutex_t::lock() {
    mutex_lock(*this);
}
void mutex_t::unlock() {
    mutex_unlock(*this);
}
bool mutex_t::try_lock() {
    return mutex_trylock(*this) == 0;
}

int mutex_init(mutex_t& mutex, int kind) {
    if (kind == 0)
        return 0;
    const int error = init_native(mutex.native_, kind != kind_value(mutex_kind::Critical));
    if (error != 0) {
        errno = error;
        report_lock_failure(msg::event::MutexNotCreated, error);
        return 1;
    }
    mutex.kind_.store(static_cast<std::uint16_t>(kind), std::memory_order_release);
    return 0;
}

int mutex_lock(mutex_t& mutex) {
    mutex_t::set_up(mutex);
    const int error = after_lock(mutex.native_, pthread_mutex_lock(&mutex.native_));
    if (error != 0) {
        errno = error;
        report_lock_failure(msg::event::MutexWaitFailed, error);
        return 1;
    }
    return 0;
}

int mutex_trylock(mutex_t& mutex) {
    mutex_t::set_up(mutex);
    const int error = after_lock(mutex.native_, pthread_mutex_trylock(&mutex.native_));
    if (error == EBUSY)
        return -1;
    if (error != 0) {
        errno = error;
        report_lock_failure(msg::event::MutexWaitFailed, error);
        return -1;
    }
    return 0;
}

int mutex_unlock(mutex_t& mutex) {
    const int error = pthread_mutex_unlock(&mutex.native_);
    if (error != 0) {
        errno = error;
        report_lock_failure(msg::event::MutexReleaseFailed, error);
        return 1;
    }
    return 0;
}

int mutex_destroy(mutex_t& mutex) {
    const auto kind = mutex.kind_.load(std::memory_order_acquire);
    if (kind == 0)
        return 0;
    const int error = pthread_mutex_destroy(&mutex.native_);
    mutex.native_ = pthread_mutex_t{};
    mutex.kind_.store(0, std::memory_order_release);
    if (error != 0 && kind != kind_value(mutex_kind::Critical)) {
        errno = error;
        report_lock_failure(msg::event::MutexCloseFailed, error);
        return 1;
    }
    return 0;
}

// Conditions: a count under the condition's own guard. The zero-filled guard and wake-up are
// valid as they stand, so set-up has nothing left to do.
int cond_init(cond_t& /*condition*/) {
    return 0;
}

int cond_signal(cond_t& condition) {
    pthread_mutex_lock(&condition.guard_);
    if (condition.count_ >= kCondMaxSignals) {
        pthread_mutex_unlock(&condition.guard_);
        errno = EOVERFLOW;
        return -1;
    }
    ++condition.count_;
    pthread_cond_signal(&condition.ready_);
    pthread_mutex_unlock(&condition.guard_);
    return 0;
}

int cond_wait(cond_t& condition, mutex_t& mutex) {
    if (mutex_unlock(mutex) != 0)
        return -1;
    pthread_mutex_lock(&condition.guard_);
    while (condition.count_ == 0)
        pthread_cond_wait(&condition.ready_, &condition.guard_);
    --condition.count_;
    pthread_mutex_unlock(&condition.guard_);
    return mutex_lock(mutex) == 0 ? 0 : -1;
}

// RWLOCK: readers are admitted only while no writer holds the lock or waits for it; a writer
// waits until the readers inside have left. Admission is decided under one guard, so a reader
// can never slip in between a writer's decision and its entry.
int RWLOCK_init(RWLOCK& lock) {
    const int error = pthread_cond_init(&lock.changed_, nullptr);
    if (error != 0) {
        detail::report({.event = msg::event::RwlockNotCreated,
                        .reason = msg::reason::NoMemory,
                        .text = "RWLOCK_init",
                        .system_error = error,
                        .code = msg::reason::Failure,
                        .args = {}});
        end_process(1);
    }
    lock.readers_ = 0;
    lock.writers_waiting_ = 0;
    lock.writer_ = false;
    return 0;
}

int RWLOCK_read(RWLOCK& lock) {
    pthread_mutex_lock(&lock.guard_);
    while (lock.writer_ || lock.writers_waiting_ > 0)
        pthread_cond_wait(&lock.changed_, &lock.guard_);
    ++lock.readers_;
    pthread_mutex_unlock(&lock.guard_);
    return 0;
}

int RWLOCK_write(RWLOCK& lock) {
    pthread_mutex_lock(&lock.guard_);
    ++lock.writers_waiting_;
    while (lock.writer_ || lock.readers_ > 0)
        pthread_cond_wait(&lock.changed_, &lock.guard_);
    --lock.writers_waiting_;
    lock.writer_ = true;
    pthread_mutex_unlock(&lock.guard_);
    return 0;
}

int RWLOCK_unlock(RWLOCK& lock, int mode) {
    pthread_mutex_lock(&lock.guard_);
    if (mode == static_cast<int>(rwlock_mode::Write)) {
        lock.writer_ = false;
        pthread_cond_broadcast(&lock.changed_);
    } else if (lock.readers_ > 0 && --lock.readers_ == 0) {
        pthread_cond_broadcast(&lock.changed_);
    }
    pthread_mutex_unlock(&lock.guard_);
    return 0;
}

}  // namespace korvell::user
