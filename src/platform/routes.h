// The IPv4 main routing table over rtnetlink: listing the routes of a prefix, adding, changing
// and deleting whole routes, and waiting for a change of the machine's addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace korvell::platform {

// One route with every attribute needed to put it back as it was.
struct Ipv4Route {
    std::uint32_t destination = 0;  // network byte order
    std::uint8_t prefix_length = 0;
    std::uint32_t gateway = 0;  // 0: on-link
    int interface_index = 0;    // 0: the kernel chooses by the gateway
    std::uint32_t source = 0;   // preferred source, 0: none
    std::uint32_t priority = 0;
    std::uint8_t protocol = 0;  // 0: static
    std::uint8_t scope = 0;     // universe
    std::uint8_t type = 0;      // 0: unicast
    std::uint8_t tos = 0;
    bool operator==(const Ipv4Route&) const = default;
};

// The main table's routes of exactly this prefix. Nothing with errno set on failure.
std::optional<std::vector<Ipv4Route>> routes_of_prefix(std::uint32_t destination, std::uint8_t prefix_length);
// Every IPv4 route of the main table. Nothing with errno set on failure.
std::optional<std::vector<Ipv4Route>> main_routes();
enum class RouteChange { Add, Replace, Delete };
// 0, or the kernel's errno (EEXIST for an add of a route that exists, ESRCH for a delete of
// one that does not).
int route_change(RouteChange change, const Ipv4Route& route);

// The host's own program that prints the IPv4 routing table for people, as an argument vector,
// for a report that shows the table as the machine's administrators know it. Its output is
// shown, never read.
std::vector<std::string> route_table_program();

// A subscription to the kernel's IPv4 address changes.
class AddressWatch {
  public:
    // Nothing with errno set when the kernel refuses the subscription.
    static std::optional<AddressWatch> open();
    // Waits until an address changes: true on a change, false on time-out or failure.
    bool wait(std::chrono::milliseconds timeout);

  private:
    explicit AddressWatch(UniqueFd socket) : socket_(std::move(socket)) {}
    UniqueFd socket_;
};

}  // namespace korvell::platform
