#include "lib/libuser/drvdev.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "lib/libuser/daemon.h"
#include "lib/libuser/report.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/address_text.h"
#include "platform/named_event.h"
#include "platform/wire.h"

namespace korvell::user {

namespace {

constexpr std::string_view kControlDevice = "VpnIoctl";
constexpr std::string_view kPacketDevice = "VpnPacket";
constexpr std::string_view kTunnelDevice = "Vpn";
constexpr std::string_view kFirewallTypePath = "Global/FirewallType";
constexpr std::uint8_t kMobileFirewallType = 'M';
constexpr std::size_t kCaptureProgramOffset = 12;

// CONNDB_REQUEST: the 132-byte request and its fields.
constexpr std::size_t kConndbSize = 132;
constexpr std::size_t kConndbAddress1 = 20;
constexpr std::size_t kConndbAddress2 = 24;
constexpr std::size_t kConndbPort1 = 28;
constexpr std::size_t kConndbPort2 = 30;
constexpr std::size_t kConndbProtocol = 38;
constexpr std::size_t kConndbSubtype = 80;
constexpr std::uint32_t kConndbMark = 18;
constexpr std::uint32_t kConndbUnmark = 34;

// realdest_rec: the connection's own destination and the result fields.
constexpr std::size_t kRealdestResultAddress = 4;
constexpr std::size_t kRealdestResultPort = 8;
constexpr std::size_t kRealdestQueryAddress = 12;
constexpr std::size_t kRealdestDestination = 20;
constexpr std::size_t kRealdestDestinationPort = 24;
constexpr std::size_t kRealdestClearedFrom = 32;

// Driver statuses, as the driver answers them.
constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
constexpr std::uint32_t kStatusLengthMismatch = 0xC0000004;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr std::uint32_t kStatusNotFound = 0xC0000034;
constexpr std::uint32_t kStatusNotReady = 0xC00000A3;

struct DriverProcessState {
    std::recursive_mutex lock;  // taken with the handle, given back with it
    std::optional<DriverDevice> handle;
    bool firewall_type_set = false;
};
DriverProcessState& state() {
    // Never destroyed: a program that returns from main may still have threads that hold the
    // handle.
    static auto* process = new DriverProcessState;
    return *process;
}

void report_failure(msg::Id event, msg::Id reason, const std::string& text, int system_error,
                    std::vector<detail::report_arg> args = {}) {
    detail::report_failure(event, reason, text.c_str(), system_error, msg::reason::Failure, std::move(args));
}

// Runs a request on the shared handle: taken (opened when needed) and given back, or dropped
// after a failure when `drop_on_failure`.
template <typename Work>
int with_shared_handle(bool report_open, bool drop_on_failure, Work work) {
    auto& process = state();
    std::lock_guard guard(process.lock);
    if (!process.handle) {
        auto opened = vpn_open_ioctl();
        if (!process.handle)
            process.handle = std::move(opened);
        if (!process.handle) {
            if (report_open)
                report_failure(msg::event::DeviceControlNotOpened, msg::reason::SystemCallFailed, "", errno);
            return -1;
        }
    }
    const int result = work(*process.handle);
    if (result != 0 && drop_on_failure)
        process.handle.reset();
    return result;
}

std::optional<DriverDevice> open_device(std::string_view device) {
    platform::DeviceStatus status = 0;
    auto opened = DriverDevice::open(driver_device_path(device), &status);
    if (!opened && status != platform::kDeviceGone)
        errno = errno_of_driver_status(status);
    return opened;
}

// The parameter-tree requests: the 76-byte record with the value area behind it, whose
// offset stands in the address field.
int param_request(std::uint32_t code, drv_param_req& request) {
    const bool set = code == drv_code::StatsSetValues;
    const std::size_t area = set ? request.used : request.size;
    if (area > 0 && request.value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::uint8_t> buffer;
    try {
        buffer.assign(kDrvParamHead + area, 0);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    wire::ByteWriter head(buffer);
    head.bytes({reinterpret_cast<const std::uint8_t*>(request.name.data()), request.name.size()});
    head.le_u32(request.used);
    head.le_u32(request.size);
    head.le_u32(static_cast<std::uint32_t>(kDrvParamHead));
    if (set && area > 0)
        std::copy_n(request.value, area, buffer.begin() + kDrvParamHead);
    return with_shared_handle(true, false, [&](DriverDevice& device) {
        std::vector<std::uint8_t> answer(set ? 0 : buffer.size());
        std::size_t returned = 0;
        const auto status = device.control(code, buffer, answer, returned);
        if (status != platform::kDeviceOk) {
            errno = errno_of_driver_status(status);
            return -1;
        }
        if (!set && returned >= kDrvParamHead) {
            const std::uint32_t used = *wire::load<wire::le32>(answer, 64);
            request.used = used;
            if (used >= 1 && used <= request.size && used <= returned - kDrvParamHead)
                std::copy_n(answer.begin() + kDrvParamHead, used, request.value);
        }
        return 0;
    });
}

int port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode, std::uint32_t extra) {
    std::array<std::uint8_t, 12> record{};
    wire::ByteWriter out(record);
    out.le_u32(mode);
    out.u8(protocol);
    out.u8(0);
    out.le_u16(port);
    out.le_u32(extra);
    return with_shared_handle(true, false, [&](DriverDevice& device) {
        if (vpn_ioctl_rd(device, drv_code::PortControl, record, {}, 0) == 0)
            return 0;
        std::array<char, 48> text{};
        std::snprintf(text.data(), text.size(), "%d, %d, %u", protocol, port, mode);
        report_failure(msg::event::DevicePortControlFailed, msg::reason::DriverRefused, text.data(), errno);
        return -1;
    });
}

int conndb(const drv_connection& connection, std::uint32_t subtype) {
    std::array<std::uint8_t, kConndbSize> request{};
    wire::store(std::span(request), kConndbAddress1, wire::le32(connection.address1));
    wire::store(std::span(request), kConndbAddress2, wire::le32(connection.address2));
    wire::store(std::span(request), kConndbPort1, wire::le16(connection.port1));
    wire::store(std::span(request), kConndbPort2, wire::le16(connection.port2));
    request[kConndbProtocol] = connection.protocol;
    wire::store(std::span(request), kConndbSubtype, wire::le32(subtype));
    auto device = vpn_open_packet();
    if (!device)
        return -1;
    std::array<std::uint8_t, kConndbSize> answer{};
    const int result = vpn_ioctl_rd(*device, drv_code::ConndbRequest, request, answer, 0);
    if (result != 0 && subtype == kConndbUnmark && errno != EACCES)
        report_failure(msg::event::DeviceConnectionUnmarkFailed, msg::reason::SystemCallFailed, "", errno);
    return result;
}

using platform::dotted;

// The common body of vpn_ioctl and vpn_ioctl_rd: the call, then the reports.
int ioctl_checked(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, bool report, const std::string& context, bool short_ok) {
    std::size_t returned = 0;
    const auto status = handle.control(code, input, output, returned);
    if (status != platform::kDeviceOk) {
        errno = errno_of_driver_status(status);
        if (report)
            report_failure(msg::event::DeviceRequestFailed, msg::reason::NoMemory, context, errno);
        return -1;
    }
    if (returned != output.size() && !(short_ok && returned < output.size())) {
        if (report)
            report_failure(msg::event::DeviceRequestLength, msg::reason::SystemCallFailed, context, -1,
                           {{msg::param::Value, static_cast<std::int32_t>(returned)}});
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}  // namespace

int errno_of_driver_status(std::uint32_t status) {
    switch (status) {
        case 0:
            return 0;
        case kStatusNotFound:
            return ENOENT;
        case kStatusUnsuccessful:
        case kStatusLengthMismatch:
        case kStatusAccessDenied:
        case kStatusNotReady:
            return EACCES;
        case kStatusNotImplemented:
        case kStatusBufferTooSmall:
            return EINVAL;
        default:
            return EIO;
    }
}

std::string driver_device_path(std::string_view device) {
    return platform::run_directory() + "/" + std::string(device);
}

std::optional<DriverDevice> vpn_open_ioctl() {
    auto& process = state();
    {
        std::lock_guard guard(process.lock);
        if (!process.firewall_type_set) {
            // Set first, so that the request's own open of the device does not come back here.
            process.firewall_type_set = true;
            drv_param_req request;
            drv_param_name(request, kFirewallTypePath);
            std::uint8_t type = kMobileFirewallType;
            request.used = 1;
            request.size = 1;
            request.value = &type;
            if (drv_param_set(request) != 0) {
                report_failure(msg::event::DeviceFirewallTypeRefused, msg::reason::NoMemory, "driver", errno);
                end_process(0);
            }
        }
    }
    return open_device(kControlDevice);
}

std::optional<DriverDevice> vpn_open_ioctl_raw() {
    return open_device(kControlDevice);
}

void vpn_open_without_client_mode() {
    auto& process = state();
    std::lock_guard guard(process.lock);
    process.firewall_type_set = true;
}

std::optional<DriverDevice> vpn_open_packet() {
    return open_device(kPacketDevice);
}

std::optional<DriverDevice> vpn_open() {
    return open_device(kTunnelDevice);
}

void vpn_close(std::optional<DriverDevice>& handle) {
    handle.reset();
}

int vpn_ioctl(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output, const char* context) {
    return ioctl_checked(handle, code, input, output, context != nullptr, context != nullptr ? context : "",
                         false);
}

int vpn_ioctl_rd(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::span<std::uint8_t> output, std::uint32_t context_text) {
    return ioctl_checked(handle, code, input, output, context_text >= 1, std::to_string(context_text),
                         code == drv_code::TranspAdd);
}

int vpn_ioctl_raw(DriverDevice& handle, std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) {
    returned = 0;
    if (handle.control(code, input, output, returned) != platform::kDeviceOk) {
        returned = 0;
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool drv_param_name(drv_param_req& request, std::string_view path) {
    if (path.size() >= request.name.size())
        return false;
    request.name.fill(0);
    std::copy(path.begin(), path.end(), request.name.begin());
    return true;
}

int drv_param_describe(drv_param_req& request) {
    return param_request(drv_code::StatsDescribe, request);
}

int drv_param_get(drv_param_req& request) {
    return param_request(drv_code::StatsGetValues, request);
}

int drv_param_set(drv_param_req& request) {
    return param_request(drv_code::StatsSetValues, request);
}

int set_port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode) {
    return port_control(protocol, port, mode, 0);
}

int set_port_control_ex(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode, std::uint32_t extra) {
    return port_control(protocol, port, mode, extra);
}

int getrealdest(realdest_rec& record, bool report) {
    return with_shared_handle(report, true, [&](DriverDevice& device) {
        realdest_rec answer = record;
        if (vpn_ioctl_rd(device, drv_code::TranspLookup, record, answer, 0) == 0) {
            record = answer;
            return 0;
        }
        if (errno == ENOENT) {
            // No redirection: the connection goes where it was addressed.
            std::copy_n(record.begin() + kRealdestDestination, 4, record.begin() + kRealdestResultAddress);
            std::copy_n(record.begin() + kRealdestDestinationPort, 2, record.begin() + kRealdestResultPort);
            std::fill(record.begin() + kRealdestClearedFrom, record.end(), 0);
            return 0;
        }
        std::uint32_t queried = 0;
        std::memcpy(&queried, record.data() + kRealdestQueryAddress, sizeof queried);
        const std::uint16_t port = *wire::load<wire::be16>(record, kRealdestResultPort);
        report_failure(msg::event::DeviceRedirectLookupFailed, msg::reason::NotFound, dotted(queried), errno,
                       {{msg::param::ServicePort, std::int32_t{port}}});
        return -1;
    });
}

int putrealdest(realdest_rec& record, bool report) {
    return with_shared_handle(report, true, [&](DriverDevice& device) {
        realdest_rec answer = record;
        if (vpn_ioctl_rd(device, drv_code::TranspAdd, record, answer, 0) == 0) {
            record = answer;
            return 0;
        }
        if (report)
            report_failure(msg::event::DeviceRedirectRefused, msg::reason::DriverRefused, "", errno);
        return -1;
    });
}

int drv_conn_mark(const drv_conn_key& key) {
    std::array<std::uint8_t, 8> bytes{};
    wire::store(std::span(bytes), 0, wire::le32(key.connection));
    wire::store(std::span(bytes), 4, wire::le32(key.bucket));
    return with_shared_handle(true, false, [&](DriverDevice& device) {
        return vpn_ioctl_rd(device, drv_code::FastpathExists, bytes, {}, 0);
    });
}

int drv_conn_unmark(const drv_conn_key& key) {
    std::array<std::uint8_t, 8> bytes{};
    wire::store(std::span(bytes), 0, wire::le32(key.connection));
    wire::store(std::span(bytes), 4, wire::le32(key.bucket));
    return with_shared_handle(true, true, [&](DriverDevice& device) {
        const int result = vpn_ioctl_rd(device, drv_code::FastpathDelete, bytes, {}, 0);
        if (result != 0 && errno != EACCES)
            report_failure(msg::event::DeviceConnectionUnmarkFailed, msg::reason::SystemCallFailed, "",
                           errno);
        return result;
    });
}

int drv_conn_mark_other(const drv_connection& connection) {
    return conndb(connection, kConndbMark);
}

int drv_conn_unmark_other(const drv_connection& connection) {
    return conndb(connection, kConndbUnmark);
}

int vpn_set_capture_filter(DriverDevice& handle, std::span<const std::uint8_t> block,
                           std::span<const std::uint8_t> instructions, const char* context) {
    if (block.size() != kCaptureBlockSize) {
        report_failure(msg::event::DeviceCaptureBlockLength, msg::reason::SystemCallFailed, "vpn_ioctl", -1);
        errno = EINVAL;
        return -1;
    }
    const std::uint32_t count = *wire::load<wire::le32>(block, kCaptureCountOffset);
    if (std::uint64_t{count} * kCaptureInstructionSize != instructions.size()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::uint8_t> request;
    try {
        request.reserve(block.size() + instructions.size());
    } catch (const std::bad_alloc&) {
        report_failure(msg::event::DeviceCaptureNoMemory, msg::reason::NoMemory, "vpn_ioctl", ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    request.assign(block.begin(), block.end());
    request.insert(request.end(), instructions.begin(), instructions.end());
    wire::store(std::span(request), kCaptureProgramOffset,
                wire::le32(static_cast<std::uint32_t>(kCaptureBlockSize)));
    return vpn_ioctl(handle, drv_code::CaptureSetFilter, request, {}, context);
}

void drv_reset_process_state() {
    auto& process = state();
    std::lock_guard guard(process.lock);
    process.handle.reset();
    process.firewall_type_set = false;
}

}  // namespace korvell::user
