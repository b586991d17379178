#include "daemons/statictund/statictund.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/vpncf.h"
#include "lib/libvpnapi/gorvak.h"

namespace korvell::statictund {

namespace {

using namespace vpnapi;
using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

constexpr int kContextStatic = 5;
constexpr std::string_view kVpnCf = "vpn.cf";
constexpr std::string_view kDebugKey = "statictund.debug";
constexpr std::string_view kTunnelDaemonFlag = "tunmgrd";

std::string sender_name(const vpncomm_conn* conn) {
    return std::string(daemon_name(vpncomm_msg_sender(conn)));
}

bool later(const std::timespec& a, const std::optional<std::timespec>& b) {
    if (!b)
        return true;
    return a.tv_sec > b->tv_sec || (a.tv_sec == b->tv_sec && a.tv_nsec > b->tv_nsec);
}

int read_debug() {
    return user::config_get_number(kDebugKey, 0);
}

// The shared routines trace into this daemon's trace file while its debug level is above 0.
void route_traces(int debug) {
    if (debug > 0)
        vpn::set_trace_sink(
            [](std::string_view line) { vpncomm_trace("%.*s", static_cast<int>(line.size()), line.data()); });
    else
        vpn::set_trace_sink(nullptr);
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

void Daemon::serve(ConnHandle conn) {
    for (;;) {
        int status = kReceiveFailed;
        vpncomm_receive(conn.get(), kReceiveTimeout, status);
        if (status != kMessage)
            break;
        const std::uint32_t type = vpncomm_msg_type(conn.get());
        const auto from = sender_name(conn.get());
        switch (static_cast<MessageType>(type)) {
            case MessageType::DeleteResponse:
                if (debug > 0)
                    vpncomm_trace("Received delete response command from %s for tunnnel id %u", from.c_str(),
                                  vpncomm_msg_tunnel_id(conn.get()));
                break;
            case MessageType::AddResponse:
                if (debug > 0)
                    vpncomm_trace("Received add response command from %s for tunnnel id %u", from.c_str(),
                                  vpncomm_msg_tunnel_id(conn.get()));
                break;
            case MessageType::DeleteAllResponse:
                if (debug > 0)
                    vpncomm_trace("Received delete all response command from %s", from.c_str());
                break;
            case MessageType::Reconfig:
                debug = read_debug();
                channel().debug = debug;
                route_traces(debug);
                reconfig(&conn);
                break;
            case MessageType::Reload:
                reload(&conn);
                break;
            case MessageType::Rekey:
                if (debug > 0)
                    vpncomm_trace("Vpn command %u is not supported", type);
                if (vpncomm_send_response(&conn, vpncomm_msg_sender(conn.get()), MessageType::RekeyResponse,
                                          0, kStatusFailure, kSendTimeout, false) != kOk)
                    report(event::StaticRekeyResponseFailed, {arg::text(param::Slot1, from)});
                break;
            case MessageType::Dump:
                dump(&conn);
                break;
            default:
                if (debug > 0)
                    vpncomm_trace("Vpn command %u is not supported", type);
                break;
        }
    }
}

void Daemon::reload(ConnHandle* request) {
    report(event::StaticReload);
    if (request != nullptr && *request) {
        if (vpncomm_send_response(request, kTunmgrd, MessageType::ReloadResponse, 0, kStatusSuccess,
                                  kSendTimeout, false) != kOk)
            report(event::StaticReloadResponseFailed, {arg::text(param::Slot1, "tunmgrd")});
    }
    const std::lock_guard hold(main);
    db.clean();
    ConnHandle conn;
    if (vpncomm_send_delete_all(&conn, kTunmgrd, send_timeout, false) != kOk)
        report(event::StaticDeleteAllFailed);
    loaded.reset();  // the file counts as changed
    file_check(conn, Pass::Reload);
    vpncomm_free(conn, true);
}

void Daemon::reconfig(ConnHandle* request) {
    const auto from = request != nullptr ? sender_name(request->get()) : std::string("statictund");
    if (debug > 0)
        vpncomm_trace("Received reconfig command from %s", from.c_str());
    report(event::StaticReconfig, {arg::text(param::Slot1, from)});
    // Answer before sending anything: the tunnel daemon waits for this answer on the thread
    // that would serve what we send.
    if (request != nullptr && *request) {
        if (vpncomm_send_response(request, kTunmgrd, MessageType::ReconfigResponse, 0, kStatusFailure,
                                  kSendTimeout, false) != kOk)
            report(event::ReconfigResponseFailed, {arg::text(param::Slot1, from)});
    }
    const std::lock_guard hold(main);
    ConnHandle conn;
    file_check(conn, Pass::Reconfig);
    vpncomm_free(conn, true);
}

void Daemon::dump(ConnHandle* request) {
    const auto from = request != nullptr ? sender_name(request->get()) : std::string("statictund");
    if (debug > 0)
        vpncomm_trace("Received dump command from %s", from.c_str());
    if (debug > 0)
        vpncomm_trace("Dumping tunnel database to %s", dump_path.c_str());
    {
        const std::lock_guard hold(main);
        vpn::tundb_dump(db, dump_path);
    }
    if (request != nullptr && *request) {
        if (vpncomm_send_response(request, vpncomm_msg_sender(request->get()), MessageType::DumpResponse, 0,
                                  kStatusSuccess, kSendTimeout, false) != kOk)
            report(event::StaticDumpResponseFailed, {arg::text(param::Slot1, from)});
    }
}

// ---- Loading ----------------------------------------------------------------------------------

void Daemon::file_check(ConnHandle& conn, Pass pass) {
    struct stat status {};
    int result = 0;
    do {
        result = ::stat(vpn_cf.c_str(), &status);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        if (later(status.st_mtim, loaded)) {
            loaded = status.st_mtim;
            if (load(conn) != 1)
                report(event::ConfigFileLoadFailed, {arg::text(param::Slot1, vpn_cf)});
        } else if (pass == Pass::Reconfig) {
            if (debug > 0)
                vpncomm_trace("Configuration file %s has not changed -- skipping", vpn_cf.c_str());
        } else {
            report(event::StaticFileUnchanged, {arg::text(param::Slot1, vpn_cf)});
        }
        return;
    }
    if (errno == ENOENT) {
        if (pass == Pass::Reconfig || debug > 0)
            report(event::ConfigFileMissing, {arg::text(param::Slot1, vpn_cf)});
        loaded.reset();
        load(conn);  // with no file, every static tunnel is deleted
        return;
    }
    report(event::ConfigFileStatFailed,
           {arg::text(param::Slot1, vpn_cf), arg::error_number(param::Slot2, errno)});
}

int Daemon::load(ConnHandle& conn) {
    const std::lock_guard hold(main);
    db.mark_all();
    vpn::VpnCfReader reader(vpn_cf, debug);
    if (reader.opened()) {
        while (auto next = reader.next()) {
            if (!*next)
                continue;  // a refused line, already reported
            auto fresh = std::move(*next);
            if (auto* held = db.find_handle(fresh->record.handle))
                send_changed(conn, *held, std::move(fresh));
            else
                send_new(conn, std::move(fresh));
        }
    }
    sweep(conn);
    return 1;
}

void Daemon::send_changed(ConnHandle& conn, vpn::Tunnel& held, std::unique_ptr<vpn::Tunnel> fresh) {
    vpn::TunnelDb::unmark(held);
    const auto result = vpn::tunnel_cmp(held, *fresh, kContextStatic);
    if (!result || result->action == vpn::CmpAction::None)
        return;
    // The update must name the tunnel the tunnel daemon holds, owned as it was.
    fresh->record.tunnel_id = held.record.tunnel_id;
    fresh->record.flags =
        (fresh->record.flags & ~vpn::flag::OwnedHere) | (held.record.flags & vpn::flag::OwnedHere);
    fresh->record.owner = held.record.owner;
    const auto text = vpn::handle_text(fresh->record);
    if (debug > 0)
        report(event::TunnelUpdateSent, {arg::text(param::Slot1, text)});
    if (vpncomm_send_update(&conn, kTunmgrd, fresh->record.tunnel_id, *fresh, send_timeout, false) != kOk) {
        report(event::StaticTunnelUpdateFailed, {arg::text(param::Slot1, text)});
        return;
    }
    vpn::tunnel_update(held, *fresh, result->swapped);
}

void Daemon::send_new(ConnHandle& conn, std::unique_ptr<vpn::Tunnel> tunnel) {
    const std::uint32_t id =
        vpn::tunnel_id_alloc(ids, kOwnId, [this](std::uint32_t v) { return db.id_in_use(v); });
    if (id == 0) {
        const auto text = vpn::handle_text(tunnel->record);
        report(event::StaticTunnelNoId, {arg::text(param::Slot1, text)});
        return;
    }
    tunnel->record.tunnel_id = id;
    decide_ownership(tunnel->record);
    const auto text = vpn::handle_text(tunnel->record);
    vpn::Tunnel& stored = *tunnel;
    db.store(std::move(tunnel));
    if (debug > 0)
        report(event::StaticTunnelAdded, {arg::text(param::Slot1, text)});
    if (vpncomm_send_add(&conn, kTunmgrd, id, stored, send_timeout, false) != kOk)
        report(event::TunnelNotAdded, {arg::text(param::VpnTunnel, text)});
}

void Daemon::sweep(ConnHandle& conn) {
    for (const auto& gone : db.take_unseen()) {
        const auto text = vpn::handle_text(gone->record);
        if (debug > 0)
            report(event::StaticTunnelRemoved, {arg::text(param::Slot1, text)});
        if (vpncomm_send_delete(&conn, kTunmgrd, gone->record.tunnel_id, send_timeout, false) != kOk)
            report(event::StaticTunnelDeleteFailed, {arg::text(param::Slot1, text)});
    }
}

// ---- Start-up ---------------------------------------------------------------------------------

int run(int argc, const char* const* argv) {
    user::qovl_init(msg::facility::Statictund);
    if (!user::config_get_flag(kTunnelDaemonFlag, true))
        return 1;
    user::initlibuser();
    if (user::daemonize(0, true, argc, argv) != 0) {
        report(event::DaemonStartFailed, {arg::text(param::Slot1, "daemonize")});
        return 1;
    }
    user::death_handler_install();
    report(event::ProgramStarted, {arg::text(param::Object, "statictund")});

    static Daemon daemon;
    daemon.vpn_cf = user::path_join(user::config_dir(), kVpnCf);
    daemon.dump_path = user::path_statictund_tunnel_log();
    daemon.debug = read_debug();

    vpncomm_reset(kOwnId);
    auto& state = channel();
    state.debug = daemon.debug;
    route_traces(daemon.debug);
    state.config_number = configured_number;
    ListenRow row;
    row.peer = kTunmgrd;
    row.handler = [](ConnHandle conn) { daemon.serve(std::move(conn)); };
    state.listen.push_back(std::move(row));
    if (vpncomm_init() != 1) {
        report(event::StaticChannelFailed);
        return 1;
    }
    // On a cluster node every change of a node's state loads the static tunnels again.
    if (vpnapi::gorvak_init_nodes(true) != -1)
        vpnapi::gorvak_set_node_hook([](std::uint32_t, std::int32_t) { daemon.reload(nullptr); });
    daemon.reload(nullptr);
    vpncomm_server_loop();
    return 0;
}

// ---- Cluster ownership ----------------------------------------------------------------------------

// Which cluster node owns a new static tunnel. Without a node map, or for a tunnel whose local
// gateway is none of the cluster's virtual addresses, this system owns it; otherwise the up
// node with the lowest id does, and the driver is asked to prepare the redirection of the
// tunnel's ESP and AH traffic to that node.
namespace {

constexpr std::int32_t kNodeUp = 0;
constexpr std::uint8_t kProtocolEsp = 50;
constexpr std::uint8_t kProtocolAh = 51;

bool is_shared(const vpnapi::NodeMap& map, std::uint32_t address) {
    return std::any_of(map.virtual_addresses.begin(), map.virtual_addresses.end(),
                       [&](const vpnapi::AddressMask& v) { return v.address == address; });
}

}  // namespace

void decide_ownership(vpn::TunnelRecord& record) {
    record.flags = record.flags & ~vpn::flag::OwnedHere;
    const std::uint32_t local = htonl(record.sa[0].local_gateway);
    const std::uint32_t remote = htonl(record.sa[0].remote_gateway);
    const auto map = vpnapi::gorvak_node_map();
    if (!map || !map->local || !is_shared(*map, local)) {
        record.flags = record.flags | vpn::flag::OwnedHere;
        return;
    }
    const vpnapi::Node* chosen = nullptr;
    for (const auto& node : map->nodes)
        if (node.state == kNodeUp && (chosen == nullptr || node.id < chosen->id))
            chosen = &node;
    if (chosen == nullptr)
        return;
    if (chosen == &map->nodes[*map->local])
        record.flags = record.flags | vpn::flag::OwnedHere;
    record.owner = static_cast<std::uint32_t>(vpnapi::gorvak_node_rank(chosen->id));
    for (const auto& interface : chosen->interfaces) {
        if ((interface.flags & vpnapi::iface_flag::Usable) == 0 || interface.addresses.empty())
            continue;
        const std::uint32_t through = interface.addresses.front().address;
        for (const auto protocol : {kProtocolEsp, kProtocolAh})
            vpnapi::gorvak_redirect_add(through, remote, local, protocol);
        break;
    }
}

}  // namespace korvell::statictund
