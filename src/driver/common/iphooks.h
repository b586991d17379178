// What the IP path calls in modules that are built apart from it (capture, the tunnel
// database and the crypto hand-off, the fast path). Each module plugs in its own at start; a
// hook left empty behaves as that module would with nothing configured.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"

namespace korvell::engine {

struct IpPathHooks {
    // Offers a refused packet to the all-ports capture list; true when a capture took it.
    bool (*all_ports_divert)(VpnPacket* packet) = nullptr;
    // Sends an engine-generated ICMP message up to the tunnel daemon about an AH, ESP or
    // swIPe packet it quotes; true when taken. Empty: no tunnel is known, the message is freed.
    bool (*icmp_up_to_tunnel_daemon)(VpnPacket* icmp, std::uint32_t quoted_spi,
                                     std::uint8_t quoted_protocol) = nullptr;
    // Looks up the tunnel a quoted packet came out of and sends the message into it; true
    // when a tunnel took it. Empty: no tunnel.
    bool (*icmp_into_tunnel)(VpnPacket* icmp) = nullptr;
    // Injects a packet as if it came from the proxy (the all-zero capture header with the
    // interface address); Taken or a refusal.
    Verdict (*inject_from_proxy)(VpnPacket* packet) = nullptr;
    // Tunnel lookup of the tunnel query: the tag of the tunnel that would carry an IP datagram
    // sent with the given outbound tag, false when none does.
    bool (*tunnel_for_datagram)(std::span<const std::uint8_t> datagram, const TunnelTag& outbound,
                                TunnelTag& found) = nullptr;
    // Offers tunnel clear text to the intercept capture list: Taken only when the packet was
    // dropped because its copy could not be made.
    Verdict (*lea_trace)(VpnPacket* packet) = nullptr;
    // A capture stream (queue 1..31) closed: modules drop what they keep for it.
    void (*stream_closed)(std::uint32_t stream) = nullptr;
};

IpPathHooks& VpnIpHooks();

}  // namespace korvell::engine
