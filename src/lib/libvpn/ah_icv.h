// What an AH ICV covers of an IPv4 datagram: all of it, with the header fields that may change
// on the way (type of service, fragment field, TTL, header checksum) and the ICV itself counted
// as zero. Inline, so that the driver's own AH uses it without linking this library.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/libvpn/ip.h"

namespace korvell::vpn {

inline constexpr std::size_t kMaxAhIcv = 20;  // HMAC-SHA-1, not cut

// Runs `mac` (bool(std::span<const std::uint8_t>)) over `datagram` as AH covers it: the ICV
// field `icv`, a part of `datagram`, and the mutable fields are zero while it runs, and as they
// were afterwards. False when `mac` is, or when the datagram has no whole header.
template <typename Mac>
bool ah_icv_over(std::span<std::uint8_t> datagram, std::span<std::uint8_t> icv, Mac&& mac) {
    if (datagram.size() < ip::kMinHeader || icv.size() > kMaxAhIcv)
        return false;
    std::array<std::uint8_t, kMaxAhIcv> held{};
    std::copy(icv.begin(), icv.end(), held.begin());
    std::fill(icv.begin(), icv.end(), 0);
    const std::uint8_t tos = datagram[ip::kTosAt];
    const std::uint8_t ttl = datagram[ip::kTtlAt];
    const std::uint16_t fragment = ip::get16(datagram, ip::kFragmentAt);
    const std::uint16_t checksum = ip::get16(datagram, ip::kChecksumAt);
    datagram[ip::kTosAt] = 0;
    datagram[ip::kTtlAt] = 0;
    ip::put16(datagram, ip::kFragmentAt, 0);
    ip::put16(datagram, ip::kChecksumAt, 0);
    const bool computed = mac(std::span<const std::uint8_t>(datagram));
    datagram[ip::kTosAt] = tos;
    datagram[ip::kTtlAt] = ttl;
    ip::put16(datagram, ip::kFragmentAt, fragment);
    ip::put16(datagram, ip::kChecksumAt, checksum);
    std::copy_n(held.begin(), icv.size(), icv.begin());
    return computed;
}

}  // namespace korvell::vpn
