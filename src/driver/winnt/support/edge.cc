#include "driver/winnt/support/edge.h"

#include <iterator>
#include <memory>

#include "driver/common/counter.h"
#include "driver/common/vpnrwlock.h"

namespace korvell::ndis {

namespace {

// Each count is also a counter of the parameter tree, Counter/common/<module>/<key>.
constinit engine::CounterSite g_sites[] = {
    {"ndisprot", 1},   // ReceiveRefused
    {"ndisprot", 2},   // NonIpRefused
    {"ndisprot", 4},   // PoolLow
    {"ndisprot", 5},   // AllocationFailuresHigh
    {"ndisrecv", 1},   // LengthField
    {"ndisrecv", 2},   // ChecksumFailed
    {"ndisrecv", 3},   // WorkerNotRunning
    {"ndisrecv", 4},   // TransmitNotOpen
    {"ndisrecv", 5},   // SendNotOpen
    {"ndisrecv", 6},   // HandUpTooLong
    {"ndisrecv", 7},   // HandUpNotRunning
    {"ndisrecv", 8},   // BypassedUp
    {"ndisrecv", 9},   // BypassedDown
    {"ndismini", 1},   // RequestOnClosedBinding
    {"ndismini", 2},   // Reset
    {"ndisadap", 1},   // ResetStart
    {"ndismini", 3},   // TransferCopied
    {"ndisadap", 2},   // ConvertOtherType
    {"ndisadap", 3},   // ParseNoHeader
    {"ndisadap", 4},   // ParseShort
    {"ndisadap", 5},   // ParseLengthLarge
    {"ndisadap", 6},   // ParseLengthSmall
    {"ndisadap", 7},   // ParseOtherType
    {"ndisadap", 8},   // ForwardNoInterface
    {"ndisadap", 9},   // ForwardTooLong
    {"ndisadap", 10},  // ForwardNoBuffer
    {"ndisrecv", 10},  // DeviceFrameLost
};
static_assert(std::size(g_sites) == static_cast<std::size_t>(EdgeCount::Count));

std::unique_ptr<EdgeState>& state() {
    static auto edge = std::make_unique<EdgeState>();
    return edge;
}
}  // namespace

void EdgeState::count(EdgeCount what) {
    counts[static_cast<std::size_t>(what)].fetch_add(1, std::memory_order_relaxed);
    g_sites[static_cast<std::size_t>(what)].hit();
}

EdgeState& Edge() {
    return *state();
}

void EdgeReset() {
    state() = std::make_unique<EdgeState>();
}

void RegisterEdgeSections() {
    auto& edge = Edge();
    auto& paths = edge.miniport_paths;
    edge.miniport_rows = {
        engine::StatValue("UnusualPaths+64", engine::StatType::Hex, paths.param(2), false),
        engine::StatValue("UnusualPaths+32", engine::StatType::Hex, paths.param(1), false),
        engine::StatValue("UnusualPaths", engine::StatType::Hex, paths.param(0), false),
        engine::StatValue("PreventNonIp", engine::StatType::Int, edge.prevent_non_ip, false),
    };
    if (auto* miniport = engine::VpnStatsLookup("Miniport", true))
        engine::VpnStatsRegisterTable(*miniport, edge.miniport_rows);
    // The parameter tree lists a section's rows in the reverse order of their registration.
    edge.windows_rows = {
        engine::StatValue("ScaleFactor", engine::StatType::Int, edge.scale_factor, false),
        engine::StatValue("Packet Control", engine::StatType::Hex, edge.packet_control, false),
        engine::StatValue("MTU Reduction", engine::StatType::Int, edge.mtu_reduction, false),
        engine::StatValue("More Reported MTU Reduction", engine::StatType::Int,
                          edge.more_reported_mtu_reduction, false),
        engine::StatValue("Lock Waits", engine::StatType::Int, engine::VpnLockWaitStats().waits, false),
        engine::StatValue("UnusualPaths", engine::StatType::Long, edge.windows_paths.param(0), false),
        engine::StatValue("UnusualPaths+32", engine::StatType::Long, edge.windows_paths.param(1), false),
    };
    if (auto* windows = engine::VpnStatsLookup("Windows", true))
        engine::VpnStatsRegisterTable(*windows, edge.windows_rows);
}

}  // namespace korvell::ndis
