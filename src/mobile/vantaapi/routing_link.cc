#include "mobile/vantaapi/routing_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "mobile/vantaapi/codes.h"
#include "mobile/vantaapi/trace.h"
#include "platform/addresses.h"
#include "platform/routes.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {

constexpr std::uint32_t kLoopbackHop = 0x0100007F;  // 127.0.0.1 in network order
constexpr std::uint32_t kHostMask = 0xFFFFFFFF;
constexpr std::uint32_t kFieldsMaskGateway = 3;
constexpr std::uint32_t kFieldsMetric = 7;
constexpr std::uint32_t kFieldPersistent = 0x80000000;
constexpr unsigned kLevelRouteText = 0x40000000;
// The kernel's route types that carry traffic to a gateway: unspecified and unicast.
constexpr std::uint8_t kRouteTypeUnspecified = 0;
constexpr std::uint8_t kRouteTypeUnicast = 1;

bool same(const RouteEntry& a, const RouteEntry& b) {
    return a.destination == b.destination && a.mask == b.mask && a.gateway == b.gateway;
}

bool before(const RouteEntry& a, const RouteEntry& b) {
    if (a.destination != b.destination)
        return ntohl(a.destination) < ntohl(b.destination);
    if (a.mask != b.mask)
        return ntohl(a.mask) < ntohl(b.mask);
    return ntohl(a.gateway) < ntohl(b.gateway);
}

// Assignment keeps the added-by-library flag of either side.
void assign(RouteEntry& target, const RouteEntry& source) {
    const bool added = target.added_by_library || source.added_by_library;
    target = source;
    target.added_by_library = added;
}

void sorted_insert(std::vector<RouteEntry>& list, const RouteEntry& route) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (same(*it, route)) {
            assign(*it, route);
            return;
        }
        if (before(route, *it)) {
            list.insert(it, route);
            return;
        }
    }
    list.push_back(route);
}

std::string text_of(const RouteEntry& e) {
    if ((log_mask() & kLevelRouteText) == 0)
        return {};
    return "IP=(" + dotted(e.destination) + "),Mask=(" + dotted(e.mask) + "),Gateway=(" + dotted(e.gateway) +
           "),Interface=(" + dotted(e.interface) + "),Priority=" + std::to_string(e.priority) +
           ", Metric=" + std::to_string(e.metric) + "," + (e.persistent ? "Persistent" : "Not Persistent") +
           "," + (e.vpn_route ? "VPN route" : "Not a VPN route") + "," +
           (e.added_by_library ? "VantaapI Added" : "Not Added by VantaapI");
}

}  // namespace

RoutingAccess daemon_access(const std::function<bool(std::uint32_t)>& on_adapter) {
    RoutingAccess access;
    access.read_table = [on_adapter]() -> std::optional<std::vector<RouteEntry>> {
        const auto routes = platform::main_routes();
        const auto links = platform::list_links();
        if (!routes || !links)
            return std::nullopt;
        std::vector<RouteEntry> out;
        for (const auto& r : *routes) {
            if (r.type != kRouteTypeUnspecified && r.type != kRouteTypeUnicast)
                continue;
            RouteEntry e;
            e.destination = r.destination;
            e.mask = platform::prefix_mask(r.prefix_length);
            e.interface = r.source;
            if (e.interface == 0)
                for (const auto& link : *links)
                    if (link.index == r.interface_index && !link.addresses.empty())
                        e.interface = link.addresses.front().address;
            e.gateway = r.gateway != 0 ? r.gateway : e.interface;
            e.metric = static_cast<std::uint16_t>(r.priority != 0 ? r.priority : kDefaultMetric);
            e.vpn_route = on_adapter(e.interface);
            e.priority = e.vpn_route ? 0 : kOffAdapterPriority;
            out.push_back(e);
        }
        return out;
    };
    return access;
}

unsigned RoutingLink::read_table() {
    auto table = access_.read_table();
    if (!table) {
        trace(level::Error, rc::RouteCommandFailed);
        return rc::RouteCommandFailed;
    }
    std::unique_lock guard(lock_);
    std::vector<RouteEntry> ours;
    for (const auto& r : routes_)
        if (r.added_by_library)
            sorted_insert(ours, r);
    routes_.clear();
    for (auto& r : *table) {
        r.added_by_library = false;
        r.persistent = false;
        sorted_insert(routes_, r);
    }
    for (const auto& o : ours)
        for (auto& r : routes_)
            if (same(r, o)) {
                r.added_by_library = true;
                break;
            }
    return rc::Success;
}

RoutingLink::Best RoutingLink::find_best(std::uint32_t address, std::uint32_t mask_limit, bool vpn_only) {
    trace_api(rc::RouteFinding, {dotted(address)});
    Best best;
    for (const auto& e : routes_) {
        trace_api(rc::RouteExamining, {text_of(e)});
        const bool candidate = e.mask <= mask_limit && (e.destination & e.mask) == (address & e.mask) &&
                               e.gateway != kLoopbackHop && (!vpn_only || e.vpn_route);
        if (!candidate)
            continue;
        if (!best.found) {
            best.found = true;
            best.entry = e;
            continue;
        }
        // Longer prefixes have larger mask words in network order on this host as well.
        if (ntohl(e.mask) > ntohl(best.entry.mask)) {
            best.entry = e;
            best.conflict = false;
        } else if (e.mask == best.entry.mask) {
            if (e.metric < best.entry.metric) {
                best.entry = e;
            } else if (e.priority < best.entry.priority) {
                best.entry = e;
                best.conflict = true;
                trace_api(rc::RouteConflict);
            } else if (e.metric == best.entry.metric) {
                best.conflict = true;
                trace_api(rc::RouteConflict);
            }
        }
    }
    if (best.found)
        trace_api(rc::RouteBest, {dotted(address), text_of(best.entry)});
    else
        trace_api(rc::RouteNotFound, {dotted(address)});
    return best;
}

