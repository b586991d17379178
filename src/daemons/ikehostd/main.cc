// ikehostd: the key-exchange daemon, with cluster ownership plugged in.
#include "daemons/ikehostd/cluster.h"
#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/dispatcher.h"
#include "lib/libuser/daemon.h"

namespace korvell::ikehostd {
namespace {

void cluster_setup(Daemon& daemon) {
    // Lock order: the daemon's main lock, the database lock, the tables (cluster.h).
    cl_set_policy_hooks(cluster(), daemon.policy);
    daemon.after_reload = [&daemon] { cl_mark_redundant(cluster(), daemon.policy); };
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
        t.dynamic_timeout = static_cast<std::uint32_t>(2 * daemon.settings.set_symroute_interval.get());
    }
    cl_init(cluster(), [&daemon](std::uint32_t node) {
        std::lock_guard hold(daemon.main);
        cl_node_changed(cluster(), node, daemon.policy, daemon.sa, daemon.cluster_actions());
    });
}

}  // namespace
}  // namespace korvell::ikehostd

int main(int argc, char** argv) {
    korvell::ikehostd::g_cluster_setup = korvell::ikehostd::cluster_setup;
    korvell::user::end_process(korvell::ikehostd::run(argc, argv));
}
