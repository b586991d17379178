#include "lib/libuser/capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/libuser/clock.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/iflist.h"
#include "lib/libuser/render.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/wire.h"

namespace korvell::user {

namespace {

constexpr std::string_view kQueueEventPrefix = "VpnPacketQEvent";
constexpr std::chrono::milliseconds kQueueWait{20};
constexpr std::size_t kEtherTypeOffset = 6;
// Where the capture block carries the capture point and its level.
constexpr std::size_t kCaptureModeOffset = 16;
constexpr std::size_t kCaptureLevelOffset = 17;

std::string with_errno(std::string_view what) {
    return std::string(what) + ": " + error_text(errno);
}

std::string resource(std::uint32_t id, std::string_view argument) {
    const char* text = translate_resource_string(translate_current_language(), id);
    std::string found = text != nullptr ? text : "no interface is named %s";
    const auto at = found.find("%s");
    return at == std::string::npos ? found : found.replace(at, 2, argument);
}

}  // namespace

std::unique_ptr<CaptureHandle> pcap_tervane_open(const char* device, int snapshot, int, int,
                                                 std::string& error) {
    auto opened = vpn_open_packet();
    if (!opened) {
        error = with_errno("RAWPACKET device");
        return nullptr;
    }
    std::array<std::uint8_t, 4> answer{};
    if (vpn_ioctl_rd(*opened, kCaptureQueueIdCode, {}, answer, msg::res::CaptureQueueNumber) != 0) {
        error = with_errno("RAWPACKET device");
        return nullptr;
    }
    const std::uint32_t queue = *wire::load<wire::le32>(answer, 0);
    const std::string name = std::string(kQueueEventPrefix) + std::to_string(queue);
    auto event = platform::NamedEvent::open(name);
    if (!event) {
        detail::report({msg::event::CaptureQueueEventMissing,
                        msg::reason::SystemCallFailed,
                        name,
                        errno,
                        msg::reason::Failure,
                        {}});
        error = with_errno(name);
        return nullptr;
    }
    std::uint32_t interface = 0;
    if (device != nullptr && *device != '\0') {
        const auto address = ifaddr(device);
        if (!address) {
            error = resource(msg::res::CaptureNoInterface, device);
            return nullptr;
        }
        interface = *address;
    }
    auto handle = std::unique_ptr<CaptureHandle>(new CaptureHandle{
        std::move(*opened), queue, std::move(*event), snapshot, kLinkRawIp, {}, interface, {}, true});
    handle->buffer.assign(kCaptureBuffer, 0);
    error.clear();
    return handle;
}

int pcap_tervane_read(CaptureHandle& handle, int, CaptureCallback callback, void* user, std::string& error) {
    for (;;) {
        std::fill_n(handle.buffer.begin(), 4, 0);
        if (!handle.first_pass)
            handle.event.wait(kQueueWait);
        handle.first_pass = false;
        std::size_t read = 0;
        if (handle.device.read(handle.buffer, read) != platform::kDeviceOk) {
            error = with_errno("read");
            return -1;
        }
        if (read == 0)
            continue;
        ++handle.stats.received;
        // The driver writes the EtherType as a little-endian number; the filter reads it in
        // network order.
        if (read >= kEtherTypeOffset + 2) {
            const std::uint16_t type = *wire::load<wire::le16>(handle.buffer, kEtherTypeOffset);
            wire::store(handle.buffer, kEtherTypeOffset, wire::be16(type));
        }
        CapturedPacket header;
        clock_gettimeofday(&header.time);
        header.captured = header.wire = static_cast<std::uint32_t>(read);
        callback(user, header, std::span(handle.buffer).first(read));
        return 1;
    }
}

int pcap_tervane_set_point(CaptureHandle& handle, std::span<const std::uint8_t> instructions,
                           CapturePoint point, std::uint8_t level) {
    handle.link_type = kLinkCaptureHeader;
    std::array<std::uint8_t, kCaptureBlockSize> block{};
    wire::store(block, 0, wire::le32(handle.interface));  // the address as its bytes lie
    wire::store(block, kCaptureCountOffset,
                wire::le32(static_cast<std::uint32_t>(instructions.size() / kCaptureInstructionSize)));
    block[kCaptureModeOffset] = static_cast<std::uint8_t>(point);
    block[kCaptureLevelOffset] = level;
    return vpn_set_capture_filter(handle.device, block, instructions, "pcap_tervane_set_point");
}

}  // namespace korvell::user
