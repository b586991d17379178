// The driver's diagnostic dump: the first capture stream that asks owns it until it closes,
// and each sub-command's table goes to that stream as text lines, one small UDP datagram a
// line behind an all-zero capture header.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/wire.h"

namespace korvell::engine {

struct DumpRequest {
    wire::le32 command;
    wire::le32 argument;
    std::array<std::uint8_t, 28> data;
};
static_assert(sizeof(DumpRequest) == 36);

namespace dump_command {
inline constexpr std::uint32_t Tunnels = 1;
inline constexpr std::uint32_t FastPath = 2;
inline constexpr std::uint32_t ConnectionDb = 3;
inline constexpr std::uint32_t Transparency = 4;
inline constexpr std::uint32_t AddressSpacing = 10;
inline constexpr std::uint32_t BlockedHosts = 11;
inline constexpr std::uint32_t Filters = 13;
inline constexpr std::uint32_t Spoof = 15;
inline constexpr std::uint32_t ProxyArp = 16;
inline constexpr std::uint32_t Reassembly = 17;
inline constexpr std::uint32_t Interfaces = 19;
}  // namespace dump_command

// A table's text; answers the characters written.
using DumpText = std::size_t (*)(bool verbose, std::span<char> out);

// False when another stream owns the dump (nothing is printed).
bool VpnDumpRequest(std::uint32_t stream, const DumpRequest& request);
void VpnDumpStreamClosed(std::uint32_t stream);
// Modules built apart from the dump plug in their table's text (fast path, connection
// database, proxy ARP); an empty one prints nothing.
void VpnDumpSetText(std::uint32_t command, DumpText text);
void VpnDumpReset();

}  // namespace korvell::engine
