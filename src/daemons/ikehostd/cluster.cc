#include "daemons/ikehostd/cluster.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/libvpn/report.h"
#include "lib/libvpnapi/gorvak.h"

namespace korvell::ikehostd {
namespace {

using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kEsp = 50;
constexpr std::uint8_t kAh = 51;
constexpr std::uint32_t kAnyAddress = 0xFFFFFFFF;
constexpr std::uint16_t kAnyPort = 0xFFFF;
constexpr std::uint8_t kAnyProtocol = 0xFF;
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFF;

ClusterTables* g_tables = new ClusterTables();

bool before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// Sorts by `before` on each entry's key. That order is cyclic, not transitive, once the keys span
// more than half the number space, which std::sort may not be given: an insertion sort stays in
// bounds whatever the comparison says, and the tables are short.
template <typename Entry, typename Key>
void sort_before(std::vector<Entry>& entries, Key key) {
    for (std::size_t i = 1; i < entries.size(); ++i)
        for (std::size_t j = i; j > 0 && before(key(entries[j]), key(entries[j - 1])); --j)
            std::swap(entries[j], entries[j - 1]);
}

// The first address of a node that is marked up, network order; 0 when there is none.
std::uint32_t node_address(std::uint32_t node) {
    if (const auto map = vpnapi::gorvak_node_map())
        for (const auto& n : map->nodes)
            if (n.id == node && n.address != 0)
                return n.address;
    report(event::IkeClusterNodeNoAddress, {arg::integer(param::Slot1, static_cast<std::int32_t>(node))});
    return 0;
}

void add_entry(const ClusterTables& t, std::uint32_t node, std::uint32_t timeout, std::uint32_t source,
               std::uint32_t destination, std::uint16_t source_port, std::uint16_t destination_port,
               std::uint8_t protocol) {
    const std::uint32_t through = node_address(node);
    if (through == 0)
        return;
    const OwnershipEntry entry{through,     timeout,          source,  destination,
                               source_port, destination_port, protocol};
    if (t.add_entry) {
        t.add_entry(entry);
        return;
    }
    vpnapi::cluster_conn_add(through, timeout, htonl(source), htonl(destination), htons(source_port),
                             htons(destination_port), protocol);
}

// Whether another template whose local gateway is this node's peer address for the record's
// gateway joins the same networks and has not been announced: then the record is not primary.
bool has_peer_template(const ClusterTables& t, const PsaRecord& psa,
                       const std::vector<std::shared_ptr<PsaRecord>>& all) {
    const std::uint32_t peer = cl_peer_address(t, psa.local_gw);
    if (peer == 0)
        return false;
    return std::any_of(all.begin(), all.end(), [&](const std::shared_ptr<PsaRecord>& other) {
        return other.get() != &psa && other->kind == SaKind::Static && other->local_gw == peer &&
               !other->announced && other->local_net == psa.local_net &&
               other->local_mask == psa.local_mask && other->remote_net == psa.remote_net &&
               other->remote_mask == psa.remote_mask;
    });
}

// What the re-evaluation writes into a template, under the database's, the records' and the
// cluster's locks.
struct Marks {
    std::uint32_t owned_here;
    std::int32_t owner_node, node_index;
    std::uint8_t primary, announced;
    bool operator==(const Marks&) const = default;
};

Marks marks_of(const PsaRecord& psa) {
    return {psa.owned_here, psa.owner_node, psa.node_index, psa.primary, psa.announced};
}

void set_marks(PsaRecord& psa, const Marks& m) {
    psa.owned_here = m.owned_here;
    psa.owner_node = m.owner_node;
    psa.node_index = m.node_index;
    psa.primary = m.primary;
    psa.announced = m.announced;
}

// A template whose ownership changed: the marks the walk gave it, and those it had before, put
// back when the walk ends before the node that now answers for it has acted.
struct Announcement {
    std::shared_ptr<PsaRecord> psa;
    Marks now, before;
};

// Its tunnel is sent again and, when an ISAKMP SA of its gateways exists, goes back to its
// template; then the node that now answers for it acts. Runs outside the database's, the records'
// and the cluster's locks: the slot may take a while, and a worker of the peer needs them to end.
// False ends the walk: no slot for the peer, or no worker.
bool announce(ClusterTables& t, const Announcement& a, SaDatabase& sa, const ClusterActions& actions) {
    const auto& psa = a.psa;
    if (actions.resend)
        actions.resend(*psa);
    if (const auto isa = sa.find_isa(psa->local_gw, psa->remote_gw, psa->remote_port, false);
        isa && actions.revert)
        actions.revert(psa, isa);
    bool master_takes_it;
    {
        std::lock_guard guard(t.lock);
        master_takes_it = !a.now.owned_here && a.now.owner_node == -1 && cl_is_master(t);
    }
    if (!a.now.owned_here && !master_takes_it) {
        if (actions.cancel)
            actions.cancel(psa->remote_gw);
        return true;
    }
    // The slot is the peer's before the worker starts, so that the gateway's own exchanges wait.
    const int slot = actions.open_slot ? actions.open_slot(psa->remote_gw) : -1;
    if (slot < 0)
        return false;
    // The master answers for a tunnel that nobody owns: its traffic comes to this node.
    if (master_takes_it) {
        std::lock_guard guard(t.lock);
        cl_register_sa(t, *psa, t.ike_port, t.encap_port, t.dynamic_timeout);
    }
    // The revert, or a worker's harvest, moves the record to another id under the records' lock.
    std::uint32_t tunnel_id = 0;
    {
        const auto records = sa.hold();
        tunnel_id = psa->tunnel_id;
    }
    const auto work = a.now.owned_here ? ClusterWork::Negotiate : ClusterWork::Suspended;
    if (!actions.start || !actions.start(work, tunnel_id, slot)) {
        report(event::IkeWorkerStartFailed);
        return false;
    }
    return true;
}

// The re-evaluation after a node change, on an up node and under the database's, the records' and
// the cluster's locks: the tables and the gateways' owners anew, the dynamic records' entries
// again, and the templates to announce: those whose owner or primary flag changed, or all when the
// local node did.
std::vector<Announcement> reevaluate(ClusterTables& t, bool local_changed, PolicyDatabase& policy,
                                     SaDatabase& sa) {
    std::vector<Announcement> due;
    if (const auto map = vpnapi::gorvak_node_map())
        cl_build_tables(t, *map, t.local_state);
    for (const auto& gw : policy.gateways_by_address.all())
        cl_sg_owner(t, *gw, policy.debug);
    const auto all = sa.psas();
    for (const auto& psa : all) {
        if (psa->kind == SaKind::Dynamic) {
            cl_register_sa(t, *psa, t.ike_port, t.encap_port, t.dynamic_timeout);
            continue;
        }
        const Marks before = marks_of(*psa);
        cl_template_owner(t, *psa);
        const auto gw = psa->sp ? psa->sp->local_gw : nullptr;
        const bool redundant = psa->sp && psa->sp->redundant;
        if (gw && !redundant && gw->owner_node == -1 && !gw->owned_here)
            cl_register_template(t, *psa, t.ike_port);
        psa->primary = redundant && has_peer_template(t, *psa, all) ? 0 : 1;
        if (psa->owner_node != before.owner_node)
            psa->announced = 0;
        if (psa->owned_here == before.owned_here && psa->owner_node == before.owner_node &&
            psa->primary == before.primary && !local_changed)
            continue;
        psa->announced = 1;
        due.push_back({psa, marks_of(*psa), before});
    }
    return due;
}

bool same_entity(const std::shared_ptr<Entity>& a, const std::shared_ptr<Entity>& b) {
    return a && b && a->kind == b->kind && a->name == b->name;
}

}  // namespace

ClusterTables& cluster() {
    return *g_tables;
}

void cluster_reset() {
    auto* old = g_tables;
    g_tables = new ClusterTables();
    delete old;
}

void cl_build_tables(ClusterTables& t, const vpnapi::NodeMap& map, std::int32_t local_state) {
    t.local_state = local_state;
    t.interfaces.clear();
    t.up_nodes.clear();
    t.nodes.clear();
    for (const auto& v : map.virtual_addresses)
        if (t.interfaces.size() < kClusterTableSize)
            t.interfaces.emplace_back(ntohl(v.address), ntohl(v.mask));
    sort_before(t.interfaces, [](const auto& entry) { return entry.first; });
    for (const auto& n : map.nodes) {
        t.nodes.emplace_back(n.id, n.state);
        if (n.state == kNodeUp && t.up_nodes.size() < kClusterTableSize)
            t.up_nodes.push_back(n.id);
    }
    sort_before(t.up_nodes, [](std::uint32_t node) { return node; });
    t.local_node.reset();
    if (map.local)
        t.local_node = map.nodes[*map.local].id;
    t.built = true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> cl_find_interface(const ClusterTables& t,
                                                                         std::uint32_t address) {
    for (const auto& entry : t.interfaces)
        if (entry.first == address)
            return entry;
    return std::nullopt;
}

std::int32_t find_adapter_by_address(const ClusterTables& t, std::uint32_t address) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < t.interfaces.size(); ++i) {
        const auto& [a, m] = t.interfaces[i];
        if (i > 0) {
            const auto& [pa, pm] = t.interfaces[i - 1];
            position = (a & m) == (pa & pm) ? position + 1 : 0;
        }
        if (a == address)
            return position < t.up_nodes.size() ? static_cast<std::int32_t>(t.up_nodes[position]) : -1;
    }
    return -1;
}

