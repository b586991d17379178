// Text commands of the gateway control daemon: reconfigure, force a reload, dump the table. Each
// runs on a thread of its own, which owns the connection, so that the message loop goes on.
#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/tundb.h"

namespace korvell::tunmgrd {

using vpn::report;
using vpnapi::ConnHandle;
using vpnapi::MessageType;

namespace {

constexpr int kCommandPeerWait = 180;
constexpr std::string_view kAnswerOk = "OK";
constexpr std::string_view kAnswerFailed = "FAILED";

enum class TextCommand : char { Reconfigure = 'A', ForceReload = 'C', Dump = 'D', Statistics = 'S' };

std::string_view trimmed(wire::Bytes bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '\0'))
        text.remove_suffix(1);
    return text;
}

bool known(char command) {
    switch (static_cast<TextCommand>(command)) {
        case TextCommand::Reconfigure:
        case TextCommand::ForceReload:
        case TextCommand::Dump:
        case TextCommand::Statistics:
            return true;
    }
    return false;
}

}  // namespace

void Daemon::notify_partners(MessageType type) {
    const bool to[2] = {settings.notify_statictund, settings.notify_ikehostd};
    const std::uint32_t ids[2] = {kStatictund, kIkehostd};
    for (int i = 0; i < 2; ++i) {
        if (!to[i])
            continue;
        ConnHandle out;
        switch (type) {
            case MessageType::Reload:
                vpnapi::vpncomm_send_reload(&out, ids[i], kSendTimeout, true);
                break;
            case MessageType::Reconfig:
                vpnapi::vpncomm_send_reconfig(&out, ids[i], kSendTimeout, true);
                break;
            case MessageType::Dump:
                vpnapi::vpncomm_send_dump(&out, ids[i], kSendTimeout, true);
                break;
            default:
                return;
        }
    }
}

void Daemon::reread_settings(bool all) {
    user::config_cache_flush();
    const Settings fresh = Settings::from_config();
    auto hold = lock_for_writing();
    settings.debug = fresh.debug;
    if (all) {
        settings.notify_ikehostd = fresh.notify_ikehostd;
        settings.notify_statictund = fresh.notify_statictund;
        settings.log_tcp_syn = fresh.log_tcp_syn;
        settings.log_icmp_echo = fresh.log_icmp_echo;
    }
}

std::string Daemon::dump_text() {
    std::shared_lock hold(main);
    std::string text;
    for (const auto& [id, entry] : table)
        text += vpn::tunnel_dump_text(*entry.tunnel);
    return text;
}

void Daemon::run_command(char command) {
    switch (static_cast<TextCommand>(command)) {
        case TextCommand::Reconfigure:
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Received reconfigure from ridgectl");
            reread_settings(false);
            config_watcher();
            notify_partners(MessageType::Reconfig);
            reset_template_timeouts();
            break;
        case TextCommand::ForceReload:
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Received Force reconfigure from ridgectl");
            reread_settings(true);
            notify_partners(MessageType::Reload);
            reset_template_timeouts();
            break;
        case TextCommand::Dump: {
            const std::string& path = user::path_tunmgrd_tunnel_log();
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Received Dump Tunnel Database to %s from ridgectl", path.c_str());
            vpn::dump_text_to(dump_text(), path);
            notify_partners(MessageType::Dump);
            break;
        }
        case TextCommand::Statistics:
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Received Dump statistics from ridgectl");
            break;
    }
}

void Daemon::process_command(ConnHandle conn) {
    const std::string_view text = trimmed(vpnapi::vpncomm_msg_bytes(conn.get()));
    const char command =
        text.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const bool ok = known(command);
    if (!ok && settings.debug > 0)
        vpnapi::vpncomm_trace("Received unknown command ridgectl");
    vpnapi::vpncomm_send_raw(&conn, kGatewayControl, wire::as_bytes(ok ? kAnswerOk : kAnswerFailed), false);
    if (ok)
        run_command(command);
    // The answer is the peer's to take: wait for it to finish before closing our end.
    int status = 0;
    vpnapi::vpncomm_receive(conn.get(), kCommandPeerWait, status);
    vpnapi::vpncomm_free(conn, true);
}

void Daemon::start_command(ConnHandle conn) {
    if (settings.debug > 0)
        vpnapi::vpncomm_trace("Received command from ridgectl");
    auto* raw = conn.release();
    try {
        std::thread([this, raw] { process_command(ConnHandle(raw)); }).detach();
    } catch (const std::system_error&) {
        ConnHandle back(raw);
        report(msg::event::TunCommandThreadFailed);
        vpnapi::vpncomm_send_raw(&back, kGatewayControl, wire::as_bytes(kAnswerFailed), true);
    }
}

}  // namespace korvell::tunmgrd
