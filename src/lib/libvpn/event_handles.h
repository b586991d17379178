// The driver's named events as the service hands them to the plmxfuse binding in
// SET_EVENT_HANDLES: the service makes them, in this order, and the binding opens each by its
// name. Both the service and the binding use this layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire.h"

namespace korvell::vpn {

inline constexpr std::uint32_t kSetEventHandlesControl = 0xCD143414;
// What the driver answers while it is not ready yet: the service asks again.
inline constexpr std::uint32_t kDriverNotReady = 0xC00000A3;
inline constexpr std::uint32_t kEventHandlesMagic = 0xABCDEF00;
inline constexpr std::uint32_t kEventHandlesVersion = 3;
inline constexpr std::size_t kCaptureQueueEvents = 33;
inline constexpr std::size_t kDriverEventCount = 5 + kCaptureQueueEvents;
// The first events are auto-reset, the rest manual-reset.
inline constexpr std::size_t kAutoResetDriverEvents = 2;

// A handle names its event by its position in the list, from 1: named events are found by
// name here, so the position is all that the binding needs to check.
struct EventHandlesRecord {
    wire::le32 magic;    // kEventHandlesMagic
    wire::le32 version;  // kEventHandlesVersion
    std::array<wire::le32, kDriverEventCount> handles;
};
static_assert(sizeof(EventHandlesRecord) == 160);

// The names of the driver's events, which the driver (or, for plmxfuse, the service) creates.
inline constexpr std::string_view kSyncTunmgrdEvent = "SyncTunmgrdEvent";
inline constexpr std::string_view kSyncDriverEvent = "SyncDriverEvent";
inline constexpr std::string_view kTunnelChangeEvent = "KorvellDudodaVIZTunnelChange";
inline constexpr std::string_view kLoggingEvent = "VpnLoggingEvent";
inline constexpr std::string_view kSignalEvent = "VpnSignalEvent";
// Numbered as the driver and the capture readers number the queues, from 0.
inline std::string capture_queue_event(std::size_t queue) {
    return "VpnPacketQEvent" + std::to_string(queue);
}

inline std::vector<std::string> driver_event_names() {
    std::vector<std::string> names = {std::string(kSyncTunmgrdEvent), std::string(kSyncDriverEvent),
                                      std::string(kTunnelChangeEvent), std::string(kLoggingEvent),
                                      std::string(kSignalEvent)};
    for (std::size_t queue = 0; queue < kCaptureQueueEvents; ++queue)
        names.push_back(capture_queue_event(queue));
    return names;
}

inline EventHandlesRecord event_handles_record() {
    EventHandlesRecord record{};
    record.magic = kEventHandlesMagic;
    record.version = kEventHandlesVersion;
    for (std::size_t i = 0; i < kDriverEventCount; ++i)
        record.handles[i] = static_cast<std::uint32_t>(i + 1);
    return record;
}

// Whether the bytes are the record the service sends.
inline bool is_event_handles_record(wire::Bytes bytes) {
    wire::ByteReader in(bytes);
    const auto record = in.read<EventHandlesRecord>();
    if (!record || !in.empty() || record->magic != kEventHandlesMagic ||
        record->version != kEventHandlesVersion)
        return false;
    for (std::size_t i = 0; i < kDriverEventCount; ++i)
        if (record->handles[i] != static_cast<std::uint32_t>(i + 1))
            return false;
    return true;
}

}  // namespace korvell::vpn
