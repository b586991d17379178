// Packets re-entering the engine from user level: from the tunnel daemon after IPsec (by a
// write of \\.\Vpn, the return ring or the kernel crypto path), with their 32-byte header, and
// from the proxy through the capture device, with the 44-byte capture header. Both restore
// the packet's engine state, guard against loops and route it.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/crypto_handoff.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

// Both take or drop the packet and answer 0; before the engine is ready they leave it alone.
int CorvexPacketProcessFromTunmgrd(const VpnPacketHeader& header, VpnPacket* packet);
int CorvexPacketProcessFromProxy(std::span<const std::uint8_t> capture_header, VpnPacket* packet);

}  // namespace korvell::engine
