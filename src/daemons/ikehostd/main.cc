// ikehostd: the key-exchange daemon, with cluster ownership plugged in.
#include "daemons/ikehostd/cluster.h"
#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/dispatcher.h"
#include "daemons/ikehostd/tunnel.h"
#include "lib/libuser/daemon.h"

namespace korvell::ikehostd {
namespace {

// The record's tunnel as the cluster's owner decides it: the node index and the owned-here and
// primary bits.
vpn::Tunnel owned_tunnel(const PsaRecord& psa, std::int32_t node_index) {
    vpn::Tunnel t = psa.instance ? *psa.instance : make_template(psa);
    auto& r = t.record;
    const auto set = [&r](std::uint32_t bit, bool on) { r.flags = on ? (r.flags | bit) : (r.flags & ~bit); };
    set(tunflag::OwnedHere, psa.owned_here != 0);
    set(tunflag::Primary, psa.primary != 0);
    r.owner = static_cast<std::uint32_t>(node_index);
    return t;
}

ClusterActions cluster_actions(Daemon& daemon) {
    ClusterActions actions;
    // The tunnel daemon takes a tunnel that is owned here or has an owning node.
    const auto send = [&daemon](const PsaRecord& psa, std::int32_t index) {
        if (daemon.tunnels.push && (psa.owned_here != 0 || index != kNoNodeIndex))
            daemon.tunnels.push(psa.tunnel_id, owned_tunnel(psa, index));
    };
    actions.resend = [&daemon, send](const PsaRecord& psa, std::int32_t index) {
        if (daemon.tunnels.drop)
            daemon.tunnels.drop(psa.tunnel_id);
        send(psa, index);
    };
    actions.revert = [&daemon, send](const std::shared_ptr<PsaRecord>& psa,
                                     const std::shared_ptr<IsaRecord>& isa, std::int32_t index) {
        if (daemon.tunnels.drop)
            daemon.tunnels.drop(psa->tunnel_id);
        daemon.revert_to_template(psa, isa, -1, false, true);
        send(*psa, index);
    };
    actions.negotiate = [&daemon](std::uint32_t tunnel_id) { return daemon.initiate(tunnel_id, [](int) {}); };
    actions.suspend = [&daemon](std::uint32_t tunnel_id, std::uint32_t peer) {
        if (!daemon.dispatcher)
            return false;
        const int slot = daemon.dispatcher->open_slot(peer, daemon.settings.isakmp_port);
        return slot >= 0 && daemon.start_worker(Event::Suspended, tunnel_id, slot);
    };
    actions.cancel = [&daemon](std::uint32_t peer) {
        if (daemon.dispatcher)
            daemon.dispatcher->cancel_peer(peer);
    };
    return actions;
}

void cluster_setup(Daemon& daemon) {
    // Lock order: the daemon's main lock, the tables, the database lock.
    daemon.policy.host.gateway_owner = [&daemon](Gateway& gw) {
        std::lock_guard hold(cluster().lock);
        cl_sg_owner(cluster(), gw, daemon.policy.debug);
    };
    // A new template takes its owner, and the driver learns which node carries its traffic.
    daemon.policy.host.template_owner = [](PsaRecord& psa) {
        std::lock_guard hold(cluster().lock);
        cl_template_owner(cluster(), psa);
        cl_register_template(cluster(), psa, cluster().ike_port);
    };
    daemon.after_reload = [&daemon] {
        std::lock_guard hold(cluster().lock);
        cl_mark_redundant(cluster(), daemon.policy);
    };
    daemon.register_sa = [](const PsaRecord& psa) {
        std::lock_guard hold(cluster().lock);
        const auto& t = cluster();
        cl_register_sa(t, psa, t.ike_port, t.encap_port, t.dynamic_timeout);
    };
    daemon.unregister_isa = [](const IsaRecord& isa) {
        std::lock_guard hold(cluster().lock);
        cl_unregister_isa(cluster(), isa, cluster().ike_port);
    };
    {
        std::lock_guard hold(cluster().lock);
        auto& t = cluster();
        t.ike_port = daemon.settings.isakmp_port;
        t.encap_port = daemon.settings.udp_encap_port;
        t.dynamic_timeout = static_cast<std::uint32_t>(2 * daemon.settings.set_symroute_interval);
    }
    cl_init(cluster(), [&daemon](std::uint32_t node) {
        std::lock_guard hold(daemon.main);
        cl_node_changed(cluster(), node, daemon.policy, daemon.sa, cluster_actions(daemon));
    });
}

}  // namespace
}  // namespace korvell::ikehostd

int main(int argc, char** argv) {
    korvell::ikehostd::g_cluster_setup = korvell::ikehostd::cluster_setup;
    korvell::user::end_process(korvell::ikehostd::run(argc, argv));
}
