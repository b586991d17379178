// The request server: the connections of the client API library on the daemon's port.
#pragma once

#include <memory>

#include "lib/libvpnapi/channel.h"
#include "mobile/vantaroute/dns.h"
#include "mobile/vantaroute/routes.h"

namespace korvell::vantaroute {

inline constexpr std::uint32_t kOwnId = vpnapi::id_value(vpnapi::DaemonId::VantaRoute);
inline constexpr std::uint32_t kClientId = vpnapi::id_value(vpnapi::DaemonId::Client);
inline constexpr int kReceiveTimeout = 20;  // seconds between the messages of one connection
inline constexpr int kReplyTimeout = 60;

// The daemon's state, in one place so that a test can make a fresh one.
struct Daemon {
    Daemon(RouteSystem routes_system, DnsSystem dns_system)
        : routes(std::move(routes_system)), dns(std::move(dns_system)) {}
    bool debug = false;
    RouteKeeper routes;
    DnsKeeper dns;
};

// The reply status of one request, and the response type (nothing for a type without reply).
struct Served {
    std::optional<vpnapi::MessageType> response;
    std::uint8_t status = vpnapi::kStatusFailure;
};
Served serve_request(Daemon& daemon, std::uint32_t type, wire::Bytes body, bool has_body);

// Serves every message of one connection that comes within 20 seconds of the one before.
void DispatchApiRequest(Daemon& daemon, vpnapi::ConnHandle conn);

}  // namespace korvell::vantaroute
