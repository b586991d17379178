// In-place reads and rewrites of IPv4, TCP, UDP and ICMP header fields of an engine packet,
// bounded by the packet's bytes, with the checksums kept right incrementally (RFC 1624).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "driver/common/vpnpacket.h"
#include "driver/common/vpnutil.h"
#include "lib/libvpn/ip.h"
#include "platform/wire.h"

namespace korvell::engine {

// Offsets inside the IPv4 header.
namespace ipoff {
inline constexpr std::size_t kTotalLength = 2;
inline constexpr std::size_t kIdentification = 4;
inline constexpr std::size_t kFlagsOffset = 6;
inline constexpr std::size_t kTtl = 8;
inline constexpr std::size_t kProtocol = 9;
inline constexpr std::size_t kChecksum = 10;
inline constexpr std::size_t kSource = 12;
inline constexpr std::size_t kDestination = 16;
}  // namespace ipoff

// Offsets inside the TCP, UDP and ICMP headers.
namespace l4off {
inline constexpr std::size_t kSourcePort = 0;
inline constexpr std::size_t kDestinationPort = 2;
inline constexpr std::size_t kTcpSequence = 4;
inline constexpr std::size_t kTcpAck = 8;
inline constexpr std::size_t kTcpDataOffset = 12;
inline constexpr std::size_t kTcpFlags = 13;
inline constexpr std::size_t kTcpWindow = 14;
inline constexpr std::size_t kTcpChecksum = 16;
inline constexpr std::size_t kUdpLength = 4;
inline constexpr std::size_t kUdpChecksum = 6;
inline constexpr std::size_t kIcmpType = 0;
inline constexpr std::size_t kIcmpCode = 1;
inline constexpr std::size_t kIcmpChecksum = 2;
inline constexpr std::size_t kIcmpRest = 4;  // identifier of an echo, MTU of a fragmentation-needed
inline constexpr std::size_t kIcmpQuoted = 8;
}  // namespace l4off

inline constexpr std::uint32_t kIpHeaderMin = 20;
inline constexpr std::uint32_t kTcpHeaderMin = 20;
inline constexpr std::uint32_t kUdpHeaderSize = 8;
inline constexpr std::uint32_t kIcmpHeaderSize = 8;
inline constexpr std::uint16_t kIpReservedFlag = 0x8000;

inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1
inline constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
constexpr bool is_multicast(std::uint32_t address) {
    return (address >> 28) == 0xE;
}
constexpr bool is_class_e(std::uint32_t address) {
    return (address >> 24) >= 240;
}
constexpr bool first_octet_zero(std::uint32_t address) {
    return (address >> 24) == 0;
}

// The period of a cleanup timer set in seconds; a period of 0 would re-arm it without end.
constexpr std::uint32_t cleanup_period_ms(std::uint32_t seconds) {
    constexpr std::uint32_t kLongest = 0xFFFFFFFFu / 1000u;
    return (seconds == 0 ? 1u : std::min(seconds, kLongest)) * 1000u;
}

// RFC 1624, eqn. 3: the stored checksum after one 16-bit word changed from `old` to `now`.
constexpr std::uint16_t checksum_adjust16(std::uint16_t checksum, std::uint16_t old, std::uint16_t now) {
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum) +
                        static_cast<std::uint32_t>(static_cast<std::uint16_t>(~old)) + now;
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
constexpr std::uint16_t checksum_adjust32(std::uint16_t checksum, std::uint32_t old, std::uint32_t now) {
    checksum = checksum_adjust16(checksum, static_cast<std::uint16_t>(old >> 16),
                                 static_cast<std::uint16_t>(now >> 16));
    return checksum_adjust16(checksum, static_cast<std::uint16_t>(old), static_cast<std::uint16_t>(now));
}

using vpn::ip::internet_checksum;
using vpn::ip::pseudo_header_sum;

// A window onto bytes that are known present (the packet's checked part or a quoted header).
class FieldView {
  public:
    explicit FieldView(wire::MutableBytes bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }
    wire::MutableBytes bytes() const { return bytes_; }

    std::uint8_t u8(std::size_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
    std::uint16_t u16(std::size_t at) const { return wire::load<wire::be16>(bytes_, at).value_or(0); }
    std::uint32_t u32(std::size_t at) const { return wire::load<wire::be32>(bytes_, at).value_or(0); }
    void set_u8(std::size_t at, std::uint8_t value) {
        if (at < bytes_.size())
            bytes_[at] = value;
    }
    void set_u16(std::size_t at, std::uint16_t value) { wire::store(bytes_, at, wire::be16(value)); }
    void set_u32(std::size_t at, std::uint32_t value) { wire::store(bytes_, at, wire::be32(value)); }

    // Rewrites a field and adjusts each checksum at the given offsets (a stored 0, "no UDP
    // checksum", stays 0 when `keep_zero`).
    void rewrite16(std::size_t at, std::uint16_t value, std::initializer_list<std::size_t> checksums,
                   bool keep_zero = false);
    void rewrite32(std::size_t at, std::uint32_t value, std::initializer_list<std::size_t> checksums,
                   bool keep_zero = false);
    FieldView from(std::size_t at) const {
        return FieldView(at <= bytes_.size() ? bytes_.subspan(at) : wire::MutableBytes{});
    }

  private:
    wire::MutableBytes bytes_;
};

// What the stages read of an IPv4 packet, taken once from its bytes.
struct IpInfo {
    std::uint32_t header_length = 0;
    std::uint32_t total_length = 0;
    std::uint16_t identification = 0;
    std::uint16_t flags_offset = 0;
    std::uint8_t ttl = 0;
    std::uint8_t protocol = 0;
    std::uint32_t source = 0;
    std::uint32_t destination = 0;

    bool fragment() const { return (flags_offset & (kIpMoreFragments | kIpOffsetMask)) != 0; }
    std::uint32_t offset_bytes() const { return (flags_offset & kIpOffsetMask) * 8u; }
    bool more_fragments() const { return (flags_offset & kIpMoreFragments) != 0; }
    bool dont_fragment() const { return (flags_offset & kIpDontFragment) != 0; }
};

// The IP header fields, or nothing when fewer than 20 bytes are present or the version is not 4.
std::optional<IpInfo> ip_info(wire::Bytes bytes);

inline FieldView packet_view(VpnPacket& packet) {
    return FieldView(packet.bytes());
}
// The transport header and payload of an IP packet (empty past the end).
inline FieldView transport_view(VpnPacket& packet, const IpInfo& ip) {
    return packet_view(packet).from(ip.header_length);
}

// The checksum offsets a rewrite of an IP address touches: the IP header's and, in an
// unfragmented or first-fragment TCP or UDP packet, the transport checksum (pseudo-header).
void rewrite_ip_address(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint32_t value);
// A TCP or UDP port or TCP number: only the transport checksum.
void rewrite_transport16(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint16_t value);
void rewrite_transport32(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint32_t value);

}  // namespace korvell::engine
