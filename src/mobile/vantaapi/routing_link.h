// The library's copy of this system's IPv4 route table: the route (and with it the local
// address) toward a gateway, the route of a tunnel's network along the path to its gateway, and
// putting back system routes that had to give way. Every change goes as a Route request to the
// routing daemon; the library never changes the table itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lib/libvpnapi/protocol.h"

namespace korvell::vantaapi {

// A route off our adapters sorts after every one of them; a route's metric when the table has none.
inline constexpr std::uint16_t kOffAdapterPriority = 65535;
inline constexpr std::uint16_t kDefaultMetric = 1;

struct RouteEntry {
    std::uint32_t destination = 0;  // network order, as the next three
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;    // next hop; for an attached network the interface's address
    std::uint32_t interface = 0;  // this system's address on the interface
    std::uint16_t priority = kOffAdapterPriority;
    std::uint16_t metric = kDefaultMetric;
    bool persistent = false;
    bool vpn_route = false;  // the interface address is on an adapter of the driver link
    bool added_by_library = false;
};

// Route request operations.
enum class RouteOperation : std::uint32_t { Add = 1, Delete = 2, Change = 3 };

struct RoutingAccess {
    // The system table; nothing when it cannot be read.
    std::function<std::optional<std::vector<RouteEntry>>()> read_table;
    // Sends one Route request body to the routing daemon: its status (0 done).
    std::function<int(const std::uint8_t (&body)[vpnapi::kRouteBody])> send;
};
RoutingAccess daemon_access(const std::function<bool(std::uint32_t)>& on_adapter);

class RoutingLink {
  public:
    explicit RoutingLink(RoutingAccess access) : access_(std::move(access)) {}

    unsigned start() { return 0; }
    unsigned stop();
    unsigned read_table();
    // The route toward `address`: 0 and the next hop, local address and vpn flag, or 88.
    unsigned find_route(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* interface,
                        bool* vpn_route, bool refresh);
    unsigned add_tunnel_route(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway);
    unsigned remove_tunnel_route(std::uint32_t destination, std::uint32_t mask);

    std::vector<RouteEntry> routes();
    std::vector<RouteEntry> displaced();

  private:
    struct Best {
        bool found = false;
        RouteEntry entry;
        bool conflict = false;
    };
    Best find_best(std::uint32_t address, std::uint32_t mask_limit, bool vpn_only);
    unsigned add_route(const RouteEntry& route);
    unsigned delete_route(const RouteEntry& route);
    unsigned send_command(RouteOperation operation, const RouteEntry& route, bool with_metric);

    RoutingAccess access_;
    std::shared_mutex lock_;
    std::vector<RouteEntry> routes_;
    std::vector<RouteEntry> displaced_;
};

}  // namespace korvell::vantaapi
