// The engine's defaults and its switch: Global/Firewall_Up and the requests that turn the
// engine on and off.
#pragma once

#include <cstdint>

#include "driver/common/status.h"

namespace korvell::engine {

// Sets the values the engine has at load, before any module starts.
void VpnEngineDefaults();

// The key of the engine's ICMP identifiers: the low 16 bits of the time at load.
std::uint16_t VpnIcmpIdentifierKey();

// Stores Global/Firewall_Up when it changes; a change to 0 purges the fast path.
void VpnSetFirewallUp(bool up);

// VPN_ENABLE and VPN_DISABLE (no buffers). The dispatcher takes the interface table's exclusive
// lock around VPN_ENABLE.
NtStatus VpnEnableRequest();
NtStatus VpnDisableRequest();

// The engine core's start and stop: defaults, memory, deferred work, clock, parameter tree,
// memory statistics, log statistics; the stop undoes them in reverse.
void VpnEngineStart();
void VpnEngineStop();

}  // namespace korvell::engine
