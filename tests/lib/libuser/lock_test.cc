#include "lib/libuser/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include "lib/libuser/thread.h"
#include "test_install.h"

namespace korvell::user {
namespace {

TEST(Mutex, ZeroFilledMutexIsRecursiveForItsOwnerAndBusyForOthers) {
    alignas(mutex_t) unsigned char storage[sizeof(mutex_t)];
    std::memset(storage, 0, sizeof storage);
    auto* mutex = new (storage) mutex_t;
    EXPECT_EQ(mutex_lock(*mutex), 0);
    EXPECT_EQ(mutex_lock(*mutex), 0);
    EXPECT_EQ(std::async(std::launch::async, [&] { return mutex_trylock(*mutex); }).get(), -1);
    EXPECT_EQ(mutex_unlock(*mutex), 0);
    EXPECT_EQ(std::async(std::launch::async, [&] { return mutex_trylock(*mutex); }).get(), -1);
    EXPECT_EQ(mutex_unlock(*mutex), 0);
    EXPECT_EQ(std::async(std::launch::async,
                         [&] {
                             const int taken = mutex_trylock(*mutex);
                             if (taken == 0)
                                 mutex_unlock(*mutex);
                             return taken;
                         })
                  .get(),
              0);
    EXPECT_EQ(mutex_destroy(*mutex), 0);
}

TEST(Mutex, DestroyedMutexCanBeSetUpAgain) {
    for (const int kind : {1, 2}) {
        mutex_t mutex;
        ASSERT_EQ(mutex_init(mutex, kind), 0);
        EXPECT_EQ(mutex_lock(mutex), 0);
        EXPECT_EQ(mutex_lock(mutex), 0);
        EXPECT_EQ(mutex_unlock(mutex), 0);
        EXPECT_EQ(mutex_unlock(mutex), 0);
        EXPECT_EQ(mutex_destroy(mutex), 0);
        EXPECT_EQ(mutex_lock(mutex), 0);
        EXPECT_EQ(mutex_unlock(mutex), 0);
        EXPECT_EQ(mutex_destroy(mutex), 0);
    }
}

TEST(Condition, SignalsAreCountedAndRememberedUpToTheLimit) {
    cond_t condition;
    mutex_t mutex;
    EXPECT_EQ(cond_signal(condition), 0);
    EXPECT_EQ(cond_signal(condition), 0);
    mutex_lock(mutex);
    EXPECT_EQ(cond_wait(condition, mutex), 0);
    EXPECT_EQ(cond_wait(condition, mutex), 0);
    mutex_unlock(mutex);
    for (int i = 0; i < kCondMaxSignals; ++i)
        ASSERT_EQ(cond_signal(condition), 0);
    EXPECT_EQ(cond_signal(condition), -1);
}

TEST(Condition, EachSignalReleasesExactlyOneWaiter) {
    cond_t condition;
    mutex_t mutex;
    std::atomic<int> passed{0};
    auto waiter = [&] {
        mutex_lock(mutex);
        cond_wait(condition, mutex);
        ++passed;
        mutex_unlock(mutex);
    };
    std::thread a(waiter);
    std::thread b(waiter);
    cond_signal(condition);
    while (passed.load() < 1)
        std::this_thread::yield();
    EXPECT_EQ(passed.load(), 1);
    cond_signal(condition);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST(Rwlock, WaitingWriterKeepsNewReadersOut) {
    RWLOCK lock;
    RWLOCK_init(lock);
    ASSERT_EQ(RWLOCK_read(lock), 0);
    std::atomic<int> step{0};
    std::thread writer([&] {
        step = 1;
        RWLOCK_write(lock);
        step = 2;
        RWLOCK_unlock(lock, rwlock_mode::Write);
    });
    while (step.load() < 1)
        std::this_thread::yield();
    // Once the writer waits, a second reader must wait behind it. The writer announces itself
    // before it blocks; a try from here must not get ahead of it.
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        RWLOCK_read(lock);
        reader_in = true;
        EXPECT_EQ(step.load(), 2);  // only after the writer has been in
        RWLOCK_unlock(lock, rwlock_mode::Read);
    });
    EXPECT_EQ(step.load(), 1);
    RWLOCK_unlock(lock, rwlock_mode::Read);
    writer.join();
    reader.join();
    EXPECT_TRUE(reader_in.load());
}

TEST(Threads, JoinCollectsTheExitCodeAndUnknownIdsFail) {
    int code = -1;
    EXPECT_FALSE(thread_join(987654321, &code));
    const thread_id exits = thread_create([] { thread_exit(7); }, kThreadJoinable);
    ASSERT_NE(exits, 0u);
    EXPECT_TRUE(thread_join(exits, &code));
    EXPECT_EQ(code, 7);
    const thread_id returns =
        thread_create([](void*) -> void* { return reinterpret_cast<void*>(5); }, nullptr, kThreadJoinable);
    EXPECT_TRUE(thread_join(returns, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(thread_join(exits, &code));
    // A thread that the library did not start is told so and goes on.
    test::reports().reports.clear();
    thread_exit(3);
    EXPECT_EQ(test::reports().count(msg::event::ThreadExitForeign), 1);
    EXPECT_EQ(thread_self(), 0u);
    EXPECT_EQ(thread_set_priority(3), -1);
    EXPECT_EQ(thread_set_priority(0), 0);
}

TEST(Threads, TheLayerServesAgainAfterCleanupAndAnotherInit) {
    threads_init();
    threads_cleanup();
    threads_init();
    int code = -1;
    const thread_id exits = thread_create([] { thread_exit(4); }, kThreadJoinable);
    ASSERT_NE(exits, 0u);
    EXPECT_TRUE(thread_join(exits, &code));
    EXPECT_EQ(code, 4);
    mutex_t lazy;  // set up at its first lock
    EXPECT_EQ(mutex_lock(lazy), 0);
    EXPECT_EQ(mutex_unlock(lazy), 0);
}

}  // namespace
}  // namespace korvell::user
