// Sockets as the programs use them: IPv4 TCP and UDP, and Unix stream sockets. Every
// descriptor is close-on-exec, and no send raises SIGPIPE: a peer that went away is an error
// return (EPIPE), never a signal that ends the process.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "platform/address_text.h"
#include "platform/descriptor.h"

namespace korvell::platform {

// An IPv4 endpoint; address and port in network byte order, as the system keeps them.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// The other end of a connected socket: a Unix socket peer, or an IPv4 one with its endpoint.
struct PeerAddress {
    enum class Family { Local, Ipv4, Other };
    Family family = Family::Other;
    Ipv4Endpoint ipv4;
};

inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1, host order

// Each returns an invalid descriptor with errno set on failure.
UniqueFd tcp_socket();
UniqueFd udp_socket();
enum class ListenStep { Socket, Bind, Listen };
// Binds (address reuse on) and listens; port 0 lets the system choose. On failure `failed`,
// when given, tells which step failed.
UniqueFd tcp_listen(Ipv4Endpoint local, int backlog, ListenStep* failed = nullptr);
// A UDP socket bound to the endpoint (port 0: any free port). On failure `failed`, when
// given, tells whether creating or binding failed.
UniqueFd udp_bind(Ipv4Endpoint local, ListenStep* failed = nullptr);
UniqueFd tcp_connect(Ipv4Endpoint remote);
// Connects an existing socket (a UDP socket then sends to and hears only that peer); false
// with errno set.
bool connect_socket(int socket, Ipv4Endpoint remote);
UniqueFd unix_listen(const std::string& path, int backlog);
UniqueFd unix_connect(const std::string& path);
// Accepts one connection; the peer's address is written when one is asked for.
UniqueFd accept_connection(int listener, PeerAddress* peer = nullptr);

// The endpoint a socket is bound to, for a listener on port 0.
std::optional<Ipv4Endpoint> local_endpoint(int socket);
// The peer of a connected socket; nothing, with errno set, when it has none.
std::optional<PeerAddress> peer_address(int socket);

// Sends every byte, retrying after interruptions; the count sent, or -1 with errno set.
long send_all(int socket, std::span<const std::uint8_t> data);
// One send of what fits now; -1 with errno set (EAGAIN when the socket is full).
long send_some(int socket, std::span<const std::uint8_t> data, bool wait);
// One receive after interruptions are retried: the count, 0 at end of stream, -1 on error.
long receive_some(int socket, std::span<std::uint8_t> into);
// One read or write of a plain descriptor after interruptions are retried: the count, 0 at end
// of file, -1 with errno set.
long read_descriptor(int fd, std::span<std::uint8_t> into);
long write_descriptor(int fd, std::span<const std::uint8_t> data);
// Sends a datagram to an IPv4 endpoint.
long send_to(int socket, std::span<const std::uint8_t> data, Ipv4Endpoint to);

enum class Readiness { Ready, TimedOut, Failed };
// Waits until the descriptor can be read (or written), at most the given time.
Readiness wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout);
// The same, but the wait also ends, as TimedOut, once one of `wakes` turns readable: a stop or
// another thread's wake-up, which the caller then looks at. A negative `fd` waits on `wakes`
// alone. A negative wake (one that could not be made) bounds the wait to a quarter of a second,
// so that the caller still looks in time. More than four wakes fail (EINVAL).
Readiness wait_readable(int fd, std::initializer_list<int> wakes,
                        std::optional<std::chrono::milliseconds> timeout);
Readiness wait_writable(int fd, std::optional<std::chrono::milliseconds> timeout);

bool set_nonblocking(int fd, bool on);

}  // namespace korvell::platform
