#include "daemons/ikehostd/daemon.h"

#include "daemons/ikehostd/tunnel.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

using namespace vpnapi;
using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

constexpr std::string_view kEnableKey = "ikehostd";

std::uint32_t sender(const ConnHandle& conn) {
    return vpncomm_msg_sender(conn.get());
}

}  // namespace

TunnelSink tunnel_daemon_sink() {
    TunnelSink sink;
    sink.add = [](const PsaRecord& psa) {
        auto t = make_template(psa);
        ConnHandle conn;
        int rc = vpncomm_send_add(&conn, kTunmgrd, psa.tunnel_id, t, kSendTimeout, true);
        // The template stays ours even when the tunnel daemon is not up: a Reload sends it again.
        (void)rc;
        return true;
    };
    sink.remove = [](const PsaRecord& psa) {
        ConnHandle conn;
        vpncomm_send_delete(&conn, kTunmgrd, psa.tunnel_id, kSendTimeout, true);
    };
    return sink;
}

Daemon::Daemon(TunnelSink sink, PolicyHost host) : sa(policy, kOwnId, std::move(sink)), loader(policy) {
    policy.host = std::move(host);
    policy.sa = &sa;
}

int Daemon::reload() {
    std::lock_guard guard(main);
    policy.debug = debug;
    return loader.reload(config_dir);
}

