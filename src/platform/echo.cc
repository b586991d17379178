#include "platform/echo.h"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/wire.h"

namespace korvell::platform {

namespace {

constexpr std::uint8_t kEchoRequest = ICMP_ECHO;
constexpr std::uint8_t kEchoReply = ICMP_ECHOREPLY;
constexpr std::size_t kEchoHeader = 8;  // type, code, checksum, identifier, sequence
constexpr std::size_t kSequenceOffset = 6;
// The largest reply read; the rest of a longer one is of no interest.
constexpr std::size_t kReplyRoom = 1600;

}  // namespace

std::optional<EchoProbe> EchoProbe::open(std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd)
        return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timeval limit{
        static_cast<time_t>(seconds.count()),
        static_cast<suseconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
    // Probe: never fragmented, whatever the path's MTU is believed to be.
    const int dont_fragment = IP_PMTUDISC_PROBE;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dont_fragment, sizeof dont_fragment) != 0)
        return std::nullopt;
    return EchoProbe(std::move(fd));
}

EchoResult EchoProbe::echo(std::uint32_t target, std::span<const std::uint8_t> data, std::uint16_t& sequence,
                           int retries) {
    std::vector<std::uint8_t> request(kEchoHeader + data.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        wire::ByteWriter out(request);
        out.u8(kEchoRequest);
        out.zeros(kSequenceOffset - 1);  // the code, and the checksum and identifier that the host sets
        out.be_u16(++sequence);
        out.bytes(data);
        if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0)
            return errno == EMSGSIZE ? EchoResult::TooBig : EchoResult::Failed;
        std::array<std::uint8_t, kReplyRoom> reply{};
        const ssize_t got = ::recv(fd_.get(), reply.data(), reply.size(), 0);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? EchoResult::TimedOut
                   : errno == EMSGSIZE                     ? EchoResult::TooBig
                                                           : EchoResult::Failed;
        wire::ByteReader in(wire::Bytes(reply.data(), static_cast<std::size_t>(got)));
        const auto type = in.u8();
        const bool header = in.skip(kSequenceOffset - 1);
        const auto answered = in.be_u16();
        if (type && header && answered && *type == kEchoReply && *answered == sequence)
            return EchoResult::Answered;
    }
    return EchoResult::Failed;
}

}  // namespace korvell::platform
