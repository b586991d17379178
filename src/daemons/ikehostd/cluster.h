// Cluster ownership: on a node of a gateway cluster that shares addresses, which node answers
// for which gateway address and which tunnel, the connection-ownership entries of the packet
// driver, and the re-evaluation when a node changes state. Without a cluster (the client's
// case) the local state is -1 and every local gateway and template is owned here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/sadb.h"
#include "lib/libvpnapi/node_map.h"

namespace korvell::ikehostd {

inline constexpr std::size_t kClusterTableSize = 64;
inline constexpr std::int32_t kNoCluster = -1;
inline constexpr std::int32_t kNodeUp = 0;

inline constexpr std::uint16_t kUdpEncapPort = 786;
// Twice the default interval of the symmetric-route refresh, seconds.
inline constexpr std::uint32_t kDynamicEntryTimeout = 128;

// One connection-ownership entry for the driver. Addresses in host order.
struct OwnershipEntry {
    std::uint32_t node = 0;  // the owning node's address, network order
    std::uint32_t timeout = 0;
    std::uint32_t source = 0, destination = 0;
    std::uint16_t source_port = 0, destination_port = 0;
    std::uint8_t protocol = 0;
};

struct ClusterTables {
    // Lock order: the daemon's main lock, the policy database's lock, the SA database's order of
    // sink calls, the SA records' lock, then this one. A template that a re-resolve makes takes its owner
    // under the database lock, and a deleted record unregisters its entries under the records' lock, so
    // whatever holds this lock and needs the database or the records takes their locks first.
    std::mutex lock;
    std::atomic<std::int32_t> local_state = kNoCluster;  // also read by workers, outside the lock
    // The cluster's shared addresses and masks, host order, sorted by their signed difference.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> interfaces;
    std::vector<std::uint32_t> up_nodes;  // ids of the nodes in state 0, sorted the same way
    std::vector<std::pair<std::uint32_t, std::int32_t>> nodes;  // id and state, in map order
    std::optional<std::uint32_t> local_node;
    bool built = false;

    // The daemon's ports and the time-out of a dynamic record's entries, for its ownership entries.
    std::uint16_t ike_port = kIkePort;
    std::uint16_t encap_port = kUdpEncapPort;
    std::uint32_t dynamic_timeout = kDynamicEntryTimeout;
    // Where the entries go; empty: the driver's cluster command.
    std::function<void(const OwnershipEntry&)> add_entry;
};
ClusterTables& cluster();
// A fresh set of tables (for tests).
void cluster_reset();

// Fills the tables from a node map and the local state.
void cl_build_tables(ClusterTables& t, const vpnapi::NodeMap& map, std::int32_t local_state);
// The shared address equal to `address` (host order), or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cl_find_interface(const ClusterTables& t,
                                                                         std::uint32_t address);
// The node that answers for a shared address: the up node at the address's position within
// the addresses of its network; -1 when the address is none of them.
std::int32_t find_adapter_by_address(const ClusterTables& t, std::uint32_t address);
// Owned-here and owner node of a local gateway.
void cl_sg_owner(const ClusterTables& t, Gateway& gw, int debug);
// This node's shared address in the network of `address`, or 0.
std::uint32_t cl_peer_address(const ClusterTables& t, std::uint32_t address);
bool cl_is_master(const ClusterTables& t);
std::uint32_t cl_first_up_node(const ClusterTables& t);
// The number of nodes with a lower id than the record's owner; -1 without an owner.
std::int32_t cl_node_index(const ClusterTables& t, const PsaRecord& psa);
// A new template takes its gateway's ownership, or the master's when nobody owns the gateway,
// and the node index of its owner.
void cl_template_owner(const ClusterTables& t, PsaRecord& psa);
// At the end of a reload on a cluster node: two security policies that join the same local and
// remote entities are both marked redundant.
void cl_mark_redundant(ClusterTables& t, PolicyDatabase& policy);
// The policy database's hooks: a new local gateway and a new template take their owner, and the
// template's entries go to the driver, under the tables' lock.
void cl_set_policy_hooks(ClusterTables& t, PolicyDatabase& policy);

// The driver's connection-ownership entries of a template and of a negotiated record.
void cl_register_template(const ClusterTables& t, const PsaRecord& psa, std::uint16_t ike_port);
void cl_register_sa(const ClusterTables& t, const PsaRecord& psa, std::uint16_t ike_port,
                    std::uint16_t encap_port, std::uint32_t dynamic_timeout);
void cl_unregister_isa(const ClusterTables& t, const IsaRecord& isa, std::uint16_t ike_port);

// What a worker started by the re-evaluation does for a template.
enum class ClusterWork : std::uint8_t {
    Negotiate,  // owned here: negotiate it
    Suspended,  // nobody owns it and this node is master: tell the gateway it is suspended
};

// What the re-evaluation does with a template whose owner or primary flag changed.
struct ClusterActions {
    // Sends the record's tunnel again (Delete, then Add) with the node index, owned-here and
    // primary bits that the record now holds.
    std::function<void(const PsaRecord&)> resend;
    // Then, when an ISAKMP SA exists for the record's gateways, the tunnel goes back to its
    // template.
    std::function<void(const std::shared_ptr<PsaRecord>&, const std::shared_ptr<IsaRecord>&)> revert;
    // A dispatcher slot for exchanges with the peer; -1 when none could be had.
    std::function<int(std::uint32_t peer)> open_slot;
    // Starts a worker on the slot for the tunnel. False, with the slot released, when no thread
    // could start.
    std::function<bool(ClusterWork work, std::uint32_t tunnel_id, int slot)> start;
    // Another node owns it: the peer's running exchanges are cancelled.
    std::function<void(std::uint32_t peer)> cancel;
};
// At start-up before the first reload: asks the node states, registers for their changes and
// clears the driver's entries. The local state.
std::int32_t cl_init(ClusterTables& t, std::function<void(std::uint32_t node)> changed);
// A node's state changed. The Deletes of the dynamic records it drops and the announcements go
// out once the database's, the records' and the cluster's locks are released; a walk that ends
// early leaves the templates it did not announce as it found them, for the next change.
void cl_node_changed(ClusterTables& t, std::uint32_t node, PolicyDatabase& policy, SaDatabase& sa,
                     const ClusterActions& actions);

}  // namespace korvell::ikehostd