void cl_sg_owner(const ClusterTables& t, Gateway& gw, int debug) {
    if (gw.location != Location::Local || !gw.ike_enabled)
        return;
    gw.owned_here = 1;
    gw.owner_node = -1;
    if (t.local_state != kNodeUp || !cl_find_interface(t, gw.address))
        return;
    gw.owned_here = 0;
    gw.owner_node = find_adapter_by_address(t, gw.address);
    const bool known = std::any_of(t.nodes.begin(), t.nodes.end(), [&](const auto& n) {
        return static_cast<std::int32_t>(n.first) == gw.owner_node;
    });
    if (known && t.local_node && static_cast<std::int32_t>(*t.local_node) == gw.owner_node) {
        gw.owned_here = 1;
        if (debug > 0)
            report(event::IkeClusterGatewayHere,
                   {arg::text(param::Slot1, gw.name), arg::integer(param::Slot2, gw.owner_node)});
    }
}

std::uint32_t cl_peer_address(const ClusterTables& t, std::uint32_t address) {
    if (t.local_state != kNodeUp)
        return 0;
    std::size_t i = 0;
    while (i < t.interfaces.size() &&
           (t.interfaces[i].first & t.interfaces[i].second) != (address & t.interfaces[i].second))
        ++i;
    if (i == t.interfaces.size())
        return 0;
    std::size_t j = t.up_nodes.size();
    if (t.local_node)
        if (const auto it = std::find(t.up_nodes.begin(), t.up_nodes.end(), *t.local_node);
            it != t.up_nodes.end())
            j = static_cast<std::size_t>(it - t.up_nodes.begin());
    if (i + j >= t.interfaces.size())
        return 0;
    const auto& [a, m] = t.interfaces[i + j];
    return (a & m) == (address & t.interfaces[i].second) ? a : 0;
}