namespace {

// A NUL-terminated text field of a request body.
std::string field(wire::Bytes body, std::size_t offset) {
    if (body.size() < offset + kNameField)
        return {};
    auto bytes = body.subspan(offset, kNameField);
    std::size_t n = 0;
    while (n < bytes.size() && bytes[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

}  // namespace

std::uint8_t Daemon::disconnect(const std::string& local, const std::string& remote) {
    // The body names entities; look them up among hosts and subnets.
    auto find = [&](const std::string& name) {
        for (auto kind : {EntityKind::Host, EntityKind::Subnet, EntityKind::Group, EntityKind::Workgroup})
            if (auto e = policy.find_entity(kind, name, false))
                return e;
        return std::shared_ptr<Entity>();
    };
    auto l = find(local), r = find(remote);
    if (!l || !r)
        return kStatusFailure;
    // Every tunnel between the pair goes back to its template, whether or not phase 1 is done:
    // a revert of one tunnel clears that mark while others of the pair still run.
    for (auto& psa : sa.psas()) {
        if (!psa->sp || psa->sp->local != l || psa->sp->remote != r)
            continue;
        sa.remove_psa_spis(*psa);
        psa->peer_ah_spi = psa->peer_esp_spi = 0;
        psa->ah_present = psa->esp_present = 0;
    }
    return kStatusSuccess;
}

std::optional<std::uint8_t> Daemon::handle(MessageType type, std::uint32_t from, std::uint32_t tunnel_id,
                                           wire::Bytes body,
                                           const std::function<void(std::uint8_t)>& answer_first) {
    // Before Startup the console may only start the daemon.
    if (from == kClient && !started && type != MessageType::Startup)
        return kStatusNotStarted;
    switch (type) {
        case MessageType::Reconfig: {
            if (from == kTunmgrd)
                answer_first(kStatusSuccess);
            read_settings(settings, setting_source, false);
            debug = settings.debug;
            int rc = reload();
            if (from == kClient)
                return rc == 0 ? kStatusSuccess : kStatusLoadFailed;
            return std::nullopt;
        }
        case MessageType::Reload:
            // Served at once: the tunnel daemon's Reload is what lets this daemon's start-up go on.
            if (from == kTunmgrd) {
                answer_first(kStatusSuccess);
                reload();
                return std::nullopt;
            }
            reload();
            return kStatusSuccess;
        case MessageType::Rekey:
            // Negotiation is not available in this build: a template stays and drops the traffic.
            if (from != kClient)
                return kStatusSuccess;
            return sa.find_by_tunid(tunnel_id) ? kStatusFailure : std::optional<std::uint8_t>();
        case MessageType::Dump:
            answer_first(kStatusSuccess);
            if (debug)
                for (const auto& psa : sa.psas()) {
                    std::string text = vpn::handle_text(make_template(*psa).record) + " (" +
                                       (psa->sp ? psa->sp->name : std::string()) + ")";
                    report(event::IkeDumpTunnel, {arg::text(param::IkeName, text)});
                }
            return std::nullopt;
        case MessageType::Startup: {
            if (from != kClient)
                return std::nullopt;
            std::lock_guard guard(main);
            policy.flush();
            loader.reload(config_dir);
            std::string password = field(body, 0);
            kit.start(password.empty() ? std::nullopt : std::optional<std::string_view>(password));
            std::fill(password.begin(), password.end(), '\0');
            started = true;
            return kit.state == KitState::On ? kStatusSuccess : kStatusKitOff;
        }
        case MessageType::Disconnect:
            if (from != kClient)
                return std::nullopt;
            if (body.size() < 2 * kNameField)
                return kStatusFailure;
            return disconnect(field(body, 0), field(body, kNameField));
        case MessageType::Exit: {
            if (from != kClient)
                return std::nullopt;
            std::lock_guard guard(main);
            policy.flush();
            started = false;
            return kStatusSuccess;
        }
        case MessageType::DownloadTunnels:
            if (from != kClient)
                return std::nullopt;
            if (body.size() < 2 * kNameField)
                return kStatusNoBody;
            return kStatusFailure;
        case MessageType::Suspend:
        case MessageType::Resume:
            return kStatusSuccess;
        case MessageType::AdapterChanges:
            if (from != kTunmgrd)
                return kStatusFailure;
            answer_first(kStatusSuccess);
            reload();
            return std::nullopt;
        case MessageType::Cancel:
            return from == kClient ? std::optional<std::uint8_t>(kStatusSuccess) : std::nullopt;
        case MessageType::Ping:
            return kStatusSuccess;
        default:
            return std::nullopt;
    }
}

void Daemon::serve(ConnHandle conn) {
    int status = kReceiveFailed;
    vpncomm_receive(conn.get(), kReceiveTimeout, status);
    if (status != kMessage)
        return;
    const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
    const std::uint32_t from = sender(conn);
    const std::uint32_t tunnel_id = vpncomm_msg_tunnel_id(conn.get());
    bool answered = false;
    auto answer = [&](std::uint8_t code) {
        if (answered)
            return;
        answered = true;
        vpncomm_send_response(&conn, from, response_type(type), tunnel_id, code, kSendTimeout, false);
    };
    auto result = handle(type, from, tunnel_id, vpncomm_msg_body(conn.get()), answer);
    if (result)
        answer(*result);
}

int run(int argc, const char* const* argv) {
    user::qovl_init(msg::facility::Ikehostd);
    if (!user::config_get_flag(kEnableKey, true))
        return 1;
    user::initlibuser();
    if (user::daemonize(0, true, argc, argv) != 0) {
        report(event::DaemonStartFailed, {arg::text(param::VpnDetail, "daemonize")});
        return 1;
    }
    user::death_handler_install();

    static Daemon daemon(tunnel_daemon_sink());
    daemon.config_dir = user::config_dir();
    daemon.kit.config_dir = daemon.config_dir;
    daemon.kit.tmp_dir = user::tmp_dir();
    daemon.kit.default_password = user::config_get_string(kDefaultPasswordKey, kDefaultPassword);
    daemon.kit.debug = daemon.debug;
    daemon.policy.host.dn_to_der = dn_to_der;
    daemon.policy.host.store_shared_key = [](const Gateway& gw) {
        return daemon.kit.set_preshared_key(gw.shared_key, gw.identity) == 0;
    };
    read_settings(daemon.settings, daemon.setting_source, true);
    daemon.debug = daemon.settings.debug;

    vpncomm_reset(kOwnId);
    auto& state = channel();
    state.debug = daemon.debug;
    state.config_number = [](std::string_view key) -> std::optional<int> {
        const int value = user::config_get_number(key, -1);
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    // One row: the API library and the tunnel daemon both connect to the daemon's own port.
    ListenRow row;
    row.peer = kClient;
    row.handler = [](ConnHandle conn) { daemon.serve(std::move(conn)); };
    state.listen.push_back(std::move(row));
    if (vpncomm_init() != 1) {
        report(event::IkeChannelFailed);
        return 1;
    }
    daemon.reload();
    vpncomm_server_loop();
    return 0;
}

}  // namespace korvell::ikehostd
