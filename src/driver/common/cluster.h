// The cluster hooks. This driver never sets a cluster up (CLUSTER_SET is refused and no
// clustering kit is plugged in), so the hooks only count every packet's bytes for the rate
// statistics and pass it, and the service routines give the answers of an unclustered node, even
// with `Callout/Clustering` switched on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/status.h"
#include "platform/wire.h"

namespace korvell::engine {

struct Interface;

// Start and stop: plug the hooks and the cluster dumps, clear `Callout/Clustering`.
void ClusterInit();
void ClusterShutdown();

// First IP and ARP handler of the pre-receive stage; second IP and first ARP handler of the
// post-transmit stage.
Verdict ClusterReceiveHook(VpnPacket* packet);
Verdict ClusterTransmitHook(VpnPacket* packet);

// Whether a clustering kit is plugged in and says a cluster is set up: never, with the driver's
// own hooks.
bool ClusterActive();

// The service routines below give the answers of an unclustered node unless `Callout/Clustering`
// is on and a kit is active. Addresses and ports in host order.

// How far an allocated port must move so that the connection hashes to this node: 0.
std::uint16_t ClusterPortAdjust(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
                                std::uint16_t destination_port, std::uint8_t protocol);
// The number of nodes: 1 without a cluster.
std::uint32_t ClusterNodeCount();
// The message codes under which the engine's tables report record changes, and the full flush.
namespace cluster_message {
inline constexpr std::uint32_t Transparency = 2781;
inline constexpr std::uint32_t FastPath = 3243;
inline constexpr std::uint32_t ProxyPair = 3566;
inline constexpr std::uint32_t Flush = 2731;
}  // namespace cluster_message

// The interface rates a parameter read asks for.
enum class ClusterRate : std::uint8_t { Transmit, Receive };
// What the adapter and address paths report of an interface.
enum class InterfaceChange : std::uint32_t {
    SingleAddress = 1,    // ARP learning left it exactly one address
    MediaDisconnect = 2,  // its adapter lost the link
    AddressDeleted = 4,   // its adapter's own address was deleted
};

// What a clustering kit plugs into the driver. The driver's own table is neutral: no cluster is
// set up, every notification is dropped and every question gets an unclustered node's answer.
struct ClusterHookTable {
    bool (*active)();
    void (*notify)(std::uint32_t message, std::span<const std::uint8_t> data);
    std::uint16_t (*port_adjust)(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
                                 std::uint16_t destination_port, std::uint8_t protocol);
    std::uint32_t (*node_count)();
    std::uint32_t (*rate)(std::uint32_t interface_address, ClusterRate which, std::uint32_t own_value);
    // Takes a packet for the node that owns its tunnel; the verdict is the tunnel path's.
    Verdict (*forward_tunnel)(VpnPacket* packet, std::uint32_t node);
    void (*interface_changed)(const Interface& interface, InterfaceChange change);
};
// Plugs a table (null: the neutral one) and answers the one it replaces.
const ClusterHookTable* ClusterSetHooks(const ClusterHookTable* hooks);

// Hands a record change (or the flush, without data) to the hooks; called without engine locks.
void ClusterNotify(std::uint32_t message, std::span<const std::uint8_t> data);
void ClusterFlush();
template <wire::Layout T>
void ClusterNotifyRecord(std::uint32_t message, const T& record) {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    wire::store(bytes, 0, record);
    ClusterNotify(message, bytes);
}
// An interface's transmit or receive rate: its own value without a cluster.
std::uint32_t ClusterRateRead(std::uint32_t interface_address, ClusterRate which, std::uint32_t own_value);
// Hands a packet to the node that owns its tunnel and answers the verdict. Without a cluster
// there is no other node: nothing, and the caller carries the packet itself.
std::optional<Verdict> ClusterForwardTunnel(VpnPacket* packet, std::uint32_t node);
// An interface's status or addresses changed: nothing to resynchronise without a cluster.
void ClusterInterfaceChanged(const Interface& interface, InterfaceChange change);

// CLUSTER_SET: refused, since the driver carries no clustering kit.
NtStatus ClusterSetRequest(std::span<const std::uint8_t> input);
// CLUSTER_COMMAND: the first word's upper half must be 0x0001 and its lower half 1, 2 or 3.
// Without a cluster a payload for the kit (1) cannot be carried out and fails; a claim (2) for
// this node, the only one, holds already and is confirmed by a datagram to its reply address,
// while one for another node fails; a release (3) finds nothing to release and succeeds.
NtStatus ClusterCommandRequest(std::uint32_t command, std::span<const std::uint8_t> payload);

}  // namespace korvell::engine
