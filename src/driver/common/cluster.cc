#include "driver/common/cluster.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "driver/common/vpndump.h"
#include "driver/common/vpnstats.h"
#include "lib/libvpn/cluster_command.h"

namespace korvell::engine {
namespace {

constexpr std::string_view kNoCluster = "Feature available only in a cluster";
// The dump sub-commands of the cluster's tables.
constexpr std::uint32_t kClusterDumps[] = {5, 6, 8, 9};

std::size_t NoClusterText(bool, std::span<char> out) {
    const std::size_t n = std::min(out.size(), kNoCluster.size());
    std::copy_n(kNoCluster.begin(), n, out.begin());
    return n;
}

bool never_active() {
    return false;
}
void drop_notification(std::uint32_t, std::span<const std::uint8_t>) {}

constexpr ClusterHookTable kNeutralHooks{never_active, drop_notification};
std::atomic<const ClusterHookTable*> g_hooks{&kNeutralHooks};

}  // namespace

const ClusterHookTable* ClusterSetHooks(const ClusterHookTable* hooks) {
    return g_hooks.exchange(hooks != nullptr ? hooks : &kNeutralHooks);
}

void ClusterInit() {
    g_callout.clustering = 0;
    VpnPipelineSetHandler(HandlerSlot::ClusterReceiveHook, ClusterReceiveHook);
    VpnPipelineSetHandler(HandlerSlot::ClusterTransmitHook, ClusterTransmitHook);
    for (const auto command : kClusterDumps)
        VpnDumpSetText(command, NoClusterText);
}

void ClusterShutdown() {
    VpnPipelineSetHandler(HandlerSlot::ClusterReceiveHook, nullptr);
    VpnPipelineSetHandler(HandlerSlot::ClusterTransmitHook, nullptr);
    for (const auto command : kClusterDumps)
        VpnDumpSetText(command, nullptr);
}

Verdict ClusterReceiveHook(VpnPacket* packet) {
    VpnStatsCountReceived(*packet);
    return Verdict::Pass;
}

Verdict ClusterTransmitHook(VpnPacket* packet) {
    VpnStatsCountSent(*packet);
    return Verdict::Pass;
}

bool ClusterActive() {
    return g_hooks.load()->active();
}

std::uint16_t ClusterPortAdjust(std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t, std::uint8_t) {
    return 0;
}

std::uint32_t ClusterNodeCount() {
    return 1;
}

void ClusterNotify(std::uint32_t message, std::span<const std::uint8_t> data) {
    g_hooks.load()->notify(message, data);
}

void ClusterFlush() {
    ClusterNotify(cluster_message::Flush, {});
}

std::uint32_t ClusterRateRead(std::uint32_t, std::uint32_t own_value) {
    return own_value;
}

Verdict ClusterForwardTunnel(VpnPacket*, std::uint32_t) {
    return Verdict::Pass;
}

void ClusterInterfaceChanged(std::uint32_t, std::uint32_t) {}

NtStatus ClusterSetRequest(std::span<const std::uint8_t>) {
    return NtStatus::Unsuccessful;
}

NtStatus ClusterCommandRequest(std::uint32_t command, std::span<const std::uint8_t>) {
    if ((command & vpn::kClusterCommandMarkMask) != vpn::kClusterCommandMark)
        return NtStatus::NotImplemented;
    switch (static_cast<vpn::ClusterSubCommand>(command & ~vpn::kClusterCommandMarkMask)) {
        case vpn::ClusterSubCommand::Release:
            return NtStatus::Success;
        case vpn::ClusterSubCommand::Payload:
        case vpn::ClusterSubCommand::Claim:
            return NtStatus::Unsuccessful;
        default:
            return NtStatus::NotImplemented;
    }
}

}  // namespace korvell::engine
