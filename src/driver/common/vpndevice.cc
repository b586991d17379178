#include "driver/common/vpndevice.h"

#include <array>
#include <atomic>

#include "driver/common/crypto_handoff.h"
#include "driver/common/host.h"
#include "driver/common/ifnode.h"
#include "driver/common/ifparms.h"
#include "driver/common/vpncapq.h"

namespace korvell::engine {

namespace {

struct DeviceState {
    std::atomic<bool> vpn_open{false};
    std::atomic<bool> log_open{false};
    std::atomic<bool> late_events_created{false};
};
DeviceState g_devices;

std::atomic<bool>* exclusive_flag(DeviceKind device) {
    switch (device) {
        case DeviceKind::Vpn:
            return &g_devices.vpn_open;
        case DeviceKind::VpnLog:
            return &g_devices.log_open;
        default:
            return nullptr;
    }
}

constexpr std::array kLateEvents = {NamedEvent::Signal, NamedEvent::TunnelChange, NamedEvent::SyncTunmgrd,
                                    NamedEvent::SyncDriver};

}  // namespace

NtStatus VpnDeviceOpen(DeviceOpen& open) {
    if (const NtStatus allowed = VpnDeviceOpenAllowed(open.device, open.caller); allowed != NtStatus::Success)
        return allowed;
    std::atomic<bool>* exclusive = exclusive_flag(open.device);
    if (exclusive != nullptr && exclusive->exchange(true))
        return kSharingViolation;
    NtStatus status = NtStatus::Success;
    switch (open.device) {
        case DeviceKind::VpnPacket:
            status = SysCaptureOpen(open);
            break;
        case DeviceKind::VpnLog:
            SysLogMap();  // reads copy the records when the buffer cannot be mapped
            break;
        case DeviceKind::Vpn:
            status = VpnKcryptOpen();
            break;
        case DeviceKind::VpnIoctl:
            break;
    }
    if (status != NtStatus::Success && exclusive != nullptr)
        exclusive->store(false);
    return status;
}

void VpnDeviceClose(DeviceOpen& open) {
    switch (open.device) {
        case DeviceKind::VpnPacket:
            SysCaptureClose(open);
            break;
        case DeviceKind::VpnLog:
            SysLogUnmap();
            break;
        case DeviceKind::Vpn:
            VpnKcryptClose();
            break;
        case DeviceKind::VpnIoctl:
            break;
    }
    if (std::atomic<bool>* exclusive = exclusive_flag(open.device))
        exclusive->store(false);
}

ControlAnswer VpnDeviceRead(DeviceOpen& open, std::span<std::uint8_t> buffer) {
    if (!VpnDeviceReady())
        return {NtStatus::Unsuccessful, 0};
    switch (open.device) {
        case DeviceKind::VpnPacket:
            return SysCaptureRead(open, buffer);
        case DeviceKind::VpnLog: {
            const auto result = SysLogRead(buffer);
            return {result.status, result.transferred};
        }
        case DeviceKind::Vpn:
            return VpnKcryptRead(buffer);
        case DeviceKind::VpnIoctl:
            break;
    }
    return {NtStatus::Unsuccessful, 0};
}

ControlAnswer VpnDeviceWrite(DeviceOpen& open, std::span<const std::uint8_t> buffer) {
    if (!VpnDeviceReady())
        return {NtStatus::Unsuccessful, 0};
    switch (open.device) {
        case DeviceKind::VpnPacket:
            return SysCaptureWrite(open, buffer);
        case DeviceKind::Vpn:
            return VpnKcryptWrite(buffer);
        case DeviceKind::VpnLog:
        case DeviceKind::VpnIoctl:
            break;
    }
    return {NtStatus::NotSupported, 0};
}

bool VpnTunnelDaemonOpen() {
    return g_devices.vpn_open.load();
}

NtStatus SysCreateNamedEvents() {
    if (const NtStatus status = SysCreateLogEvent(); status != NtStatus::Success)
        return status;
    if (const NtStatus status = SysCreateCaptureEvents(); status != NtStatus::Success)
        return status;
    if (g_devices.late_events_created.load())
        return NtStatus::Success;
    for (const NamedEvent event : kLateEvents) {
        if (const NtStatus status = SysHost().EventCreate({event, 0}); status != NtStatus::Success)
            return status;
    }
    g_devices.late_events_created.store(true);
    // The hand-off may signal the tunnel daemon only once its events exist.
    VpnKcryptSetEventsReady(true);
    return NtStatus::Success;
}

void VpnDevicesStart() {
    VpnDeviceSetReady(false);
    SysCaptureReset();
    IfParmsReset();
    IfNodesForget();
    g_devices.vpn_open.store(false);
    g_devices.log_open.store(false);
    g_devices.late_events_created.store(false);
    VpnKcryptSetEventsReady(false);
    SysSetPurgeStep(PurgeStep::CaptureQueues, SysCapturePurgeAll);
}

void VpnDevicesStop() {
    VpnDeviceSetReady(false);
    VpnKcryptSetEventsReady(false);
    IfNodesClear();
    SysSetPurgeStep(PurgeStep::CaptureQueues, nullptr);
    SysCaptureReset();
}

}  // namespace korvell::engine
