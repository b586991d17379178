#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvell::platform {
namespace {

using namespace std::chrono_literals;

// Each test has a run directory of its own, so that no object outlives it.
class NamedObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvell-events-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        ::setenv("VURIROZOD", directory_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The count of waiters that the event's file holds (its fifth word).
    std::uint32_t waiters_of(const std::string& name) {
        std::ifstream file(directory_ / "run" / (name + ".event"), std::ios::binary);
        std::uint32_t words[5] = {};
        file.read(reinterpret_cast<char*>(words), sizeof words);
        return words[4];
    }

    std::filesystem::path directory_;
};

TEST_F(NamedObjects, ASetFollowedAtOnceByAResetWakesEveryWaiter) {
    auto event = NamedEvent::create("Global\\Wake", EventReset::Manual, false);
    ASSERT_TRUE(event);
    constexpr int kWaiters = 3;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            auto mine = NamedEvent::open("Global\\Wake");
            ASSERT_TRUE(mine);
            if (mine->wait(10s) == WaitResult::Signaled)
                ++woken;
        });
    }
    // The waiters count themselves in the event's file before they sleep.
    while (waiters_of("Wake") < kWaiters)
        std::this_thread::yield();
    event->set();
    event->reset();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_FALSE(event->is_set());
}

TEST_F(NamedObjects, AnAutoResetEventLetsOneWaiterThroughForEachSet) {
    auto event = NamedEvent::create("Auto", EventReset::Auto, true);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->wait(0ms), WaitResult::Signaled);
    EXPECT_EQ(event->wait(0ms), WaitResult::TimedOut);
    event->set();
    auto other = NamedEvent::open("Auto");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->wait(0ms), WaitResult::Signaled);
    EXPECT_EQ(event->wait(10ms), WaitResult::TimedOut);
}

TEST_F(NamedObjects, WaitAnyTellsWhichEventWasSet) {
    auto first = NamedEvent::create("First", EventReset::Manual, false);
    auto second = NamedEvent::create("Second", EventReset::Manual, false);
    ASSERT_TRUE(first && second);
    NamedEvent* both[] = {&*first, &*second};
    WaitResult result;
    EXPECT_EQ(NamedEvent::wait_any(both, 10ms, &result), std::nullopt);
    EXPECT_EQ(result, WaitResult::TimedOut);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        second->set();
    });
    EXPECT_EQ(NamedEvent::wait_any(both, 10s), 1u);
    setter.join();
}

// A set that finds nobody asleep makes no wake-up call: a waiter that comes just then must
// still see it. Two threads hand a token back and forth; one lost wake-up stalls them.
TEST_F(NamedObjects, SetsRacingWithWaitersAreNeverLost) {
    auto ping = NamedEvent::create("Ping", EventReset::Auto, false);
    auto pong = NamedEvent::create("Pong", EventReset::Auto, false);
    ASSERT_TRUE(ping && pong);
    constexpr int kRounds = 20000;
    std::atomic<int> stalls{0};
    std::thread other([&] {
        auto in = NamedEvent::open("Ping");
        auto out = NamedEvent::open("Pong");
        for (int i = 0; i < kRounds; ++i) {
            if (in->wait(5s) != WaitResult::Signaled)
                ++stalls;
            out->set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping->set();
        if (pong->wait(5s) != WaitResult::Signaled)
            ++stalls;
    }
    other.join();
    EXPECT_EQ(stalls.load(), 0);
}

TEST_F(NamedObjects, ASpinEndsWhenTheEventIsSetAndTakesNothing) {
    auto event = NamedEvent::create("Spin", EventReset::Auto, false);
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->spin_until_set(100us));
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        event->set();
    });
    EXPECT_TRUE(event->spin_until_set(10s));
    setter.join();
    // The spin only looked: the set is still there for one wait.
    EXPECT_EQ(event->wait(0ms), WaitResult::Signaled);
    EXPECT_EQ(event->wait(0ms), WaitResult::TimedOut);
}

TEST_F(NamedObjects, AWaiterDoesNotSpinAfterAWaitLongerThanItsSpin) {
    // An idle tunnel's packet: the wait that took it lasted longer than the spin, so the wait
    // after it sleeps at once rather than watching the event for the whole spin.
    constexpr auto kSpin = 200ms;
    auto event = NamedEvent::create("Slow", EventReset::Auto, false);
    ASSERT_TRUE(event);
    SpinningWaiter waiter(kSpin);
    std::thread setter([&] {
        std::this_thread::sleep_for(kSpin + 100ms);
        event->set();
    });
    EXPECT_EQ(waiter.wait(*event, 10s), WaitResult::Signaled);
    setter.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.wait(*event, 0ms), WaitResult::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSpin / 2);
}

TEST_F(NamedObjects, AnEventExistsOnlyWhileAProcessHoldsIt) {
    EXPECT_FALSE(NamedEvent::open("Held"));
    EXPECT_EQ(errno, ENOENT);
    const pid_t child = ::fork();
    if (child == 0) {
        auto held = NamedEvent::create("Held", EventReset::Manual, true);
        ::pause();  // killed below, holding the event
        std::_Exit(0);
    }
    // The child's event appears; after the child is killed it is gone, and a new creator
    // starts it afresh (unset, as it asks).
    while (!NamedEvent::open("Held"))
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(NamedEvent::open("Held")->is_set());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(NamedEvent::open("Held"));
    bool existed = true;
    auto fresh = NamedEvent::create("Held", EventReset::Manual, false, &existed);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(fresh->is_set());
}

TEST_F(NamedObjects, AMutexIsRecursiveForItsThreadAndFreedWhenItsHolderDies) {
    auto mutex = NamedMutex::create("Lock");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->lock(std::nullopt), WaitResult::Signaled);
    EXPECT_EQ(mutex->lock(0ms), WaitResult::Signaled);  // again, on the same thread
    std::thread other([&] { EXPECT_EQ(mutex->lock(10ms), WaitResult::TimedOut); });
    other.join();
    mutex->unlock();
    mutex->unlock();

    const pid_t child = ::fork();
    if (child == 0) {
        auto mine = NamedMutex::open("Lock");
        if (mine && mine->lock(std::nullopt) == WaitResult::Signaled)
            ::pause();
        std::_Exit(1);
    }
    // Wait until the child holds it, then kill the child: the lock is free again.
    while (mutex->try_lock()) {
        mutex->unlock();
        std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(mutex->lock(1s), WaitResult::Signaled);
    mutex->unlock();
}

}  // namespace
}  // namespace korvell::platform
