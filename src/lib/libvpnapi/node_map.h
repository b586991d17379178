// The node map of a gateway cluster, cluster.cf: its nodes with their interfaces and
// addresses, the cluster's shared (virtual) addresses and address ranges, its settings and its
// monitors. Read only where the cluster's command channel is switched on.
//
// The file is a sequence of entities, each a kind word and a block in braces:
//
//     node { id: 1  interface { ip: 10.0.0.1@255.255.255.0  mac: 00-11-22-33-44-55 } }
//     vip { 10.0.0.100  10.0.1.10-10.0.1.20@255.255.255.0 }
//     misc { hbtimeout: 300000 }
//     pmonitor { freq: 500 }
//
// Interfaces sit inside their node. An address alone takes the classful mask of its first
// octet, "@" gives a mask, and "-" joins the two ends of a range. "#" and "//" start comments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::vpnapi {

struct AddressMask {
    std::uint32_t address = 0;  // network byte order
    std::uint32_t mask = 0;
    std::uint32_t network() const { return address & mask; }
};

namespace iface_flag {
inline constexpr std::uint32_t Usable = 0x1;
inline constexpr std::uint32_t Monitored = 0x2;
}  // namespace iface_flag

struct NodeInterface {
    std::uint32_t id = 0;
    std::uint32_t mtu = 0;
    std::uint32_t flags = iface_flag::Usable;
    std::array<std::uint8_t, 6> mac{};
    std::vector<AddressMask> addresses;
    std::string adapter;  // this system's adapter with that address; local node only
};

struct Node {
    std::uint32_t id = 0;
    std::int32_t state = -1;                // from the gateway control daemon; -1 not known
    std::uint32_t address = 0;              // first address of the first usable interface
    std::vector<NodeInterface> interfaces;  // sorted by network
};

struct AddressRange {
    std::uint32_t first = 0;  // network byte order
    std::uint32_t last = 0;
    std::uint32_t mask = 0;
    std::uint32_t local_interface = 0;  // id of the local node's interface covering it; 0 none
};

struct Monitor {
    std::uint32_t frequency = 1000;
    std::uint32_t retries = 3;
    std::uint32_t timeout = 3000;
};

inline constexpr std::size_t kClusterSettings = 21;
inline constexpr std::array<std::uint32_t, kClusterSettings> kClusterSettingDefaults = {
    1, 1, 1, 0, 0, 7, 4, 60, 1, 0, 1, 8, 0, 300000, 100000, 256, 1, 0, 0, 0, 0};

struct NodeMap {
    std::vector<Node> nodes;  // in file order
    std::vector<AddressMask> virtual_addresses;
    std::vector<AddressRange> ranges;
    std::array<std::uint32_t, kClusterSettings> settings = kClusterSettingDefaults;
    std::vector<Monitor> monitors;
    std::optional<std::size_t> local;            // index of this system's node
    std::optional<std::size_t> local_interface;  // its first usable interface
};

struct NodeMapError {
    int line = 0;
    std::string what;
};

// The classful mask of an address (network order): A, B, C, D, else 0.
std::uint32_t classful_mask(std::uint32_t address);

// Parses the whole text; any syntax error fails the whole parse.
std::optional<NodeMap> node_map_parse(std::string_view text, NodeMapError* error = nullptr);

// One address of this system's adapters, for finding the local node.
struct LocalAddress {
    std::string adapter;
    std::uint32_t address = 0;  // network byte order
};
// Finds the local node, names its interfaces' adapters, gives each range to the local
// interface that covers it and sets each node's address. True when a local node was found.
bool node_map_localise(NodeMap& map, const std::vector<LocalAddress>& local);

}  // namespace korvell::vpnapi