bool cl_is_master(const ClusterTables& t) {
    return t.local_node && !t.up_nodes.empty() && t.up_nodes.front() == *t.local_node;
}

std::uint32_t cl_first_up_node(const ClusterTables& t) {
    return t.up_nodes.empty() ? 0 : t.up_nodes.front();
}

std::int32_t cl_node_index(const ClusterTables& t, const PsaRecord& psa) {
    if (psa.owner_node == -1)
        return kNoNodeIndex;
    return static_cast<std::int32_t>(std::count_if(t.nodes.begin(), t.nodes.end(), [&](const auto& n) {
        return static_cast<std::int32_t>(n.first) < psa.owner_node;
    }));
}

void cl_template_owner(const ClusterTables& t, PsaRecord& psa) {
    const auto gw = psa.sp ? psa.sp->local_gw : nullptr;
    if (!gw) {
        psa.owned_here = 1;
        psa.owner_node = -1;
    } else {
        psa.owned_here = gw->owned_here;
        psa.owner_node = gw->owner_node;
        if (!psa.sp->redundant && gw->owner_node == -1 && !gw->owned_here) {
            psa.owned_here = cl_is_master(t) ? 1 : 0;
            psa.owner_node = static_cast<std::int32_t>(cl_first_up_node(t));
        }
    }
    psa.node_index = cl_node_index(t, psa);
}

void cl_mark_redundant(ClusterTables& t, PolicyDatabase& policy) {
    std::lock_guard db(policy.db_lock);
    std::lock_guard tables(t.lock);
    if (t.local_state != kNodeUp)
        return;
    const auto sps = policy.policies.all();
    for (std::size_t a = 0; a < sps.size(); ++a)
        for (std::size_t b = a + 1; b < sps.size(); ++b)
            if (same_entity(sps[a]->local, sps[b]->local) && same_entity(sps[a]->remote, sps[b]->remote)) {
                sps[a]->redundant = 1;
                sps[b]->redundant = 1;
            }
}

void cl_register_template(const ClusterTables& t, const PsaRecord& psa, std::uint16_t ike_port) {
    if (t.local_state != kNodeUp || psa.owner_node == -1)
        return;
    const auto node = static_cast<std::uint32_t>(psa.owner_node);
    add_entry(t, node, kNoTimeout, psa.remote_gw, psa.local_gw, ike_port, ike_port, kUdp);
    for (const auto protocol : {kEsp, kAh})
        add_entry(t, node, kNoTimeout, psa.remote_gw, psa.local_gw, 0, 0, protocol);
}

