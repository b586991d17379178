// The only way user-mode programs reach the packet driver: opening its devices, control
// requests with their failures reported and mapped to errno, one shared control handle per
// process, and the request routines that several programs share (parameter tree, port
// control, redirections of transparent connections, connection marks).
//
// Records cross to the driver in their fixed little-endian layouts; where the driver's record
// names a buffer by address, the layer sends the bytes behind the record instead and the
// address field holds their offset in the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/device.h"

namespace korvell::user {

using DriverDevice = platform::Device;

// The control codes that this layer marshals or names.
namespace drv_code {
inline constexpr std::uint32_t CaptureSetFilter = 0xCD143014;
inline constexpr std::uint32_t FastpathExists = 0xCD14304C;
inline constexpr std::uint32_t FastpathDelete = 0xCD143050;
inline constexpr std::uint32_t PortControl = 0xCD143058;
inline constexpr std::uint32_t StatsDescribe = 0xCD143088;
inline constexpr std::uint32_t StatsGetValues = 0xCD14308C;
inline constexpr std::uint32_t StatsSetValues = 0xCD143090;
inline constexpr std::uint32_t TranspLookup = 0xCD143098;
inline constexpr std::uint32_t TranspAdd = 0xCD14309C;
inline constexpr std::uint32_t ConndbRequest = 0xCD1430E4;
}  // namespace drv_code

// The errno a driver status becomes: 0 for success.
int errno_of_driver_status(std::uint32_t status);

// The sockets of the devices in the run directory.
std::string driver_device_path(std::string_view device);

// Opens. On the first control-device open of the process the driver is first set to client
// mode (Global/FirewallType "M"); a driver that refuses ends the process with exit code 0.
// Failures: nothing, errno set.
std::optional<DriverDevice> vpn_open_ioctl();
// The control device without the first-open mode setting.
std::optional<DriverDevice> vpn_open_ioctl_raw();
// For a program that only reads the driver's parameters: its opens leave the mode unset.
void vpn_open_without_client_mode();
std::optional<DriverDevice> vpn_open_packet();
std::optional<DriverDevice> vpn_open();
void vpn_close(std::optional<DriverDevice>& handle);

// One control request; 0, or -1 with errno. With a `context` (the calling routine's name) a
// failure is reported; an answer of another length than `output` is a failure (EINVAL).
int vpn_ioctl(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output, const char* context);
// The same with a resource text id as context (reports when it is 1 or more); TRANSP_ADD may
// answer fewer bytes than `output` holds.
int vpn_ioctl_rd(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output, std::uint32_t context_text);
// No length check and no report; `returned` gets the bytes answered. -1 with EINVAL on failure.
int vpn_ioctl_raw(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned);

// The parameter-tree request in its user form: the value buffer beside the record.
struct drv_param_req {
    std::array<char, 64> name{};  // "Section/Name", NUL-terminated
    std::uint32_t used = 0;       // set: the value's length; answer: value bytes returned
    std::uint32_t size = 0;       // capacity of `value`
    std::uint8_t* value = nullptr;
};
inline constexpr std::size_t kDrvParamHead = 76;
// Fills the name (false when it does not fit its 64 bytes with the terminator).
bool drv_param_name(drv_param_req& request, std::string_view path);

// Shared-handle routines: each opens the control device when needed; -1 on failure.
int drv_param_describe(drv_param_req& request);
int drv_param_get(drv_param_req& request);
int drv_param_set(drv_param_req& request);
int set_port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode);
int set_port_control_ex(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode, std::uint32_t extra);

// The 64-byte redirection record of TRANSP_LOOKUP and TRANSP_ADD, in and out.
using realdest_rec = std::array<std::uint8_t, 64>;
int getrealdest(realdest_rec& record, bool report);
int putrealdest(realdest_rec& record, bool report);

// Fast-path marks of a connection (its id and hash bucket).
struct drv_conn_key {
    std::uint32_t connection = 0;
    std::uint32_t bucket = 0;
};
int drv_conn_mark(const drv_conn_key& key);
int drv_conn_unmark(const drv_conn_key& key);

// Connection-table marks, on a capture device opened for the call. Addresses and ports as
// the caller's connection record holds them.
struct drv_connection {
    std::uint32_t address1 = 0, address2 = 0;
    std::uint16_t port1 = 0, port2 = 0;
    std::uint8_t protocol = 0;
};
int drv_conn_mark_other(const drv_connection& connection);
int drv_conn_unmark_other(const drv_connection& connection);

// The capture filter: the 296-byte block and its instructions (8 bytes each) behind it.
inline constexpr std::size_t kCaptureBlockSize = 296;
inline constexpr std::size_t kCaptureCountOffset = 8;
inline constexpr std::size_t kCaptureInstructionSize = 8;
int vpn_set_capture_filter(DriverDevice& handle, std::span<const std::uint8_t> block,
                           std::span<const std::uint8_t> instructions, const char* context);

// The shared control handle and the client-mode flag of the process, in one place so that a
// test can start afresh.
void drv_reset_process_state();

}  // namespace korvell::user
