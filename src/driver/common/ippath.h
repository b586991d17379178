// The start and stop of the engine's IP path and host firewall: reassembly and ICMP,
// forwarding, the IP checks, the filter and port-control tables and the transparency engine,
// each plugged into its pipeline slots. Runs after the engine core has started.
#pragma once

namespace korvell::engine {

void VpnIpPathStart();
void VpnIpPathStop();

// Outside the client's mode: the connection database is switched on and expires its records.
void VpnFirewallSetup();

// The client's mode: no fast path, connection database or clustering; recent hosts let in;
// the firewall up; no TCP flag check; NetBIOS ports 137-139 open for TCP and UDP.
void VpnMobileSetup();

}  // namespace korvell::engine
