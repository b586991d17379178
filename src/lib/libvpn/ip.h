// The few IPv4 header fields and the header checksum that the transforms rewrite.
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

// One's-complement sum of the header's 16-bit words, folded and inverted (RFC 791, RFC 1071). The
// checksum field itself must be zero, or the result is 0 for a correct header.
std::uint16_t header_checksum(std::span<const std::uint8_t> header);

// Writes a fresh checksum over the first `length` bytes.
void set_header_checksum(std::span<std::uint8_t> header);

}  // namespace korvell::vpn::ip