void cl_register_sa(const ClusterTables& t, const PsaRecord& psa, std::uint16_t ike_port,
                    std::uint16_t encap_port, std::uint32_t dynamic_timeout) {
    if (t.local_state != kNodeUp || !t.local_node)
        return;
    const auto node = *t.local_node;
    const bool dynamic = psa.kind == SaKind::Dynamic;
    const std::uint32_t timeout = dynamic ? dynamic_timeout : kNoTimeout;
    add_entry(t, node, timeout, psa.remote_gw, psa.local_gw, psa.remote_port, ike_port, kUdp);
    for (const auto protocol : {kEsp, kAh})
        add_entry(t, node, timeout, psa.remote_gw, psa.local_gw, 0, 0, protocol);
    if (!dynamic)
        return;
    add_entry(t, node, timeout, psa.remote_net, psa.local_gw, 0, 0, 0);
    add_entry(t, node, timeout, psa.remote_gw, psa.local_gw, ike_port, 0, kUdp);
    add_entry(t, node, timeout, psa.remote_gw, psa.local_gw, encap_port, 0, kUdp);
}

void cl_unregister_isa(const ClusterTables& t, const IsaRecord& isa, std::uint16_t ike_port) {
    if (t.local_state != kNodeUp || isa.kind != SaKind::Dynamic)
        return;
    vpnapi::gorvak_redirect_remove(htonl(isa.remote_address), htonl(isa.local_address),
                                   htons(isa.remote_port), htons(ike_port), kUdp);
    for (const auto protocol : {kEsp, kAh})
        vpnapi::gorvak_redirect_remove(htonl(isa.remote_address), htonl(isa.local_address), 0, 0, protocol);
}

void cl_set_policy_hooks(ClusterTables& t, PolicyDatabase& policy) {
    policy.host.gateway_owner = [&t, &policy](Gateway& gw) {
        std::lock_guard hold(t.lock);
        cl_sg_owner(t, gw, policy.debug);
    };
    policy.host.template_owner = [&t](PsaRecord& psa) {
        std::lock_guard hold(t.lock);
        cl_template_owner(t, psa);
        cl_register_template(t, psa, t.ike_port);
    };
}

std::int32_t cl_init(ClusterTables& t, std::function<void(std::uint32_t node)> changed) {
    const std::int32_t state = vpnapi::gorvak_init_nodes(true);
    std::lock_guard guard(t.lock);
    t.local_state = state;
    if (state == kNoCluster)
        return state;
    if (const auto map = vpnapi::gorvak_node_map())
        cl_build_tables(t, *map, state);
    report(event::IkeClusterNode, {arg::integer(param::Slot1, state)});
    vpnapi::gorvak_set_node_hook(
        [changed = std::move(changed)](std::uint32_t node, std::int32_t) { changed(node); });
    vpnapi::gorvak_redirect_remove(kAnyAddress, kAnyAddress, kAnyPort, kAnyPort, kAnyProtocol);
    return state;
}

void cl_node_changed(ClusterTables& t, std::uint32_t node, PolicyDatabase& policy, SaDatabase& sa,
                     const ClusterActions& actions) {
    std::vector<std::shared_ptr<PsaRecord>> dropped;
    std::vector<Announcement> due;
    // Held until the dropped records' Deletes have gone, so that no Add of theirs follows them.
    std::unique_lock<std::recursive_mutex> ordered;
    {
        // The cluster's lock is the innermost: a reload or a re-resolution holds the database's
        // and the records' locks when it asks for a template's owner, and a worker that deletes a
        // record holds the records' lock when it unregisters the record's entries.
        std::lock_guard db(policy.db_lock);
        ordered = sa.order();
        const auto records = sa.hold();
        std::lock_guard guard(t.lock);
        if (t.local_state == kNoCluster)
            return;
        t.local_state = vpnapi::gorvak_local_node();
        const bool local_changed = t.local_node && *t.local_node == node;
        if (t.local_state != kNodeUp || local_changed) {
            for (const auto& psa : sa.psas())
                if (psa->kind == SaKind::Dynamic) {
                    sa.unlist_psa(psa);
                    dropped.push_back(psa);
                }
            for (const auto& isa : sa.isas())
                if (isa->kind == SaKind::Dynamic)
                    sa.delete_isa(isa);
        }
        if (t.local_state == kNodeUp)
            due = reevaluate(t, local_changed, policy, sa);
    }
    // The console may take seconds to answer a Delete.
    for (const auto& psa : dropped)
        sa.send_delete(*psa);
    ordered.unlock();
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (announce(t, due[i], sa, actions))
            continue;
        // Neither this record's node nor those of the records after it acted: they are left as the
        // walk found them, so that the next change announces them.
        std::lock_guard db(policy.db_lock);
        const auto records = sa.hold();
        std::lock_guard guard(t.lock);
        for (std::size_t j = i; j < due.size(); ++j)
            if (marks_of(*due[j].psa) == due[j].now)
                set_marks(*due[j].psa, due[j].before);
        return;
    }
}

}  // namespace korvell::ikehostd
