#include "mobile/vantaroute/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "lib/libuser/errors.h"
#include "mobile/util/util.h"
#include "mobile/vantaroute/texts.h"
#include "platform/addresses.h"

namespace korvell::vantaroute {

namespace {

constexpr unsigned kIpv4Bits = 32;

constexpr std::uint8_t kScopeLink = 253;  // the kernel's scope of an on-link route

bool gateway_matches(const platform::Ipv4Route& route, const RouteRequest& request,
                     const std::function<std::optional<int>(std::uint32_t)>& interface_of_local) {
    if ((request.fields & route_field::Gateway) == 0 || request.gateway == 0)
        return true;
    if (route.gateway != 0)
        return route.gateway == request.gateway;
    // An on-link route is named by the address of its own interface.
    const auto owner = interface_of_local ? interface_of_local(request.gateway) : std::nullopt;
    return owner && *owner == route.interface_index;
}

// Whether the table's route is one that this daemon made from `made`.
bool made_from(const platform::Ipv4Route& route, const platform::Ipv4Route& made) {
    return route.destination == made.destination && route.prefix_length == made.prefix_length &&
           (made.gateway != 0 ? route.gateway == made.gateway
                              : route.interface_index == made.interface_index);
}

}  // namespace

std::optional<RouteRequest> parse_route_body(wire::Bytes body) {
    wire::ByteReader in(body);
    const auto raw = in.read<RouteBody>();
    if (!raw)
        return std::nullopt;
    return RouteRequest{raw->operation,
                        raw->fields,
                        stored_value(raw->destination),
                        stored_value(raw->mask),
                        stored_value(raw->gateway),
                        raw->metric};
}

std::optional<std::uint8_t> mask_prefix(std::uint32_t mask) {
    const std::uint32_t host = ntohl(mask);
    const int ones = std::countl_one(host);
    if (ones < static_cast<int>(kIpv4Bits) && (host << ones) != 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(ones);
}

std::string route_command_text(const RouteRequest& request) {
    std::string text = "route";
    switch (request.operation) {
        case route_op::Add:
            text += " add";
            break;
        case route_op::Delete:
            text += " delete";
            break;
        case route_op::Change:
            text += " change";
            break;
        default:
            break;
    }
    if ((request.fields & route_field::Persistent) != 0)
        text += " -p";
    text += " " + util::RmAddrToText(request.destination);
    if ((request.fields & route_field::Mask) != 0)
        text += " MASK " + util::RmAddrToText(request.mask);
    if ((request.fields & route_field::Gateway) != 0 || request.operation == route_op::Add ||
        request.operation == route_op::Change)
        text += " " + util::RmAddrToText(request.gateway);
    if ((request.fields & route_field::Metric) != 0)
        text += " METRIC " + std::to_string(static_cast<int>(request.metric));
    return text;
}

RouteSystem system_routes() {
    RouteSystem system;
    system.routes_of_prefix = platform::routes_of_prefix;
    system.change = platform::route_change;
    system.interface_of_local = [](std::uint32_t address) -> std::optional<int> {
        const auto links = platform::list_links();
        if (!links)
            return std::nullopt;
        for (const auto& link : *links)
            for (const auto& prefix : link.addresses)
                if (prefix.address == address)
                    return link.index;
        return std::nullopt;
    };
    return system;
}

std::size_t RouteKeeper::remembered() const {
    const std::lock_guard hold(lock_);
    return deleted_.size();
}

int RouteKeeper::run(const RouteRequest& request) {
    if (request.operation != route_op::Add && request.operation != route_op::Delete &&
        request.operation != route_op::Change) {
        log_number(Text::InvalidRouteAction, static_cast<long>(request.operation));
        return 1;
    }
    // Without a mask the destination is a host.
    const std::uint32_t mask = (request.fields & route_field::Mask) != 0 ? request.mask : 0xFFFFFFFFu;
    const auto prefix = mask_prefix(mask);
    if (!prefix) {
        log_message("400 vantaroute error: route mask %s is not contiguous.",
                    util::RmAddrToText(mask).c_str());
        return 1;
    }
    RouteRequest masked = request;
    masked.mask = mask;
    masked.destination = request.destination & mask;
    const std::lock_guard hold(lock_);
    if (request.operation == route_op::Delete)
        return remove(masked, *prefix);
    return add(masked, *prefix, request.operation == route_op::Change);
}

platform::Ipv4Route RouteKeeper::built(const RouteRequest& request, std::uint8_t prefix) const {
    platform::Ipv4Route route;
    route.destination = request.destination;
    route.prefix_length = prefix;
    if ((request.fields & route_field::Metric) != 0)
        route.priority = request.metric;
    // A gateway that is one of this machine's addresses means "on the link of that interface".
    const auto owner =
        system_.interface_of_local ? system_.interface_of_local(request.gateway) : std::nullopt;
    if (request.gateway != 0 && owner) {
        route.interface_index = *owner;
        route.scope = kScopeLink;
    } else {
        route.gateway = request.gateway;
    }
    return route;
}

int RouteKeeper::add(const RouteRequest& request, std::uint8_t prefix, bool replace) {
    // A route that an earlier delete took away comes back whole.
    for (auto it = deleted_.begin(); it != deleted_.end(); ++it) {
        if (it->destination != request.destination || it->prefix_length != prefix ||
            !gateway_matches(*it, request, system_.interface_of_local))
            continue;
        const platform::Ipv4Route route = *it;
        const int error =
            system_.change(replace ? platform::RouteChange::Replace : platform::RouteChange::Add, route);
        if (error != 0 && error != EEXIST) {
            log_message("400 vantaroute error: route %s/%u could not be put back: %s.",
                        util::RmAddrToText(route.destination).c_str(), prefix,
                        user::error_text(error).c_str());
            return 1;
        }
        deleted_.erase(it);
        return 0;
    }
    const auto route = built(request, prefix);
    const int error =
        system_.change(replace ? platform::RouteChange::Replace : platform::RouteChange::Add, route);
    if (error == 0) {
        // A Change of a route of ours replaces it: it is listed once.
        forget_made(route);
        added_.push_back(route);
        return 0;
    }
    if (error == EEXIST && !replace)
        return 0;
    log_message("400 vantaroute error: route %s could not be carried out: %s.",
                route_command_text(request).c_str(), user::error_text(error).c_str());
    return 1;
}

int RouteKeeper::remove(const RouteRequest& request, std::uint8_t prefix) {
    const auto routes = system_.routes_of_prefix(request.destination, prefix);
    if (!routes) {
        log_message("400 vantaroute error: the routing table could not be read: %s.",
                    user::error_text(errno).c_str());
        return 1;
    }
    for (const auto& route : *routes) {
        if (!gateway_matches(route, request, system_.interface_of_local))
            continue;
        const int error = system_.change(platform::RouteChange::Delete, route);
        if (error == ESRCH) {
            forget_made(built(request, prefix));
            return 0;
        }
        if (error != 0) {
            log_message("400 vantaroute error: route %s could not be carried out: %s.",
                        route_command_text(request).c_str(), user::error_text(error).c_str());
            return 1;
        }
        // A route of the system's comes back whole when the client asks for it again; one of
        // our own is simply gone.
        if (!forget_made(route))
            deleted_.push_back(route);
        return 0;
    }
    // No such route: nothing to do. One of ours that went by itself (with its link) is
    // forgotten too, so that a system route made alike later is not taken for it.
    forget_made(built(request, prefix));
    return 0;
}

bool RouteKeeper::forget_made(const platform::Ipv4Route& route) {
    return std::erase_if(added_, [&](const platform::Ipv4Route& made) { return made_from(route, made); }) !=
           0;
}

}  // namespace korvell::vantaroute
