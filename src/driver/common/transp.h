// The transparency engine (module transp): follows every TCP connection through the host in
// the connection table. It refuses segments of unknown connections with a reset, checks a
// peer's reset against the window the host advertised, replaces the initial sequence number
// of every connection by one it draws (shifting later numbers, acknowledgements and SACK
// edges), rewrites wire and socket endpoints where they differ, and translates the TCP
// segment quoted by ICMP errors the same way.
#pragma once

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

Verdict VpnTranspReceive(VpnPacket* packet);
Verdict VpnTranspTransmit(VpnPacket* packet);
// Before a packet that cannot leave unfragmented is answered with "fragmentation needed":
// puts back what the local socket sent, so that the host accepts the ICMP error.
void VpnTranspUndoForIcmp(VpnPacket* packet);

void VpnTranspInit();
void VpnTranspShutdown();

}  // namespace korvell::engine
