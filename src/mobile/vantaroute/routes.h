// Route requests of the client: the 24-byte Route body, carried out on the main routing
// table. A request names only destination, mask, gateway and metric; a route that a delete
// takes away is remembered whole, and an add of the same destination, mask and gateway puts
// that route back as it was (device, source, protocol, scope and metric included).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/libvpnapi/protocol.h"
#include "platform/routes.h"
#include "platform/wire.h"

namespace korvell::vantaroute {

using vpnapi::RouteBody;
using vpnapi::stored_value;

namespace route_op {
inline constexpr std::uint32_t Add = 1;
inline constexpr std::uint32_t Delete = 2;
inline constexpr std::uint32_t Change = 3;
}  // namespace route_op
namespace route_field {
inline constexpr std::uint32_t Mask = 1u << 0;
inline constexpr std::uint32_t Gateway = 1u << 1;
inline constexpr std::uint32_t Metric = 1u << 2;
inline constexpr std::uint32_t Persistent = 1u << 31;
}  // namespace route_field

// The request in host terms (addresses in network byte order).
struct RouteRequest {
    std::uint32_t operation = 0;
    std::uint32_t fields = 0;
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint32_t metric = 0;
};
std::optional<RouteRequest> parse_route_body(wire::Bytes body);
// The prefix length of a contiguous mask (network byte order); nothing for another mask.
std::optional<std::uint8_t> mask_prefix(std::uint32_t mask);
// The text of a request, for the debug log: "route add 10.1.0.0 MASK 255.255.0.0 10.0.0.1 METRIC 2".
std::string route_command_text(const RouteRequest& request);

// What the keeper needs of the system; tests put a table of their own here.
struct RouteSystem {
    std::function<std::optional<std::vector<platform::Ipv4Route>>(std::uint32_t, std::uint8_t)>
        routes_of_prefix;
    std::function<int(platform::RouteChange, const platform::Ipv4Route&)> change;
    // The interface that holds this local address; nothing when no interface does.
    std::function<std::optional<int>(std::uint32_t)> interface_of_local;
};
RouteSystem system_routes();

class RouteKeeper {
  public:
    explicit RouteKeeper(RouteSystem system) : system_(std::move(system)) {}
    // 0 done, 1 failed (reported). A refused add of an existing route and a delete of a
    // route that is not there count as done.
    int run(const RouteRequest& request);
    std::size_t remembered() const;

  private:
    int add(const RouteRequest& request, std::uint8_t prefix, bool replace);
    int remove(const RouteRequest& request, std::uint8_t prefix);
    platform::Ipv4Route built(const RouteRequest& request, std::uint8_t prefix) const;
    // Drops every route of ours that `route` stands for; whether there was one.
    bool forget_made(const platform::Ipv4Route& route);

    RouteSystem system_;
    mutable std::mutex lock_;
    std::vector<platform::Ipv4Route> deleted_;  // system routes that a delete took away
    std::vector<platform::Ipv4Route> added_;    // routes this daemon made, as it asked for them
};

}  // namespace korvell::vantaroute
