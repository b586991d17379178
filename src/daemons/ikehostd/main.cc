// ikehostd: the key-exchange daemon, with cluster ownership plugged in.
#include "daemons/ikehostd/cluster.h"
#include "daemons/ikehostd/daemon.h"

namespace korvell::ikehostd {
namespace {

void cluster_setup(Daemon& daemon) {
    // Lock order: the daemon's main lock, the tables, the database lock.
    daemon.policy.host.gateway_owner = [&daemon](Gateway& gw) {
        std::lock_guard hold(cluster().lock);
        cl_sg_owner(cluster(), gw, daemon.policy.debug);
    };
    daemon.policy.host.template_owner = [](PsaRecord& psa) {
        std::lock_guard hold(cluster().lock);
        cl_template_owner(cluster(), psa);
    };
    daemon.after_reload = [&daemon] {
        std::lock_guard hold(cluster().lock);
        cl_mark_redundant(cluster(), daemon.policy);
    };
    cl_init(cluster(), [&daemon](std::uint32_t node) {
        ClusterActions actions;
        actions.resend = [&daemon](const PsaRecord& psa) {
            daemon.tunnels.remove(psa);
            daemon.tunnels.add(psa);
        };
        actions.negotiate = [&daemon](std::uint32_t tunnel_id) { daemon.initiate(tunnel_id, [](int) {}); };
        std::lock_guard hold(daemon.main);
        cl_node_changed(cluster(), node, daemon.policy, daemon.sa, actions);
    });
}

}  // namespace
}  // namespace korvell::ikehostd

int main(int argc, char** argv) {
    korvell::ikehostd::g_cluster_setup = korvell::ikehostd::cluster_setup;
    return korvell::ikehostd::run(argc, argv);
}
