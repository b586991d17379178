#include "platform/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace korvell::platform {
namespace {

// The first words of struct sched_attr: size, policy, flags, nice, priority, runtime.
struct Attributes {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
};

TEST(Scheduling, AShortSliceChangesNeitherPolicyNorNiceValue) {
    std::thread([] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 5), 0);
        if (!request_short_slices())
            GTEST_SKIP() << "this kernel keeps its own slices";
        Attributes now{};
        ASSERT_EQ(::syscall(SYS_sched_getattr, 0, &now, sizeof now, 0), 0);
        EXPECT_EQ(now.runtime, 100'000u);
        EXPECT_EQ(now.policy, static_cast<std::uint32_t>(SCHED_OTHER));
        EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 5);
    }).join();
}

TEST(Scheduling, ANiceValueBelongsToTheThreadThatSetsIt) {
    const auto before = thread_nice();
    ASSERT_TRUE(before);
    std::thread([&] {
        ASSERT_TRUE(set_thread_nice(*before + 3));
        EXPECT_EQ(thread_nice(), *before + 3);
    }).join();
    EXPECT_EQ(thread_nice(), before);
}

}  // namespace
}  // namespace korvell::platform
