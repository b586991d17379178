// The machine's network links and their IPv4 addresses, read over rtnetlink. An adapter's
// name is its interface name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::platform {

struct Ipv4Prefix {
    std::uint32_t address = 0;  // network byte order
    std::uint8_t prefix_length = 0;
};

struct Link {
    int index = 0;
    std::string name;
    bool loopback = false;
    std::vector<Ipv4Prefix> addresses;  // in the order the kernel lists them
};

// The packet driver's own TAP devices begin with this; they are in no list.
inline constexpr std::string_view kDriverTapPrefix = "kvt";

// Every link with its IPv4 addresses, in the kernel's order of links, without the driver's TAPs. Nothing with
// errno set when the kernel cannot be asked.
std::optional<std::vector<Link>> list_links();

// The network mask of a prefix length, in network byte order.
std::uint32_t prefix_mask(std::uint8_t prefix_length);

}  // namespace korvell::platform
