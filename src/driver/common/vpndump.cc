#include "driver/common/vpndump.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "driver/common/filter.h"
#include "driver/common/iftable.h"
#include "driver/common/spoofdb.h"
#include "driver/common/textout.h"
#include "driver/common/transp_table.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrawpacket.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

inline constexpr std::size_t kLineMax = 255;
inline constexpr std::size_t kDumpBuffer = 65536;
inline constexpr std::uint32_t kSubCommands = 20;

struct DumpState {
    std::atomic<std::uint32_t> owner{0};  // the owning stream, 0 none
    std::array<std::atomic<DumpText>, kSubCommands> plugged{};
};
DumpState g_dump;

std::size_t tunnels(bool, std::span<char> out) {
    return VpnTunnelDumpText(out);
}
std::size_t transparency(bool verbose, std::span<char> out) {
    return VpnTranspDbDump(verbose, out);
}
std::size_t spacing(bool verbose, std::span<char> out) {
    return VpnAddrSpacingDump(verbose, out);
}
std::size_t blocked(bool, std::span<char> out) {
    return BlockHostDump(out);
}
std::size_t filters(bool, std::span<char> out) {
    const std::size_t used = FilterDump(out);
    return used + CaptureListDump(out.subspan(used));
}
std::size_t spoof(bool, std::span<char> out) {
    return SpoofDump(out);
}
std::size_t interfaces(bool, std::span<char> out) {
    return IfDump(out);
}
std::size_t reassembly(bool verbose, std::span<char> out) {
    return VpnFragDump(verbose, out);
}

DumpText built_in(std::uint32_t command) {
    switch (command) {
        case dump_command::Tunnels:
            return tunnels;
        case dump_command::Transparency:
            return transparency;
        case dump_command::AddressSpacing:
            return spacing;
        case dump_command::BlockedHosts:
            return blocked;
        case dump_command::Filters:
            return filters;
        case dump_command::Spoof:
            return spoof;
        case dump_command::Reassembly:
            return reassembly;
        case dump_command::Interfaces:
            return interfaces;
        default:
            return nullptr;
    }
}

// The sub-commands the dump knows (the cluster's own, 5, 6, 8 and 9, plug their text in);
// every other number prints "Error: not implemented".
bool known(std::uint32_t command) {
    constexpr std::uint32_t kKnown[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 15, 16, 17, 19};
    return std::find(std::begin(kKnown), std::end(kKnown), command) != std::end(kKnown);
}

void send_line(std::uint32_t stream, std::string_view line) {
    std::array<std::uint8_t, kLineMax + 1> payload{};
    const std::size_t length = std::min(line.size(), kLineMax);
    std::copy_n(line.begin(), length, payload.begin());
    VpnPacket* packet = VpnBuildUdpPacket(nullptr, 0, 0, 0, 0, std::span(payload).first(length + 1));
    if (packet != nullptr)
        SysCaptureQueue(stream, CaptureHeader{}, packet, true);
}

// Every line of the text, split at its line ends.
void send_text(std::uint32_t stream, std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        send_line(stream, text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

bool VpnDumpRequest(std::uint32_t stream, const DumpRequest& request) {
    std::uint32_t expected = 0;
    if (!g_dump.owner.compare_exchange_strong(expected, stream) && expected != stream)
        return false;
    const std::uint32_t command = request.command;
    if (command == 0)
        return true;
    if (!known(command)) {
        send_line(stream, "Error: not implemented");
        return true;
    }
    DumpText text = built_in(command);
    if (text == nullptr && command < kSubCommands)
        text = g_dump.plugged[command].load();
    if (text == nullptr)
        return true;
    auto* buffer = static_cast<char*>(VpnMemAllocLarge(kDumpBuffer, PoolType::Logging));
    if (buffer == nullptr)
        return true;
    // The tables are formatted under their own locks into the buffer and sent afterwards.
    const std::size_t used = text(request.argument != 0, std::span(buffer, kDumpBuffer));
    send_text(stream, std::string_view(buffer, used));
    VpnMemFreeSmall(buffer);
    return true;
}

void VpnDumpStreamClosed(std::uint32_t stream) {
    std::uint32_t expected = stream;
    g_dump.owner.compare_exchange_strong(expected, 0);
}

void VpnDumpSetText(std::uint32_t command, DumpText text) {
    if (command < kSubCommands)
        g_dump.plugged[command].store(text);
}

void VpnDumpReset() {
    g_dump.owner.store(0);
}

}  // namespace korvell::engine
