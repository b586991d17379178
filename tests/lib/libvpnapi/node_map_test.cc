#include "lib/libvpnapi/node_map.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

namespace korvell::vpnapi {
namespace {

std::uint32_t ip(const char* text) {
    return ::inet_addr(text);
}

constexpr std::string_view kTwoNodes = R"(
# two gateways sharing 192.0.2.100
node {
    id: 7
    interface { ip: 192.0.2.1@255.255.255.0  mac: 00-11-22-33-44-55  mtu: 1500 }
    interface { ip: 10.0.0.200  state: down }
}
node {   // the second node takes the id 2 by its position
    interface { ip: 192.0.2.2@255.255.255.0  mac: 001122334466 }
}
vip { 192.0.2.100@255.255.255.0  192.0.2.110-192.0.2.120 }
misc { hbtimeout: 5000  someoption: 3 }
pmonitor { freq: 250 }
)";

TEST(NodeMap, ReadsNodesInterfacesSharedAddressesAndSettings) {
    const auto map = node_map_parse(kTwoNodes);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->nodes.size(), 2u);
    const auto& first = map->nodes[0];
    EXPECT_EQ(first.id, 7u);
    ASSERT_EQ(first.interfaces.size(), 2u);
    // Sorted by network: 10.0.0.0 before 192.0.2.0.
    EXPECT_EQ(first.interfaces[0].addresses[0].address, ip("10.0.0.200"));
    EXPECT_EQ(first.interfaces[0].addresses[0].mask, ip("255.0.0.0"));
    EXPECT_EQ(first.interfaces[0].flags & iface_flag::Usable, 0u);
    EXPECT_EQ(first.interfaces[1].mtu, 1500u);
    EXPECT_EQ(map->nodes[1].id, 2u);
    // Dashed pairs and twelve plain digits give the same bytes.
    EXPECT_EQ(first.interfaces[1].mac, (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(map->nodes[1].interfaces[0].mac,
              (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x66}));
    ASSERT_EQ(map->virtual_addresses.size(), 1u);
    EXPECT_EQ(map->virtual_addresses[0].address, ip("192.0.2.100"));
    ASSERT_EQ(map->ranges.size(), 1u);
    EXPECT_EQ(map->ranges[0].first, ip("192.0.2.110"));
    EXPECT_EQ(map->ranges[0].last, ip("192.0.2.120"));
    EXPECT_EQ(map->ranges[0].mask, ip("255.255.255.0"));
    EXPECT_EQ(map->settings[9], 5000u);
    EXPECT_EQ(map->settings[0], 1u);
    ASSERT_EQ(map->monitors.size(), 1u);
    EXPECT_EQ(map->monitors[0].frequency, 250u);
    EXPECT_EQ(map->monitors[0].retries, 3u);
}

TEST(NodeMap, FindsTheLocalNodeItsAdaptersAndTheRangesItCovers) {
    auto map = node_map_parse(kTwoNodes);
    ASSERT_TRUE(map);
    ASSERT_TRUE(node_map_localise(*map, {{"eth0", ip("127.0.0.1")}, {"eth1", ip("192.0.2.2")}}));
    EXPECT_EQ(map->local, 1u);
    EXPECT_EQ(map->local_interface, 0u);
    EXPECT_EQ(map->nodes[1].interfaces[0].adapter, "eth1");
    EXPECT_EQ(map->nodes[0].address, ip("192.0.2.1"));  // its first usable interface
    EXPECT_EQ(map->ranges[0].local_interface, 1u);
    EXPECT_FALSE(node_map_localise(*map, {{"eth0", ip("198.51.100.1")}}));
}

TEST(NodeMap, ClassfulMasks) {
    EXPECT_EQ(classful_mask(ip("10.0.0.200")), ip("255.0.0.0"));
    EXPECT_EQ(classful_mask(ip("172.16.1.1")), ip("255.255.0.0"));
    EXPECT_EQ(classful_mask(ip("192.0.2.1")), ip("255.255.255.0"));
    EXPECT_EQ(classful_mask(ip("224.0.0.1")), ip("240.0.0.0"));
    EXPECT_EQ(classful_mask(ip("250.0.0.1")), 0u);
}

TEST(NodeMap, RefusesAMalformedFileWhole) {
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"NODE { }", 1},                          // an upper-case word is a name, not the keyword
        {"node {\n interface { ip: }\n}", 2},     // an attribute without its value
        {"node { id: 1 ", 1},                     // the file ends inside the entity
        {"vip { 192.0.2.1@ }", 1},                // a mask must follow "@"
        {"vip { 192.0.2.1- }", 1},                // a range needs its second end
        {"node { id: x1 }", 1},                   // the id must be a number
        {"node { interface { mac: 0011 } }", 1},  // too short for a MAC address
        {"node { }\n}", 2},                       // a brace that closes nothing
        {"vip { \"unterminated }", 1},
        {"node { id: 99999999999 }", 1},
        {"vip { 300.1.1.1 }", 1},
    };
    for (const auto& c : cases) {
        NodeMapError error;
        EXPECT_FALSE(node_map_parse(c.text, &error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_FALSE(error.what.empty()) << c.text;
    }
}

TEST(NodeMap, SkipsCommentsAndStrayCharacters) {
    const auto map = node_map_parse("# node { id: 9 }\n// vip { 1.2.3.4 }\nnode { id: 3; };\n");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->nodes.size(), 1u);
    EXPECT_EQ(map->nodes[0].id, 3u);
    EXPECT_TRUE(map->virtual_addresses.empty());

    // However many there are.
    const std::string strays(4 << 20, '!');
    const auto long_run = node_map_parse(strays + "node { id: 4 }" + strays);
    ASSERT_TRUE(long_run);
    EXPECT_EQ(long_run->nodes.at(0).id, 4u);
}

}  // namespace
}  // namespace korvell::vpnapi
