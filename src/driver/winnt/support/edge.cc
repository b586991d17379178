#include "driver/winnt/support/edge.h"

#include <memory>

namespace korvell::ndis {

namespace {
std::unique_ptr<EdgeState>& state() {
    static auto edge = std::make_unique<EdgeState>();
    return edge;
}
}  // namespace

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
    edge.windows_rows = {
        engine::StatValue("UnusualPaths", engine::StatType::Hex, edge.windows_paths.param(0), false),
        engine::StatValue("UnusualPaths+32", engine::StatType::Hex, edge.windows_paths.param(1), false),
    };
    if (auto* windows = engine::VpnStatsLookup("Windows", true))
        engine::VpnStatsRegisterTable(*windows, edge.windows_rows);
}

}  // namespace korvell::ndis
