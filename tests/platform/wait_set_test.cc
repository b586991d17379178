#include "platform/wait_set.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/service.h"

namespace korvell::platform {
namespace {

using std::chrono::milliseconds;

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
