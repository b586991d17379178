// The few IPv4 header fields that the transforms rewrite, and the Internet checksum.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace korvell::vpn::ip {

inline constexpr std::size_t kMinHeader = 20;
inline constexpr std::size_t kMaxHeader = 60;
inline constexpr std::size_t kMaxPacket = 65535;

inline constexpr std::size_t kTosAt = 1;
inline constexpr std::size_t kTotalLengthAt = 2;
inline constexpr std::size_t kFragmentAt = 6;
inline constexpr std::size_t kTtlAt = 8;
inline constexpr std::size_t kProtocolAt = 9;
inline constexpr std::size_t kChecksumAt = 10;

inline constexpr std::uint8_t kProtocolIpcomp = 108;

// The plateaus of RFC 1191 section 7, low to high: a path's MTU is estimated from them when a
// router's Fragmentation Needed quotes none.
inline constexpr std::array<std::uint16_t, 11> kMtuPlateaus = {68,   296,  508,   1006,  1492, 2002,
                                                               4352, 8166, 17914, 32000, 65535};

// The highest plateau below a datagram's length; nothing when the length is 68 or less.
inline std::optional<std::uint16_t> plateau_below(std::uint16_t length) {
    const auto above = std::lower_bound(kMtuPlateaus.begin(), kMtuPlateaus.end(), length);
    if (above == kMtuPlateaus.begin())
        return std::nullopt;
    return *(above - 1);
}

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

// The ones'-complement sum of RFC 1071 over `bytes` as 16-bit words of network order, an odd
// last byte padded with zero, with `initial` (a pseudo-header's sum, folded or not) added, folded
// to 16 bits and not inverted. Inline, so that the packet engine uses it without linking this
// library.
inline std::uint16_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0) {
    // Words of the host's order: the folded sum is the network-order sum with its bytes swapped
    // (RFC 1071, 2(B)). Four 64-bit words a step, their 32-bit halves added into four 64-bit
    // sums, none of which can overflow before 2^31 steps.
    static_assert(std::endian::native == std::endian::little);
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    auto halves = [](std::uint64_t word) { return (word & 0xFFFFFFFF) + (word >> 32); };
    std::uint64_t sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
    std::uint64_t words[4];
    for (; left >= sizeof words; at += sizeof words, left -= sizeof words) {
        std::memcpy(words, at, sizeof words);
        sum0 += halves(words[0]);
        sum1 += halves(words[1]);
        sum2 += halves(words[2]);
        sum3 += halves(words[3]);
    }
    std::uint64_t sum = sum0 + sum1 + sum2 + sum3;
    std::uint32_t word;
    for (; left >= sizeof word; at += sizeof word, left -= sizeof word) {
        std::memcpy(&word, at, sizeof word);
        sum += word;
    }
    // The last one to three bytes, as a word padded with zeros.
    if (left != 0) {
        word = 0;
        std::memcpy(&word, at, left);
        sum += word;
    }
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    std::uint64_t total = std::uint64_t{__builtin_bswap16(static_cast<std::uint16_t>(sum))} + initial;
    while ((total >> 16) != 0)
        total = (total & 0xFFFF) + (total >> 16);
    return static_cast<std::uint16_t>(total);
}

// The Internet checksum (RFC 1071): the inverted ones'-complement sum. Over a header whose
// checksum field is zero it is the field's value; over a correct header, 0.
inline std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0) {
    return static_cast<std::uint16_t>(~ones_sum(bytes, initial));
}

// The folded sum of the TCP and UDP pseudo-header: both addresses (host order), the protocol
// and the length of the segment.
constexpr std::uint16_t pseudo_header_sum(std::uint32_t source, std::uint32_t destination,
                                          std::uint8_t protocol, std::uint32_t length) {
    std::uint64_t sum = std::uint64_t{source >> 16} + (source & 0xFFFF) + (destination >> 16) +
                        (destination & 0xFFFF) + protocol + length;
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Writes a fresh checksum into the header.
inline void set_header_checksum(std::span<std::uint8_t> header) {
    put16(header, kChecksumAt, 0);
    put16(header, kChecksumAt, internet_checksum(header));
}

}  // namespace korvell::vpn::ip
