// The few IPv4 header fields that the transforms rewrite, and the Internet checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvell::vpn::ip {

inline constexpr std::size_t kMinHeader = 20;
inline constexpr std::size_t kMaxHeader = 60;
inline constexpr std::size_t kMaxPacket = 65535;

inline constexpr std::size_t kTotalLengthAt = 2;
inline constexpr std::size_t kFragmentAt = 6;
inline constexpr std::size_t kProtocolAt = 9;
inline constexpr std::size_t kChecksumAt = 10;

inline constexpr std::uint8_t kProtocolIpcomp = 108;

inline std::size_t header_length(std::span<const std::uint8_t> packet) {
    return packet.empty() ? 0 : static_cast<std::size_t>(packet[0] & 0x0F) * 4;
}

inline std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

inline void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}

// The Internet checksum (RFC 1071): the one's-complement sum of the 16-bit words, an odd last
// byte padded with zero, folded and inverted; `initial` carries a pseudo-header's sum. Over a
// header whose checksum field is zero it is the field's value; over a correct header, 0. Inline,
// so that the packet engine uses it without linking this library.
constexpr std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0) {
    std::uint64_t sum = initial;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size())
        sum += static_cast<std::uint32_t>(bytes[i] << 8);
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Writes a fresh checksum into the header.
inline void set_header_checksum(std::span<std::uint8_t> header) {
    put16(header, kChecksumAt, 0);
    put16(header, kChecksumAt, internet_checksum(header));
}

}  // namespace korvell::vpn::ip
