#include "driver/common/cluster.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "driver/common/host.h"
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
std::uint16_t no_adjustment(std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t, std::uint8_t) {
    return 0;
}
std::uint32_t one_node() {
    return 1;
}
std::uint32_t own_rate(std::uint32_t, ClusterRate, std::uint32_t own_value) {
    return own_value;
}
Verdict never_forwarded(VpnPacket*, std::uint32_t) {
    return Verdict::Pass;
}
void nothing_to_resynchronise(const Interface&, InterfaceChange) {}

constexpr ClusterHookTable kNeutralHooks{
    .active = never_active,
    .notify = drop_notification,
    .port_adjust = no_adjustment,
    .node_count = one_node,
    .rate = own_rate,
    .forward_tunnel = never_forwarded,
    .interface_changed = nothing_to_resynchronise,
};
std::atomic<const ClusterHookTable*> g_hooks{&kNeutralHooks};

// The kit's answers count only while the engine's clustering is on.
const ClusterHookTable* clustered() {
    const ClusterHookTable* hooks = g_hooks.load();
    return g_callout.clustering != 0 && hooks->active() ? hooks : nullptr;
}

// Off a cluster this node is the only one and already holds every connection: a claim for it
// goes through at once and is confirmed to the requester, at the reply address, which is this
// node's own. A claim for another node has no node to go to.
NtStatus ClaimForThisNode(std::span<const std::uint8_t> payload) {
    if (payload.size() != vpn::kClusterConnPayload)
        return NtStatus::InfoLengthMismatch;
    constexpr std::size_t kHead = sizeof(vpn::ClusterConnRecord) - vpn::kClusterConnPayload;
    std::array<std::uint8_t, sizeof(vpn::ClusterConnRecord)> bytes{};
    std::copy(payload.begin(), payload.end(), bytes.begin() + kHead);
    const auto claim = *wire::load<vpn::ClusterConnRecord>(bytes, 0);
    const std::uint32_t node = claim.node_address;
    if (node == 0 || node != claim.reply_address.get())
        return NtStatus::Unsuccessful;
    std::array<std::uint8_t, sizeof(wire::le32)> confirmation{};
    wire::store(confirmation, 0, wire::le32{vpn::kClusterClaimConfirmation});
    return SysDatagramToLocal(node, claim.reply_port, confirmation) ? NtStatus::Success
                                                                    : NtStatus::Unsuccessful;
}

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

std::uint16_t ClusterPortAdjust(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
                                std::uint16_t destination_port, std::uint8_t protocol) {
    const auto* hooks = clustered();
    return hooks != nullptr ? hooks->port_adjust(source, destination, source_port, destination_port, protocol)
                            : 0;
}

std::uint32_t ClusterNodeCount() {
    const auto* hooks = clustered();
    return hooks != nullptr ? std::max<std::uint32_t>(hooks->node_count(), 1) : 1;
}

void ClusterNotify(std::uint32_t message, std::span<const std::uint8_t> data) {
    g_hooks.load()->notify(message, data);
}

void ClusterFlush() {
    ClusterNotify(cluster_message::Flush, {});
}

std::uint32_t ClusterRateRead(std::uint32_t interface_address, ClusterRate which, std::uint32_t own_value) {
    const auto* hooks = clustered();
    return hooks != nullptr ? hooks->rate(interface_address, which, own_value) : own_value;
}

std::optional<Verdict> ClusterForwardTunnel(VpnPacket* packet, std::uint32_t node) {
    const auto* hooks = clustered();
    if (hooks == nullptr)
        return std::nullopt;
    return hooks->forward_tunnel(packet, node);
}

void ClusterInterfaceChanged(const Interface& interface, InterfaceChange change) {
    if (const auto* hooks = clustered())
        hooks->interface_changed(interface, change);
}

NtStatus ClusterSetRequest(std::span<const std::uint8_t>) {
    return NtStatus::Unsuccessful;
}

NtStatus ClusterCommandRequest(std::uint32_t command, std::span<const std::uint8_t> payload) {
    if ((command & vpn::kClusterCommandMarkMask) != vpn::kClusterCommandMark)
        return NtStatus::NotImplemented;
    switch (static_cast<vpn::ClusterSubCommand>(command & ~vpn::kClusterCommandMarkMask)) {
        case vpn::ClusterSubCommand::Release:
            return NtStatus::Success;
        case vpn::ClusterSubCommand::Claim:
            return ClaimForThisNode(payload);
        case vpn::ClusterSubCommand::Payload:
            return NtStatus::Unsuccessful;
        default:
            return NtStatus::NotImplemented;
    }
}

}  // namespace korvell::engine
