// The console's DownloadTunnels and the end of such a connection: a dynamic ISAKMP SA record
// for the pair of gateways that the body names, on which the state machine runs phase 1 and asks
// the gateway for its settings, filters and tunnels.

#include "daemons/ikehostd/daemon.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

// The two gateway names of the body: local at 0, remote at 128.
std::optional<std::pair<std::string, std::string>> gateway_names(wire::Bytes body) {
    if (body.size() < 2 * kNameField)
        return std::nullopt;
    return std::pair{body_field(body, 0), body_field(body, kNameField)};
}

}  // namespace

std::optional<std::uint8_t> Daemon::download_tunnels(wire::Bytes body, const KeepConnection& keep) {
    if (!started) {
        report(event::IkeDownloadNotStarted);
        return kStatusNotStarted;
    }
    const auto names = gateway_names(body);
    if (!names)
        return kStatusNoBody;
    const auto remote = policy.find_sg_by_name(names->second);
    if (!remote || !dispatcher)
        return std::nullopt;
    // The exchanges that ran with this gateway have ended (the request waited for them); a
    // datagram that its worker is still finishing holds the slot a moment longer.
    const int slot = dispatcher->open_slot(remote->address, settings.isakmp_port);
    if (slot < 0)
        return std::nullopt;
    auto status = [](int r) {
        return static_cast<std::uint8_t>(r == 0 ? vpnapi::kStatusSuccess : vpnapi::kStatusFailure);
    };
    std::vector<std::uint8_t> copy(body.begin(), body.end());
    // Without a worker nobody is answered: the console's own time-out ends its wait.
    auto no_worker = [&] {
        if (debug)
            report(event::IkeDownloadWorkerFailed, {arg::text(param::Slot1, dotted(remote->address))});
        dispatcher->release(slot, true);
        return std::nullopt;
    };
    // The worker answers on the request's connection; meanwhile other requests are served.
    if (!start_worker(
            Event::Download, 0, slot, [answer = keep(), status](int r) { answer(status(r)); },
            std::move(copy)))
        no_worker();
    return std::nullopt;
}

std::shared_ptr<IsaRecord> Daemon::download_records(wire::Bytes body) {
    const auto names = gateway_names(body);
    if (!names)
        return nullptr;
    const auto local = policy.find_sg_by_name(names->first);
    const auto remote = policy.find_sg_by_name(names->second);
    if (!local || !remote)
        return nullptr;
    // A connection of an earlier download goes, with the tunnels that its gateway pushed.
    auto isa = sa.create_isa_dynamic(*local, *remote, settings.isakmp_port, policy.universal);
    if (!isa) {
        report(event::IkePushedTunnelFailed, {arg::text(param::Slot1, dotted(remote->address))});
        return nullptr;
    }
    isa->local_port = local_ike_port();
    isa->made_for_download = true;
    return isa;
}

bool Daemon::disconnect_connection(const std::string& local, const std::string& remote) {
    const auto l = policy.find_sg_by_name(local, false);
    const auto r = policy.find_sg_by_name(remote, false);
    if (!l || !r)
        return false;
    std::shared_ptr<IsaRecord> isa;
    for (const auto& candidate : sa.isas())
        if (candidate->made_for_download && candidate->local_address == l->address &&
            candidate->remote_address == r->address)
            isa = candidate;
    if (!isa)
        return false;
    const int slot =
        dispatcher ? dispatcher->open_slot(isa->remote_address, settings.isakmp_port, Dispatcher::kOneAttempt)
                   : -1;
    // A tunnel that the gateway pushed is deleted there and goes; without a slot only here, since
    // the console's Disconnect must end the connection also when the gateway cannot be reached.
    // The ISAKMP SA stays up for the notice below.
    for (const auto& psa : sa.psas_between(isa->local_address, isa->remote_address))
        if (psa->kind == SaKind::Dynamic) {
            if (psa->instance)
                delete_sas_at_gateway(psa, isa, slot);
            sa.delete_psa(psa);
        }
    // The maker's gateway hears that this client has gone.
    send_private_notify(*isa, kNotifyMobileDisconnected, slot);
    if (slot >= 0)
        dispatcher->release(slot, true);
    clear_config_data(*this, *isa);
    sa.delete_isa(isa);
    return true;
}

}  // namespace korvell::ikehostd
