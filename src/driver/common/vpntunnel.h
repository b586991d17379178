// The tunnel path of the stage pipelines: outgoing clear packets enter their tunnel (numbered,
// fragmented first when they would not fit once encapsulated, and handed to the tunnel
// daemon); arriving AH, ESP, swIPe-style and UDP-encapsulated packets go up for decryption
// after a replay pre-check; clear packets that should have come through a tunnel are dropped.
// The clear management carrier (IP protocol 94, type 2) wraps TCP port 420.
#pragma once

#include <cstdint>

#include "driver/common/crypto_handoff.h"
#include "driver/common/pipeline.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

inline constexpr std::uint16_t kManagementPort = 420;
inline constexpr std::uint32_t kCarrierHeaderSize = 8;
inline constexpr std::uint8_t kCarrierType = 2;
inline constexpr std::uint32_t kSequenceWrapGuard = 0xFFFFFFFB;
inline constexpr std::uint16_t kDhcpClientPort = 68;
inline constexpr std::uint16_t kDhcpServerPort = 67;
inline constexpr std::uint8_t kDhcpTtl = 2;

// Pipeline handlers.
Verdict VpnTunnelEncapsulate(VpnPacket* packet);
Verdict VpnTunnelDecapsulate(VpnPacket* packet);
// An arriving tunnel packet for this host, up to the daemon; always takes it.
Verdict VpnTunnelDecapToUser(VpnPacket* packet);
Verdict VpnTunnelReencapsulate(VpnPacket* packet);

// Numbers an outgoing packet (command 1) or reads and pre-checks the number of an arriving
// one; false when the packet was refused and freed.
bool VpnTunnelSequence(VpnPacketHeader& header, VpnPacket* packet, Tunnel* tunnel);
// The replay window of a tunnel: true when the number is a replay.
bool VpnReplayCheck(std::uint32_t number, const Tunnel& tunnel);
bool VpnReplayUpdate(std::uint32_t number, Tunnel& tunnel);
// The number an arriving packet carries for the matched direction (host order): 0 with replay
// checking off, 0xFFFFFFFF when the tunnel does not check numbers or its kind has none.
std::uint32_t VpnPacketSequence(const VpnPacket& packet, const Tunnel& tunnel, std::uint32_t direction);

// Whether an arriving packet is an encapsulated one (50, 51, 94, or UDP port 786 with a zero
// first word).
bool VpnIsEncapsulated(const VpnPacket& packet);

// Plugs the handlers and the IP path's tunnel hooks in; the stop takes them out.
void VpnTunnelPathInit();
void VpnTunnelPathShutdown();

// The whole tunnel side of the engine, after the IP path has started: the database, the
// hand-off and the handlers; the stop undoes them in reverse.
void VpnTunnelsStart();
void VpnTunnelsStop();

}  // namespace korvell::engine
