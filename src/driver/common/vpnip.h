// The IP checks at the edges of the stage pipelines (module vpnip): header, options,
// fragment fields and addresses of arriving packets, transport headers before delivery, the
// addresses of what the host sends, the adapter MTU for don't-fragment packets, and packets
// not for this host when the driver does not route.
#pragma once

#include <cstdint>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

Verdict VpnIpInputCheck(VpnPacket* packet);
Verdict VpnIpReceiveCheck(VpnPacket* packet);
Verdict VpnIpForwardCheck(VpnPacket* packet);
Verdict VpnIpOutputCheck(VpnPacket* packet);
Verdict VpnIpMtuCheck(VpnPacket* packet);

// The key that mobile mode XORs into the identifier of the host's echo requests (and out of
// the replies), drawn from the clock at start.
struct IpCheckState {
    std::uint16_t icmp_id_key = 0;
};
IpCheckState& VpnIpState();

// Plugs the five handlers into their pipeline slots and draws the identifier key.
void VpnIpInit();
void VpnIpShutdown();

}  // namespace korvell::engine
