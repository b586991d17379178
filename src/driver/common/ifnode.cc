#include "driver/common/ifnode.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/common/cluster.h"
#include "driver/common/ifparms.h"
#include "driver/common/iftable.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine {

namespace {

constexpr const char* kSection = "Interface";
constexpr std::size_t kAddressesTextSize = 768;
constexpr std::size_t kNameSize = 16;

struct IfNode {
    Interface* interface = nullptr;
    std::uint32_t address = 0;
    std::array<char, kNameSize> name{};
    std::array<char, kAddressesTextSize> addresses{};
    Param32 status;
    // Shown as stored, unless a cluster's kit gives the interface's figures: nothing else keeps
    // them current.
    Param32 transmit_rate;
    Param32 receive_rate;
    Param32 media_type;
    StatRow node{};
    std::vector<StatRow> rows;
};

struct IfNodes {
    std::mutex lock;
    std::map<const Interface*, std::unique_ptr<IfNode>> nodes;
};
IfNodes g_nodes;

void* addresses_text(StatRow& row, StatRow*, const std::uint8_t*) {
    auto* node = static_cast<IfNode*>(row.value);
    ReadGuard guard(VpnIfTable().lock);
    IfAddressesText(*node->interface, node->addresses);
    return node->addresses.data();
}

// A rate read takes the cluster's figure for the interface's address, when there is one.
void* read_rate(IfNode& node, Param32& stored, ClusterRate which) {
    stored = ClusterRateRead(node.address, which, stored);
    return stored.address();
}
void* transmit_rate(StatRow& row, StatRow*, const std::uint8_t*) {
    auto* node = static_cast<IfNode*>(row.value);
    return read_rate(*node, node->transmit_rate, ClusterRate::Transmit);
}
void* receive_rate(StatRow& row, StatRow*, const std::uint8_t*) {
    auto* node = static_cast<IfNode*>(row.value);
    return read_rate(*node, node->receive_rate, ClusterRate::Receive);
}

void name_node(IfNode& node) {
    const std::uint32_t a = node.address;
    VpnSprintf(node.name.data(), node.name.size(), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
               a & 0xFF);
    node.node = StatNode(node.name.data());
}

void build_rows(IfNode& node) {
    Interface& i = *node.interface;
    constexpr bool kSet = true;
    constexpr bool kShow = false;
    StatRow addresses{nullptr, "Addresses", StatType::String, nullptr, &node, addresses_text, 0};
    node.rows = {
        StatValue("Interface Status", StatType::Int, node.status, kShow),
        addresses,
        StatValue("Packets received", StatType::Quad, i.packets_received, kShow),
        StatValue("Packets sent", StatType::Quad, i.packets_sent, kShow),
        StatValue("Bytes received", StatType::Quad, i.bytes_received, kShow),
        StatValue("Bytes sent", StatType::Quad, i.bytes_sent, kShow),
        StatValue("Tunnel packets received", StatType::Quad, i.tunnel_packets_received, kShow),
        StatValue("Tunnel packets sent", StatType::Quad, i.tunnel_packets_sent, kShow),
        StatValue("Tunnel bytes received", StatType::Quad, i.tunnel_bytes_received, kShow),
        StatValue("Tunnel bytes sent", StatType::Quad, i.tunnel_bytes_sent, kShow),
        {nullptr, "Transmit rate", StatType::Int, nullptr, &node, transmit_rate, 0},
        {nullptr, "Receive rate", StatType::Int, nullptr, &node, receive_rate, 0},
        StatValue("Resource Failures", StatType::Int, i.resource_failures, kShow),
        StatValue("TCP Establishment Failures", StatType::Int, i.tcp_establishment_failures, kShow),
        StatValue("MTU", StatType::Int, i.mtu, kShow),
        StatValue("High Availabilty Peer", StatType::Int, i.high_availability_peer, kShow),
        StatValue("Input Filter Set", StatType::Int, i.input_filter_set, kShow),
        StatValue("Output Filter Set", StatType::Int, i.output_filter_set, kShow),
        StatValue("Port Scan Detecton Enabled", StatType::Bool, i.port_scan_detection, kSet),
        StatValue("Syn Flood Protection Enabled", StatType::Bool, i.syn_flood_protection, kSet),
        StatValue("Ids Enabled", StatType::Bool, i.ids_enabled, kSet),
        StatValue("Internal IF", StatType::Bool, i.internal_if, kSet),
        StatValue("MulticastEnabled", StatType::Bool, i.multicast_enabled, kSet),
        StatValue("AllowMacUnicastAndIpMulticast", StatType::Bool, i.allow_mac_unicast_and_ip_multicast,
                  kSet),
        StatValue("LoopbackMacMulticast", StatType::Bool, i.loopback_mac_multicast, kSet),
        StatValue("Suppress Reset & ICMP err msg", StatType::Bool, i.suppress_reset_and_icmp, kSet),
        StatValue("Suppress Input Filter Log", StatType::Bool, i.suppress_input_filter_log, kSet),
        StatValue("Suppress Output Filter Log", StatType::Bool, i.suppress_output_filter_log, kSet),
        StatValue("Allow Recent Hosts", StatType::Bool, i.allow_recent_hosts, kSet),
        StatValue("Port Control Disabled", StatType::Bool, i.port_control_disabled, kSet),
        StatValue("Hardware Media Type", StatType::Int, node.media_type, kShow),
    };
    // The tree puts each row in front: registered backwards, they list in this order.
    std::vector<StatRow*> order;
    for (auto& row : node.rows)
        order.push_back(&row);
    std::reverse(order.begin(), order.end());
    for (StatRow* row : order)
        VpnStatsAddChild(node.node, *row);
}

}  // namespace

void IfNodesRefresh() {
    StatRow* section = VpnStatsLookup(kSection, true);
    if (section == nullptr)
        return;
    std::vector<std::pair<Interface*, std::uint32_t>> present;
    {
        auto& table = VpnIfTable();
        ReadGuard guard(table.lock);
        for (Interface* i = table.list; i != nullptr; i = i->next)
            present.emplace_back(i, i->primary_address());
    }
    std::lock_guard guard(g_nodes.lock);
    for (auto at = g_nodes.nodes.begin(); at != g_nodes.nodes.end();) {
        const auto found = std::find_if(present.begin(), present.end(),
                                        [&](const auto& entry) { return entry.first == at->first; });
        if (found == present.end() || found->second != at->second->address) {
            VpnStatsRemoveChild(*section, at->second->node);
            at = g_nodes.nodes.erase(at);
        } else {
            ++at;
        }
    }
    for (const auto& [interface, address] : present) {
        if (g_nodes.nodes.contains(interface))
            continue;
        auto node = std::make_unique<IfNode>();
        node->interface = interface;
        node->address = address;
        name_node(*node);
        build_rows(*node);
        VpnStatsAddChild(*section, node->node);
        g_nodes.nodes.emplace(interface, std::move(node));
    }
}

void IfNodesClear() {
    StatRow* section = VpnStatsLookup(kSection, false);
    std::lock_guard guard(g_nodes.lock);
    if (section != nullptr)
        for (auto& [interface, node] : g_nodes.nodes)
            VpnStatsRemoveChild(*section, node->node);
    g_nodes.nodes.clear();
}

void IfNodesForget() {
    std::lock_guard guard(g_nodes.lock);
    g_nodes.nodes.clear();
}

}  // namespace korvell::engine
