// The tunnel side of the driver on Linux: the crypto area that the driver and the tunnel daemon
// share (a memfd, handed to the opener of the Vpn device), the crypto thread's wait on
// SyncDriverEvent, the stale-packet sweep, and the calls the tunnel path needs when adapters
// and their addresses change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/common/host.h"

namespace korvell::engine {
struct Interface;
}

namespace korvell::linuxdrv {

inline constexpr auto kStaleSweepInterval = std::chrono::seconds(64);

// Makes and maps the crypto area, plugs the hand-off's hooks in and starts the tunnel side of
// the engine. Call after the IP path has started; false (errno set) when the area cannot be
// made, and nothing is left behind then.
bool TunnelGlueStart(std::chrono::milliseconds sweep_interval = kStaleSweepInterval);
// Stops the tunnel side and frees the area. Call before the IP path stops.
void TunnelGlueStop();

// The memfd the opener of \\.\Vpn maps, or -1 while the tunnel side is not running.
int TunnelAreaFd();
// The host's AreaMap for the crypto rings: offset 0 of the opener's own mapping of the memfd.
std::optional<std::uint32_t> TunnelAreaMap(engine::SharedArea area);

// What the driver calls as the host changes.
void TunnelAdapterChange();
void TunnelAddressChange();
void TunnelUnbind(const engine::Interface& interface);

// Stale sweeps run so far (tests wait on it).
std::uint64_t TunnelStaleSweeps();

}  // namespace korvell::linuxdrv
