// What each of the four devices does at open, close, read and write, and the named events
// that must exist before the driver is ready. Platform-free: the driver program carries the
// opens over its own channel and calls these.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/status.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnioctl.h"

namespace korvell::engine {

// The answer to a second open of an exclusive device (\\.\Vpn, \\.\VpnLog).
inline constexpr auto kSharingViolation = static_cast<NtStatus>(0xC0000043);

// The caller's right to the device, exclusivity, then the device's own open: a capture queue
// for \\.\VpnPacket, the log buffer's mapping for \\.\VpnLog (the open succeeds without it).
NtStatus VpnDeviceOpen(DeviceOpen& open);
void VpnDeviceClose(DeviceOpen& open);
// Before the driver is ready every read and write fails and transfers nothing.
ControlAnswer VpnDeviceRead(DeviceOpen& open, std::span<std::uint8_t> buffer);
ControlAnswer VpnDeviceWrite(DeviceOpen& open, std::span<const std::uint8_t> buffer);

// Whether \\.\Vpn is open (the tunnel daemon is there to be signalled).
bool VpnTunnelDaemonOpen();

// The driver's named events, in order: VpnLoggingEvent, the 33 capture-queue events, then
// VpnSignalEvent, KorvellDudodaVIZTunnelChange, SyncTunmgrdEvent and SyncDriverEvent. Stops at
// the first failure; events that exist already are kept.
NtStatus SysCreateNamedEvents();

// The device layer's start (queues empty, purge step plugged in, not ready) and stop.
void VpnDevicesStart();
void VpnDevicesStop();

}  // namespace korvell::engine
