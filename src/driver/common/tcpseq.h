// TCP sequence-number arithmetic (modulo 2^32, RFC 793 section 3.3) and the few TCP option
// rewrites the connection tracking needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/wire.h"

namespace korvell::engine {

// a comes before b in sequence space.
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// x lies in [left, right]; when right has wrapped below left, x must lie outside (right, left).
constexpr bool seq_in_closed_window(std::uint32_t x, std::uint32_t left, std::uint32_t right) {
    if (left <= right)
        return x >= left && x <= right;
    return x >= left || x <= right;
}

// The highest acknowledgement seen moves forward when the new one is not below it, or when it
// has wrapped past 2^32.
constexpr bool ack_advances(std::uint32_t ack, std::uint32_t highest) {
    constexpr std::uint32_t kWrapZone = 65535;
    return ack >= highest || (ack < kWrapZone && highest > 0xFFFFFFFFU - kWrapZone);
}

// TCP options (RFC 9293 section 3.2, RFC 7323, RFC 2018). The walkers take the option bytes
// between the fixed 20-byte header and the data offset and stop at the first malformed option.
inline constexpr std::uint8_t kTcpOptionEnd = 0;
inline constexpr std::uint8_t kTcpOptionNop = 1;
inline constexpr std::uint8_t kTcpOptionWindowScale = 3;
inline constexpr std::uint8_t kTcpOptionSack = 5;
inline constexpr std::uint8_t kTcpMaxWindowShift = 14;

// The shift of a window-scale option, capped at 14 as RFC 7323 asks; nothing without one.
std::optional<std::uint8_t> tcp_window_scale(wire::Bytes options);

// Calls edge(offset) with the offset, within the options, of every 32-bit SACK block edge.
template <typename Edge>
void tcp_for_each_sack_edge(wire::Bytes options, Edge&& edge) {
    wire::ByteReader in(options);
    while (!in.empty()) {
        const auto start = in.position();
        const auto kind = in.u8();
        if (!kind || *kind == kTcpOptionEnd)
            return;
        if (*kind == kTcpOptionNop)
            continue;
        const auto length = in.u8();
        if (!length || *length < 2 || !in.skip(*length - 2u))
            return;
        if (*kind != kTcpOptionSack)
            continue;
        for (std::size_t at = start + 2; at + 4 <= start + *length; at += 4)
            edge(at);
    }
}

}  // namespace korvell::engine
