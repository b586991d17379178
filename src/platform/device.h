// The driver's devices as Unix sockets in the run directory: one connection is one open, each request
// one datagram and its answer another. A device may hand its opener a shared area (a memfd) at open.
// The driver end learns who opened it from the socket, so every device can check its caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/wire.h"

namespace korvell::platform {

// Statuses travel as the driver's 32-bit status words; 0 is success.
using DeviceStatus = std::uint32_t;
inline constexpr DeviceStatus kDeviceOk = 0;
// The driver end is gone or the channel broke: no status came back.
inline constexpr DeviceStatus kDeviceGone = 0xC000'0001;

enum class DeviceOp : std::uint32_t { Read = 1, Write = 2, Control = 3 };

// Largest request or answer a device carries: a packet read with its header, and some room.
inline constexpr std::size_t kDeviceMaxMessage = 0x20000;

struct DeviceRequestHeader {
    wire::le32 op;
    wire::le32 code;
    wire::le32 output_length;  // room the caller has for the answer
};
static_assert(sizeof(DeviceRequestHeader) == 12);

struct DeviceReplyHeader {
    wire::le32 status;
    wire::le32 transferred;
};
static_assert(sizeof(DeviceReplyHeader) == 8);

// The caller's end of one open.
class Device {
  public:
    // Connects to the device's socket and waits for the driver to accept the open. On failure the
    // status says why (the driver's answer, or kDeviceGone with errno set when nothing answers).
    static std::optional<Device> open(const std::string& socket_path, DeviceStatus* status = nullptr);

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;

    // One request and its answer; `transferred` receives the bytes written into `output`.
    DeviceStatus control(std::uint32_t code, std::span<const std::uint8_t> input,
                         std::span<std::uint8_t> output, std::size_t& transferred);
    DeviceStatus read(std::span<std::uint8_t> output, std::size_t& transferred);
    DeviceStatus write(std::span<const std::uint8_t> input, std::size_t& transferred);

    // The shared area handed over at open, or an invalid descriptor.
    const UniqueFd& shared_area() const { return area_; }
    int fd() const { return socket_.get(); }

  private:
    Device(UniqueFd socket, UniqueFd area) : socket_(std::move(socket)), area_(std::move(area)) {}
    DeviceStatus exchange(DeviceOp op, std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& transferred);

    UniqueFd socket_;
    UniqueFd area_;
    std::vector<std::uint8_t> buffer_;
};

// Who opened a device, as the kernel vouches for it.
struct DevicePeer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups
    bool in_group(gid_t group) const;
};

struct DeviceRequest {
    DeviceOp op;
    std::uint32_t code;
    std::span<const std::uint8_t> input;  // valid until the next receive()
    std::uint32_t output_length;
};

// The driver's end of one open.
class DeviceSession {
  public:
    DeviceSession(DeviceSession&&) noexcept = default;
    DeviceSession& operator=(DeviceSession&&) noexcept = default;

    const DevicePeer& peer() const { return peer_; }
    int fd() const { return socket_.get(); }

    // Answers the open: kDeviceOk (optionally handing over a shared area) or a refusal, after which
    // the session is done.
    bool answer_open(DeviceStatus status, int area_fd = -1);

    // The next request; nullopt once the opener has closed (or sent something that is no request,
    // which closes it too).
    std::optional<DeviceRequest> receive();
    // Answers the request; never more bytes than the caller has room for.
    bool reply(DeviceStatus status, std::span<const std::uint8_t> output = {},
               std::uint32_t output_length = 0);

  private:
    friend class DeviceListener;
    DeviceSession(UniqueFd socket, DevicePeer peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}

    UniqueFd socket_;
    DevicePeer peer_;
    std::vector<std::uint8_t> buffer_;
};

// A device's socket in the run directory.
class DeviceListener {
  public:
    // Replaces a stale socket of the same name; the socket gets `mode`, and `group` when it is valid.
    static std::optional<DeviceListener> listen(const std::string& socket_path, mode_t mode,
                                                gid_t group = static_cast<gid_t>(-1));
    DeviceListener(DeviceListener&&) noexcept = default;
    DeviceListener& operator=(DeviceListener&&) noexcept = default;
    ~DeviceListener();

    int fd() const { return socket_.get(); }
    // The next open, with the opener's credentials; nullopt when none waits or it vanished.
    std::optional<DeviceSession> accept();

  private:
    DeviceListener(UniqueFd socket, std::string path) : socket_(std::move(socket)), path_(std::move(path)) {}

    UniqueFd socket_;
    std::string path_;
};

}  // namespace korvell::platform
