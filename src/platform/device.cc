#include "platform/device.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvell::platform {

namespace {

constexpr DeviceStatus kBadRequest = 0xC000'000D;  // the driver's "invalid parameter"
constexpr int kBacklog = 16;

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd seqpacket_socket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd) {
        const int size = static_cast<int>(2 * kDeviceMaxMessage);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return fd;
}

// Sends one datagram made of a header and a body, with a descriptor beside it when one is given.
bool send_datagram(int socket, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                   int pass_fd = -1) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(head.size() + body.size());
}

// Receives one datagram; its true length (which may exceed the buffer) and any descriptor with it.
ssize_t receive_datagram(int socket, std::span<std::uint8_t> into, UniqueFd* passed = nullptr) {
    iovec part{into.data(), into.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(socket, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (passed != nullptr)
            passed->reset(fd);
        else
            ::close(fd);
    }
    return got;
}

template <typename T>
std::span<const std::uint8_t> bytes_of(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

}  // namespace

std::optional<Device> Device::open(const std::string& socket_path, DeviceStatus* status) {
    DeviceStatus ignored;
    DeviceStatus& result = status != nullptr ? *status : ignored;
    result = kDeviceGone;
    const auto address = socket_address(socket_path);
    if (!address)
        return std::nullopt;
    UniqueFd socket = seqpacket_socket();
    if (!socket)
        return std::nullopt;
    int rc;
    do
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return std::nullopt;
    DeviceReplyHeader answer{};
    UniqueFd area;
    const ssize_t got =
        receive_datagram(socket.get(), {reinterpret_cast<std::uint8_t*>(&answer), sizeof answer}, &area);
    if (got != static_cast<ssize_t>(sizeof answer)) {
        errno = got == 0 ? ECONNRESET : (got < 0 ? errno : EPROTO);
        return std::nullopt;
    }
    result = answer.status;
    if (result != kDeviceOk) {
        errno = EACCES;
        return std::nullopt;
    }
    return Device(std::move(socket), std::move(area));
}

DeviceStatus Device::exchange(DeviceOp op, std::uint32_t code, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output, std::size_t& transferred) {
    transferred = 0;
    if (input.size() > kDeviceMaxMessage || output.size() > kDeviceMaxMessage)
        return kBadRequest;
    const DeviceRequestHeader head{static_cast<std::uint32_t>(op), code,
                                   static_cast<std::uint32_t>(output.size())};
    if (!send_datagram(socket_.get(), bytes_of(head), input))
        return kDeviceGone;
    buffer_.resize(sizeof(DeviceReplyHeader) + output.size());
    const ssize_t got = receive_datagram(socket_.get(), buffer_);
    if (got < static_cast<ssize_t>(sizeof(DeviceReplyHeader)))
        return kDeviceGone;
    wire::ByteReader reader(buffer_.data(),
                            std::min<std::size_t>(static_cast<std::size_t>(got), buffer_.size()));
    const auto answer = reader.read<DeviceReplyHeader>();
    const std::size_t carried =
        std::min({static_cast<std::size_t>(answer->transferred), reader.remaining(), output.size()});
    std::copy_n(buffer_.data() + sizeof(DeviceReplyHeader), carried, output.data());
    transferred = carried;
    return answer->status;
}

DeviceStatus Device::control(std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& transferred) {
    return exchange(DeviceOp::Control, code, input, output, transferred);
}

DeviceStatus Device::read(std::span<std::uint8_t> output, std::size_t& transferred) {
    return exchange(DeviceOp::Read, 0, {}, output, transferred);
}

DeviceStatus Device::write(std::span<const std::uint8_t> input, std::size_t& transferred) {
    std::size_t ignored;
    const DeviceStatus status = exchange(DeviceOp::Write, 0, input, {}, ignored);
    transferred = status == kDeviceOk ? input.size() : 0;
    return status;
}

bool DevicePeer::in_group(gid_t group) const {
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool DeviceSession::answer_open(DeviceStatus status, int area_fd) {
    const DeviceReplyHeader answer{status, 0};
    const bool sent = send_datagram(socket_.get(), bytes_of(answer), {}, status == kDeviceOk ? area_fd : -1);
    if (status != kDeviceOk)
        socket_.reset();
    return sent;
}

std::optional<DeviceRequest> DeviceSession::receive() {
    buffer_.resize(sizeof(DeviceRequestHeader) + kDeviceMaxMessage);
    for (;;) {
        const ssize_t got = receive_datagram(socket_.get(), buffer_);
        if (got <= 0)
            return std::nullopt;
        if (static_cast<std::size_t>(got) > buffer_.size()) {
            reply(kBadRequest);
            continue;
        }
        wire::ByteReader reader(buffer_.data(), static_cast<std::size_t>(got));
        const auto head = reader.read<DeviceRequestHeader>();
        if (!head)
            return std::nullopt;
        const auto op = static_cast<DeviceOp>(static_cast<std::uint32_t>(head->op));
        if (op != DeviceOp::Read && op != DeviceOp::Write && op != DeviceOp::Control) {
            reply(kBadRequest);
            continue;
        }
        const auto rest = reader.take(reader.remaining());
        return DeviceRequest{op, head->code, *rest,
                             std::min<std::uint32_t>(head->output_length, kDeviceMaxMessage)};
    }
}

bool DeviceSession::reply(DeviceStatus status, std::span<const std::uint8_t> output,
                          std::uint32_t output_length) {
    const auto body = output.first(std::min<std::size_t>(output.size(), output_length));
    const DeviceReplyHeader answer{status, static_cast<std::uint32_t>(body.size())};
    return send_datagram(socket_.get(), bytes_of(answer), body);
}

std::optional<DeviceListener> DeviceListener::listen(const std::string& socket_path, mode_t mode,
                                                     gid_t group) {
    const auto address = socket_address(socket_path);
    if (!address)
        return std::nullopt;
    // A socket left by an earlier run is replaced; anything else of that name is not ours to remove.
    struct stat old {};
    if (::lstat(socket_path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            errno = EEXIST;
            return std::nullopt;
        }
        ::unlink(socket_path.c_str());
    }
    UniqueFd socket = seqpacket_socket();
    if (!socket)
        return std::nullopt;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0)
        return std::nullopt;
    DeviceListener listener(std::move(socket), socket_path);
    if (::chmod(socket_path.c_str(), mode) < 0)
        return std::nullopt;
    if (group != static_cast<gid_t>(-1) && ::chown(socket_path.c_str(), static_cast<uid_t>(-1), group) < 0)
        return std::nullopt;
    if (::listen(listener.socket_.get(), kBacklog) < 0)
        return std::nullopt;
    return listener;
}

DeviceListener::~DeviceListener() {
    if (socket_ && !path_.empty())
        ::unlink(path_.c_str());
}

std::optional<DeviceSession> DeviceListener::accept() {
    UniqueFd peer_socket(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer_socket)
        return std::nullopt;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer_socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return std::nullopt;
    DevicePeer peer{credentials.pid, credentials.uid, credentials.gid, {}};
    std::vector<gid_t> groups(64);
    socklen_t groups_length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rc = ::getsockopt(peer_socket.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_length);
    if (rc < 0 && errno == ERANGE) {
        groups.resize(groups_length / sizeof(gid_t));
        rc = ::getsockopt(peer_socket.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_length);
    }
    groups.resize(rc == 0 ? groups_length / sizeof(gid_t) : 0);
    peer.groups = std::move(groups);
    return DeviceSession(std::move(peer_socket), std::move(peer));
}

}  // namespace korvell::platform
