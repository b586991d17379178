#include "platform/wait_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace korvell::platform {

namespace {

// Readiness taken from the kernel in one call; more waits for the next.
constexpr std::size_t kBatch = 64;

}  // namespace

WaitSet::WaitSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool WaitSet::add(int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

int WaitSet::wait(std::span<ReadyDescriptor> ready, std::optional<std::chrono::milliseconds> timeout) {
    std::array<epoll_event, kBatch> events{};
    const int room = static_cast<int>(std::min(ready.size(), events.size()));
    const int timeout_ms =
        timeout ? static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX))
                : -1;
    const int count = ::epoll_wait(fd_.get(), events.data(), room, timeout_ms);
    if (count < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < count; ++i)
        ready[i] = {events[i].data.u64, (events[i].events & (EPOLLERR | EPOLLHUP)) != 0};
    return count;
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool Wakeup::signal() {
    const std::uint64_t one = 1;
    // A full counter is readable already.
    return ::write(fd_.get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool Wakeup::clear() {
    std::uint64_t count = 0;
    return ::read(fd_.get(), &count, sizeof count) == sizeof count || errno == EAGAIN;
}

}  // namespace korvell::platform
