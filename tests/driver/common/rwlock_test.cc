#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/common/vpnrwlock.h"

namespace korvell::engine::test {
namespace {

TEST(RwLock, AReaderTakesTheLockAgainWhileAWriterWaits) {
    VpnRwLock lock;
    VpnRwLockInit(lock);
    VpnRwLockRead(lock);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        WriteGuard guard(lock);
        written = true;
    });
    while (lock.waiting_writers.load() == 0)
        std::this_thread::yield();
    VpnRwLockRead(lock);  // nests: must not wait for the writer
    EXPECT_FALSE(written.load());
    VpnRwUnlockRead(lock);
    EXPECT_FALSE(written.load());
    VpnRwUnlockRead(lock);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(lock.state.load(), 0u);
}

TEST(RwLock, AWriterExcludesReadersAndOtherWriters) {
    VpnRwLock lock;
    VpnRwLockInit(lock);
    ASSERT_TRUE(VpnRwLockTryWrite(lock));
    EXPECT_FALSE(VpnRwLockTryWrite(lock));
    std::atomic<bool> read{false};
    std::thread reader([&] {
        ReadGuard guard(lock);
        read = true;
    });
    while (lock.waiting_readers.load() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(read.load());
    VpnRwUnlockWrite(lock);
    reader.join();
    EXPECT_TRUE(read.load());
    VpnRwUnlockRead(lock);  // unbalanced: changes nothing
    EXPECT_EQ(lock.state.load(), 0u);
}

TEST(RwLock, ManyThreadsKeepACounterExact) {
    VpnRwLock lock;
    VpnRwLockInit(lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (i % 4 == 0) {
                    WriteGuard guard(lock);
                    ++counter;
                } else {
                    ReadGuard guard(lock);
                    EXPECT_GE(counter, 0);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 20000);
}

}  // namespace
}  // namespace korvell::engine::test
