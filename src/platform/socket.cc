#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace korvell::platform {
namespace {

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;
    address.sin_port = endpoint.port;
    return address;
}

// A Unix socket path that fits sun_path with its NUL; false (ENAMETOOLONG) otherwise.
bool to_sockaddr(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

PeerAddress from_storage(const sockaddr_storage& storage) {
    PeerAddress peer;
    if (storage.ss_family == AF_UNIX) {
        peer.family = PeerAddress::Family::Local;
    } else if (storage.ss_family == AF_INET) {
        sockaddr_in address{};
        std::memcpy(&address, &storage, sizeof address);
        peer.family = PeerAddress::Family::Ipv4;
        peer.ipv4 = {address.sin_addr.s_addr, address.sin_port};
    }
    return peer;
}

// A wake-up descriptor that could not be made (negative) never turns readable: a wait beside it
// ends at least this often, so that its waiter still looks for what it would have been told.
constexpr std::chrono::milliseconds kUnwakeableSlice{250};
constexpr std::size_t kWakesMax = 4;

// Waits for `events` on `fd`, or input on one of `wakes`, for at most `timeout`; a signal
// leaves the time that was left, not the whole of it again.
Readiness wait_for(int fd, short events, std::initializer_list<int> wakes,
                   std::optional<std::chrono::milliseconds> timeout) {
    if (wakes.size() > kWakesMax) {
        errno = EINVAL;
        return Readiness::Failed;
    }
    std::array<pollfd, kWakesMax + 1> entries{};
    entries[0] = {fd, events, 0};  // poll passes over a negative descriptor
    nfds_t count = 1;
    for (int wake : wakes) {
        entries[count++] = {wake, POLLIN, 0};
        if (wake < 0 && (!timeout || *timeout > kUnwakeableSlice))
            timeout = kUnwakeableSlice;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        const int limit =
            deadline ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                            std::max(Clock::duration::zero(), *deadline - Clock::now()))
                                            .count())
                     : -1;
        const int result = ::poll(entries.data(), count, limit);
        if (result > 0)
            return entries[0].revents != 0 ? Readiness::Ready : Readiness::TimedOut;
        if (result == 0)
            return Readiness::TimedOut;
        if (errno != EINTR)
            return Readiness::Failed;
    }
}

// No socket, naming the step that failed; errno is the step's (the closed socket keeps it).
UniqueFd failure(ListenStep* failed, ListenStep step) {
    if (failed != nullptr)
        *failed = step;
    return UniqueFd();
}

}  // namespace

UniqueFd tcp_socket() {
    return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

UniqueFd udp_socket() {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

UniqueFd udp_bind(Ipv4Endpoint local, ListenStep* failed) {
    UniqueFd fd = udp_socket();
    if (!fd)
        return failure(failed, ListenStep::Socket);
    const auto address = to_sockaddr(local);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failure(failed, ListenStep::Bind);
    return fd;
}

UniqueFd tcp_listen(Ipv4Endpoint local, int backlog, ListenStep* failed) {
    UniqueFd fd = tcp_socket();
    if (!fd)
        return failure(failed, ListenStep::Socket);
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto address = to_sockaddr(local);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failure(failed, ListenStep::Bind);
    if (::listen(fd.get(), backlog) != 0)
        return failure(failed, ListenStep::Listen);
    return fd;
}

UniqueFd tcp_connect(Ipv4Endpoint remote) {
    UniqueFd fd = tcp_socket();
    if (!fd)
        return fd;
    const auto address = to_sockaddr(remote);
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return UniqueFd();
    return fd;
}

bool connect_socket(int socket, Ipv4Endpoint remote) {
    const auto address = to_sockaddr(remote);
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

UniqueFd unix_listen(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!to_sockaddr(path, address))
        return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd unix_connect(const std::string& path) {
    sockaddr_un address;
    if (!to_sockaddr(path, address))
        return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd accept_connection(int listener, PeerAddress* peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int fd;
    do {
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && peer != nullptr)
        *peer = from_storage(storage);
    return UniqueFd(fd);
}

std::optional<Ipv4Endpoint> local_endpoint(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return std::nullopt;
    return Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
}

std::optional<PeerAddress> peer_address(int socket) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return std::nullopt;
    return from_storage(storage);
}

long send_all(int socket, std::span<const std::uint8_t> data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto result = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<std::size_t>(result);
    }
    return static_cast<long>(sent);
}

long send_some(int socket, std::span<const std::uint8_t> data, bool wait) {
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;) {
        const auto result = ::send(socket, data.data(), data.size(), flags);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

long receive_some(int socket, std::span<std::uint8_t> into) {
    for (;;) {
        const auto result = ::recv(socket, into.data(), into.size(), 0);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

long read_descriptor(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const auto result = ::read(fd, into.data(), into.size());
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

long write_descriptor(int fd, std::span<const std::uint8_t> data) {
    for (;;) {
        const auto result = ::write(fd, data.data(), data.size());
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

long send_to(int socket, std::span<const std::uint8_t> data, Ipv4Endpoint to) {
    const auto address = to_sockaddr(to);
    for (;;) {
        const auto result = ::sendto(socket, data.data(), data.size(), MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

Readiness wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(fd, POLLIN, {}, timeout);
}

Readiness wait_readable(int fd, std::initializer_list<int> wakes,
                        std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(fd, POLLIN, wakes, timeout);
}

Readiness wait_writable(int fd, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(fd, POLLOUT, {}, timeout);
}

bool set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace korvell::platform
