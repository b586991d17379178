// Echo requests (ping) from an ordinary account, for probing a path's MTU: a datagram ICMP
// socket, on which the host sets each request's identifier and checksum and hands back only the
// replies to this socket. Fragmentation is forbidden, so that a request larger than the path
// takes is refused, never cut up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/descriptor.h"

namespace korvell::platform {

enum class EchoResult { Answered, TooBig, TimedOut, Failed };

class EchoProbe {
  public:
    // Nothing, with errno set, when the host refuses such a socket to this account. Each send
    // and each wait for a reply gives up after `timeout`.
    static std::optional<EchoProbe> open(std::chrono::milliseconds timeout);

    // Sends an echo request with `data` behind its header to `target` (network order) and waits
    // for its reply. A reply to another request is passed over with a fresh request, at most
    // `retries` times. Each request takes the next number after `sequence`, which keeps the last.
    EchoResult echo(std::uint32_t target, std::span<const std::uint8_t> data, std::uint16_t& sequence,
                    int retries);

  private:
    explicit EchoProbe(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace korvell::platform
