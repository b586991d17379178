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

constexpr std::string_view kDebugKey = "ikehostd.debug";
constexpr std::string_view kEnableKey = "ikehostd";

std::uint32_t sender(const ConnHandle& conn) {
    return vpncomm_msg_sender(conn.get());
}

void respond(ConnHandle& conn, MessageType request, std::uint8_t status) {
    vpncomm_send_response(&conn, sender(conn), response_type(request), vpncomm_msg_tunnel_id(conn.get()),
                          status, kSendTimeout, false);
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

void Daemon::serve(ConnHandle conn) {
    for (;;) {
        int status = kReceiveFailed;
        vpncomm_receive(conn.get(), kReceiveTimeout, status);
        if (status != kMessage)
            break;
        const auto type = static_cast<MessageType>(vpncomm_msg_type(conn.get()));
        switch (type) {
            case MessageType::Reload:
            case MessageType::Reconfig:
                // Answered at once: the sender may be the daemon that our reload sends to.
                respond(conn, type, kStatusSuccess);
                if (type == MessageType::Reconfig)
                    debug = user::config_get_number(kDebugKey, 0);
                reload();
                break;
            case MessageType::Startup: {
                std::lock_guard guard(main);
                policy.flush();
                int rc = loader.reload(config_dir);
                respond(conn, type, rc == 0 ? kStatusSuccess : kStatusFailure);
                break;
            }
            case MessageType::Exit: {
                std::lock_guard guard(main);
                policy.flush();
                respond(conn, type, kStatusSuccess);
                break;
            }
            case MessageType::Ping:
                respond(conn, type, kStatusSuccess);
                break;
            case MessageType::AddResponse:
            case MessageType::DeleteResponse:
                break;
            default:
                // Negotiation requests are not served yet: say so rather than leave the sender waiting.
                respond(conn, type, kStatusFailure);
                break;
        }
    }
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
    daemon.debug = user::config_get_number(kDebugKey, 0);

    vpncomm_reset(kOwnId);
    auto& state = channel();
    state.debug = daemon.debug;
    state.config_number = [](std::string_view key) -> std::optional<int> {
        const int value = user::config_get_number(key, -1);
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    for (std::uint32_t peer : {kTunmgrd, id_value(DaemonId::Client), id_value(DaemonId::Vpnconsoled)}) {
        ListenRow row;
        row.peer = peer;
        row.handler = [](ConnHandle conn) { daemon.serve(std::move(conn)); };
        state.listen.push_back(std::move(row));
    }
    if (vpncomm_init() != 1) {
        report(event::IkeChannelFailed);
        return 1;
    }
    daemon.reload();
    vpncomm_server_loop();
    return 0;
}

}  // namespace korvell::ikehostd
