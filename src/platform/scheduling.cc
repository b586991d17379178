#include "platform/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvell::platform {

namespace {

// struct sched_attr as the kernel's first version has it (SCHED_ATTR_SIZE_VER0).
struct SchedAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // for the fair policies: the slice asked for, in nanoseconds
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttributes) == 48);

bool get_attributes(SchedAttributes& attributes) {
    attributes = {};
    return ::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0;
}

// On Linux a thread's id names it alone where the priority calls take a process.
id_t own_thread() {
    return static_cast<id_t>(::syscall(SYS_gettid));
}

}  // namespace

bool request_short_slices(std::chrono::microseconds slice) {
    SchedAttributes attributes;
    if (!get_attributes(attributes) || (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH))
        return false;
    // Policy and nice value as they are: only the slice changes.
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) != 0)
        return false;
    SchedAttributes now;
    return get_attributes(now) && now.runtime == attributes.runtime;
}

bool set_thread_nice(int nice) {
    return ::setpriority(PRIO_PROCESS, own_thread(), nice) == 0;
}

std::optional<int> thread_nice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, own_thread());
    if (nice == -1 && errno != 0)
        return std::nullopt;
    return nice;
}

}  // namespace korvell::platform
