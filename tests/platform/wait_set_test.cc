#include "platform/wait_set.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "platform/service.h"
#include "platform/socket.h"

namespace korvell::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Pipe {
    Pipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe(ends), 0);
        reader.reset(ends[0]);
        writer.reset(ends[1]);
    }
    UniqueFd reader, writer;
};

constexpr std::uint64_t kWakeTag = 7;
constexpr std::uint64_t kPipeTag = 9;

TEST(WaitSet, AWakeupGivenManyTimesIsReportedOnceAndGoneOnceCleared) {
    WaitSet waits;
    Wakeup wakeup;
    ASSERT_TRUE(waits.valid() && wakeup.valid());
    ASSERT_TRUE(waits.add(wakeup.fd(), kWakeTag));
    std::array<ReadyDescriptor, 4> ready;
    EXPECT_EQ(waits.wait(ready, milliseconds(0)), 0);

    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(wakeup.signal());
    }).join();
    ASSERT_EQ(waits.wait(ready, std::nullopt), 1);
    EXPECT_EQ(ready[0].tag, kWakeTag);
    EXPECT_FALSE(ready[0].broken);

    EXPECT_TRUE(wakeup.clear());
    EXPECT_EQ(waits.wait(ready, milliseconds(0)), 0);
    EXPECT_TRUE(wakeup.clear());  // nothing to take is no failure
}

TEST(WaitSet, AHungUpDescriptorIsBrokenAndAClosedOneLeavesTheSet) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    WaitSet waits;
    ASSERT_TRUE(waits.add(reader.get(), kPipeTag));
    std::array<ReadyDescriptor, 4> ready;

    writer.reset();
    ASSERT_EQ(waits.wait(ready, milliseconds(0)), 1);
    EXPECT_EQ(ready[0].tag, kPipeTag);
    EXPECT_TRUE(ready[0].broken);

    reader.reset();
    EXPECT_EQ(waits.wait(ready, milliseconds(0)), 0);
}

// A waiter whose stop could not be given a descriptor still returns to look at the stop.
TEST(WaitReadable, AWakeThatCouldNotBeMadeStillEndsAWaitWithoutLimit) {
    Pipe quiet;
    auto waiting =
        std::async(std::launch::async, [&] { return wait_readable(quiet.reader.get(), {-1}, std::nullopt); });
    const bool returned = waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        ASSERT_EQ(::write(quiet.writer.get(), "x", 1), 1);  // lets the waiter go
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(waiting.get(), returned ? Readiness::TimedOut : Readiness::Ready);
}

// More wakes than fit are refused, not dropped: the last one may be the stop.
TEST(WaitReadable, MoreThanFourWakesFailRatherThanLoseTheLast) {
    Pipe data;
    std::array<Wakeup, 5> wakes;
    ASSERT_TRUE(wakes[4].signal());
    const auto ready = wait_readable(
        data.reader.get(), {wakes[0].fd(), wakes[1].fd(), wakes[2].fd(), wakes[3].fd(), wakes[4].fd()},
        milliseconds(0));
    EXPECT_EQ(ready, Readiness::Failed);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(wait_readable(data.reader.get(), {wakes[4].fd()}, std::nullopt), Readiness::TimedOut);
}

void no_action(int) {}

// Signals that keep coming do not stretch a wait past its limit.
TEST(WaitReadable, SignalsDuringAWaitLeaveItsLimitAsItWas) {
    struct sigaction handler {
    }, before{};
    handler.sa_handler = no_action;
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before), 0);
    Pipe quiet;
    Wakeup wake;
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        for (int i = 0; i < 60 && !done; ++i) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    const auto started = Clock::now();
    EXPECT_EQ(wait_readable(quiet.reader.get(), {wake.fd()}, milliseconds(300)), Readiness::TimedOut);
    const auto took = Clock::now() - started;
    done = true;
    signaller.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_LT(took, milliseconds(1500));
    EXPECT_GE(took, milliseconds(300));
}

TEST(StopRequest, ASigtermMakesTheDescriptorReadableInsteadOfEndingTheProcess) {
    // On a thread of its own, so that the signal stays blocked there alone.
    std::thread([] {
        const auto stop = stop_request_descriptor();
        ASSERT_TRUE(stop);
        WaitSet waits;
        ASSERT_TRUE(waits.add(stop.get(), kWakeTag));
        std::array<ReadyDescriptor, 1> ready;
        EXPECT_EQ(waits.wait(ready, milliseconds(0)), 0);
        ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
        ASSERT_EQ(waits.wait(ready, milliseconds(1000)), 1);
        EXPECT_EQ(ready[0].tag, kWakeTag);
        signalfd_siginfo taken{};
        ASSERT_EQ(::read(stop.get(), &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
        EXPECT_EQ(taken.ssi_signo, static_cast<std::uint32_t>(SIGTERM));
    }).join();
}

}  // namespace
}  // namespace korvell::platform
