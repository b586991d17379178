// Addresses written by hand and a route table held in memory.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "mobile/vantaroute/routes.h"

namespace korvell::vantaroute::testing {

inline std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// A main table as the kernel keeps it: an add of a route that is there is refused, a delete
// matches what it names.
struct FakeTable {
    std::vector<platform::Ipv4Route> routes;
    std::vector<std::pair<platform::RouteChange, platform::Ipv4Route>> changes;
    int local_interface = 2;  // holds 192.0.2.2
    int refuse = 0;           // errno for every change

    RouteSystem system() {
        RouteSystem s;
        s.routes_of_prefix = [this](std::uint32_t destination, std::uint8_t prefix) {
            std::vector<platform::Ipv4Route> found;
            for (const auto& r : routes)
                if (r.destination == destination && r.prefix_length == prefix)
                    found.push_back(r);
            return std::optional(found);
        };
        s.change = [this](platform::RouteChange change, const platform::Ipv4Route& route) {
            changes.emplace_back(change, route);
            if (refuse != 0)
                return refuse;
            if (change == platform::RouteChange::Delete) {
                for (auto it = routes.begin(); it != routes.end(); ++it)
                    if (*it == route) {
                        routes.erase(it);
                        return 0;
                    }
                return ESRCH;
            }
            for (auto& r : routes)
                if (r.destination == route.destination && r.prefix_length == route.prefix_length &&
                    r.priority == route.priority) {
                    if (change == platform::RouteChange::Add)
                        return EEXIST;
                    r = route;
                    return 0;
                }
            routes.push_back(route);
            return 0;
        };
        s.interface_of_local = [this](std::uint32_t address) -> std::optional<int> {
            if (address == ip(192, 0, 2, 2))
                return local_interface;
            return std::nullopt;
        };
        return s;
    }
};

}  // namespace korvell::vantaroute::testing
