// Packet utilities that many stages share (vpnutil): header validation, Internet checksums,
// IP identification and TTL, engine-built TCP and UDP packets, a flow-keyed random value and
// the list of short-lived ports.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/status.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// Header layouts the utilities read and build.
struct IpHeader {
    std::uint8_t version_ihl;
    std::uint8_t tos;
    wire::be16 total_length;
    wire::be16 identification;
    wire::be16 flags_offset;
    std::uint8_t ttl;
    std::uint8_t protocol;
    wire::be16 checksum;
    wire::be32 source;
    wire::be32 destination;

    std::uint32_t header_length() const { return (version_ihl & 0x0Fu) * 4u; }
    std::uint8_t version() const { return version_ihl >> 4; }
};
static_assert(sizeof(IpHeader) == 20);

struct TcpHeader {
    wire::be16 source_port;
    wire::be16 destination_port;
    wire::be32 sequence;
    wire::be32 acknowledgement;
    std::uint8_t data_offset;  // header words in the high nibble
    std::uint8_t flags;
    wire::be16 window;
    wire::be16 checksum;
    wire::be16 urgent;
};
static_assert(sizeof(TcpHeader) == 20);

struct UdpHeader {
    wire::be16 source_port;
    wire::be16 destination_port;
    wire::be16 length;
    wire::be16 checksum;
};
static_assert(sizeof(UdpHeader) == 8);

inline constexpr std::uint8_t kIpProtocolIcmp = 1;
inline constexpr std::uint8_t kIpProtocolTcp = 6;
inline constexpr std::uint8_t kIpProtocolUdp = 17;
inline constexpr std::uint16_t kIpDontFragment = 0x4000;
inline constexpr std::uint16_t kIpMoreFragments = 0x2000;
inline constexpr std::uint16_t kIpOffsetMask = 0x1FFF;

namespace tcp {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kUrg = 0x20;
}  // namespace tcp

// True when the headers a stage may read are present and pulled up; otherwise the drop is
// logged and counted, the packet freed, and false answered.
bool VpnPacketCheckHeaders(VpnPacket* packet);

// The Internet checksum (RFC 1071): the value that a be16 checksum field holds.
std::uint16_t VpnChecksum(std::span<const std::uint8_t> bytes);
// Incremental updates (RFC 1624) for a changed 32-bit or 16-bit field; values in host order,
// checksum as stored.
std::uint16_t VpnChecksumUpdate32(std::uint16_t checksum, std::uint32_t old_value, std::uint32_t new_value);
std::uint16_t VpnChecksumUpdate16(std::uint16_t checksum, std::uint16_t old_value, std::uint16_t new_value);
// The TCP or UDP checksum over the pseudo-header and the segment (`ip` holds the whole
// datagram); 0xFFFF when the lengths are unusable.
std::uint16_t VpnTransportChecksum(std::span<const std::uint8_t> ip);

// A new IP identification for an unfragmented packet; always true.
bool VpnPacketNewIpId(VpnPacket& packet);
// TTL - 1 with the checksum adjusted. False when the header cannot be pulled up (the packet
// stays with the caller) or when the TTL expired: then time exceeded has been sent and the
// packet freed. A TTL of 0 expires like 1.
bool VpnPacketDecrementTtl(VpnPacket* packet);
// Sets the TTL with the checksum adjusted; on a failed pull-up frees the packet, answers false.
bool VpnPacketSetTtl(VpnPacket* packet, std::uint8_t ttl);

// Addresses and ports in host order.
VpnPacket* VpnBuildTcpPacket(Interface* interface, std::uint32_t source, std::uint32_t destination,
                             std::uint16_t source_port, std::uint16_t destination_port,
                             std::uint32_t sequence, std::uint32_t acknowledgement, std::uint16_t window,
                             std::uint8_t flags);
enum class SegmentDirection : std::uint8_t { TowardHost = 0, Outward = 1 };
void VpnSendTcpSegment(Interface* interface, SegmentDirection direction, std::uint32_t source,
                       std::uint32_t destination, std::uint16_t source_port, std::uint16_t destination_port,
                       std::uint32_t sequence, std::uint32_t acknowledgement, std::uint8_t flags);
VpnPacket* VpnBuildUdpPacket(Interface* interface, std::uint32_t source, std::uint32_t destination,
                             std::uint16_t source_port, std::uint16_t destination_port,
                             std::span<const std::uint8_t> payload);
// Offers an engine-built packet to the tunnel encapsulation and, when no tunnel took it, to
// forwarding. Always takes the packet.
Verdict VpnSendThroughTunnel(VpnPacket* packet);

// A value of a flow that outsiders cannot predict.
std::uint32_t VpnFlowRandom(std::uint32_t address1, std::uint32_t address2, std::uint16_t port1,
                            std::uint16_t port2);
// The cipher behind it (Block TEA with 6 + 20 / n rounds), enciphering `block` in place.
void VpnBlockTeaEncipher(std::span<std::uint32_t> block, const std::array<std::uint32_t, 4>& key);

// Short-lived ports (network order), at most 16.
inline constexpr std::size_t kShortLivedPortMax = 16;
bool VpnShortLivedPortsSet(std::span<const std::uint16_t> ports);
bool VpnShortLivedPortCheck(std::uint16_t port);
// Appends the dump lines ("ShortLivedPortCount = %d", then "%04x" a port) to `out`.
std::size_t VpnShortLivedPortsDump(std::span<char> out);

// SHORTLIVED_PORTS: 0 or the handler's refusal 1; CONFIG_BLOCK_SET: exactly 472 bytes.
std::uint32_t VpnShortLivedPortsRequest(std::span<const std::uint8_t> input);
inline constexpr std::size_t kConfigBlockSize = 472;
NtStatus VpnConfigBlockSet(std::span<const std::uint8_t> input);
std::span<const std::uint8_t, kConfigBlockSize> VpnConfigBlock();

// What the utilities call in other modules; each plugs in its own at start.
struct EngineServices {
    // Forwarding of a packet (always takes it).
    Verdict (*forward_input)(VpnPacket* packet) = nullptr;
    // Reassembly of an IP packet: the packet itself, a reassembled datagram, or null while the
    // fragments are held (or the packet was dropped).
    VpnPacket* (*reassemble)(VpnPacket* packet) = nullptr;
    // The primary address of an interface (host order), for log records.
    std::uint32_t (*interface_address)(const Interface* interface) = nullptr;
    // An ICMP answer (or reset) about a packet, which stays with the caller.
    void (*icmp_send)(VpnPacket* packet, std::uint8_t type, std::uint8_t code, std::uint32_t extra,
                      bool report) = nullptr;
};
EngineServices& VpnServices();

inline constexpr std::uint8_t kIcmpTimeExceeded = 11;
inline constexpr std::uint8_t kIcmpTtlExceededInTransit = 0;

}  // namespace korvell::engine