unsigned RoutingLink::find_route(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* interface,
                                 bool* vpn_route, bool refresh) {
    if (refresh)
        if (const unsigned result = read_table(); result != rc::Success)
            return result;
    std::shared_lock guard(lock_);
    const Best best = find_best(address, kHostMask, false);
    if (!best.found)
        return rc::Unreachable;
    if (gateway != nullptr)
        *gateway = best.entry.gateway;
    if (interface != nullptr)
        *interface = best.entry.interface;
    if (vpn_route != nullptr)
        *vpn_route = best.entry.vpn_route;
    return rc::Success;
}

unsigned RoutingLink::send_command(RouteOperation operation, const RouteEntry& route, bool with_metric) {
    std::uint32_t fields = with_metric && route.metric != 0 ? kFieldsMetric : kFieldsMaskGateway;
    if (operation == RouteOperation::Add && route.persistent)
        fields |= kFieldPersistent;
    vpnapi::RouteBody layout{};
    layout.operation = static_cast<std::uint32_t>(operation);
    layout.fields = fields;
    layout.destination = vpnapi::stored_address(route.destination);
    layout.mask = vpnapi::stored_address(route.mask);
    layout.gateway = vpnapi::stored_address(route.gateway);
    layout.metric = with_metric ? static_cast<std::uint32_t>(route.metric) : 0u;
    std::uint8_t body[vpnapi::kRouteBody] = {};
    wire::store(body, 0, layout);
    if (access_.send(body) != 0) {
        trace(level::Error, rc::RouteCommandFailed);
        return rc::RouteCommandFailed;
    }
    return rc::Success;
}

unsigned RoutingLink::add_route(const RouteEntry& route) {
    for (auto it = routes_.begin(); it != routes_.end();) {
        if (it->destination == route.destination && it->mask == route.mask) {
            if (!it->added_by_library)
                sorted_insert(displaced_, *it);
            send_command(RouteOperation::Delete, *it, false);
            it = routes_.erase(it);
        } else {
            ++it;
        }
    }
    sorted_insert(routes_, route);
    const unsigned result = send_command(RouteOperation::Add, route, true);
    if (result != rc::Success) {
        // The daemon refused: the route is not there, so the system's routes go back at once.
        std::erase_if(routes_, [&](const RouteEntry& r) { return same(r, route); });
        for (auto it = displaced_.begin(); it != displaced_.end();) {
            if (it->destination == route.destination && it->mask == route.mask) {
                sorted_insert(routes_, *it);
                send_command(RouteOperation::Add, *it, true);
                it = displaced_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return result;
}

unsigned RoutingLink::delete_route(const RouteEntry& route) {
    for (auto it = routes_.begin(); it != routes_.end(); ++it)
        if (same(*it, route)) {
            routes_.erase(it);
            break;
        }
    unsigned result = send_command(RouteOperation::Delete, route, false);
    for (auto it = displaced_.begin(); it != displaced_.end();) {
        if (it->destination == route.destination && it->mask == route.mask) {
            sorted_insert(routes_, *it);
            const unsigned put_back = send_command(RouteOperation::Add, *it, true);
            if (result == rc::Success)
                result = put_back;
            it = displaced_.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

unsigned RoutingLink::add_tunnel_route(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway) {
    if (destination == gateway && mask == kHostMask)
        return rc::Success;
    std::unique_lock guard(lock_);
    const Best best = find_best(gateway, kHostMask, false);
    if (!best.found)
        return rc::Unreachable;
    RouteEntry route;
    route.destination = destination;
    route.mask = mask;
    const bool attached = best.entry.gateway == best.entry.interface && best.entry.mask != 0;
    route.gateway = attached ? gateway : best.entry.gateway;
    route.interface = best.entry.interface;
    route.priority = best.entry.priority;
    route.vpn_route = best.entry.vpn_route;
    route.metric = 1;
    route.added_by_library = true;
    return add_route(route);
}

unsigned RoutingLink::remove_tunnel_route(std::uint32_t destination, std::uint32_t mask) {
    std::unique_lock guard(lock_);
    // Only VPN routes are looked at, and the best entry's own mark decides: a system route of the
    // same network is never removed.
    const Best best = find_best(destination, mask, true);
    if (!best.found || best.entry.mask != mask || !best.entry.added_by_library)
        return rc::Success;
    return delete_route(best.entry);
}

unsigned RoutingLink::stop() {
    std::unique_lock guard(lock_);
    std::vector<RouteEntry> ours;
    for (const auto& r : routes_)
        if (r.added_by_library)
            sorted_insert(ours, r);
    for (const auto& r : ours)
        delete_route(r);
    routes_.clear();
    displaced_.clear();
    return rc::Success;
}

std::vector<RouteEntry> RoutingLink::routes() {
    std::shared_lock guard(lock_);
    return routes_;
}

std::vector<RouteEntry> RoutingLink::displaced() {
    std::shared_lock guard(lock_);
    return displaced_;
}

}  // namespace korvell::vantaapi
