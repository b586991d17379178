#include "mobile/vantaroute/routes.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace korvell::vantaroute {
namespace {

using testing::FakeTable;
using testing::ip;

RouteRequest request(std::uint32_t op, std::uint32_t fields, std::uint32_t dst, std::uint32_t mask,
                     std::uint32_t gateway, std::uint32_t metric = 0) {
    return {op, fields, dst, mask, gateway, metric};
}

TEST(RouteBodies, ParseAndPrintAsTheRouteCommand) {
    // {1, 7, 10.1.0.0, 255.255.0.0, 10.0.0.1, 2}, little-endian words, addresses in order.
    const std::uint8_t body[24] = {1,   0,   0, 0, 7,  0, 0, 0, 10, 1, 0, 0,
                                   255, 255, 0, 0, 10, 0, 0, 1, 2,  0, 0, 0};
    const auto parsed = parse_route_body(body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(route_command_text(*parsed), "route add 10.1.0.0 MASK 255.255.0.0 10.0.0.1 METRIC 2");
    auto persistent = *parsed;
    persistent.fields |= route_field::Persistent;
    EXPECT_EQ(route_command_text(persistent), "route add -p 10.1.0.0 MASK 255.255.0.0 10.0.0.1 METRIC 2");
    EXPECT_EQ(route_command_text(request(2, 1, ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(10, 0, 0, 1))),
              "route delete 10.1.0.0 MASK 255.255.0.0");
    EXPECT_FALSE(parse_route_body(std::span(body, 23)));

    EXPECT_EQ(mask_prefix(ip(255, 255, 0, 0)), 16);
    EXPECT_EQ(mask_prefix(ip(0, 0, 0, 0)), 0);
    EXPECT_EQ(mask_prefix(ip(255, 255, 255, 255)), 32);
    EXPECT_EQ(mask_prefix(ip(255, 0, 255, 0)), std::nullopt);
}

TEST(RouteKeeper, ADisplacedSystemRouteComesBackWhole) {
    FakeTable table;
    platform::Ipv4Route system{};
    system.destination = ip(198, 51, 100, 0);
    system.prefix_length = 24;
    system.gateway = ip(192, 0, 2, 254);
    system.interface_index = 2;
    system.source = ip(192, 0, 2, 2);
    system.priority = 50;
    system.protocol = 4;  // a routing daemon's
    table.routes.push_back(system);
    RouteKeeper keeper(table.system());

    // The client deletes the system route of the prefix, adds its tunnel route, and later
    // reverses both; the request names neither device, source, protocol nor metric.
    ASSERT_EQ(keeper.run(request(2, 3, ip(198, 51, 100, 0), ip(255, 255, 255, 0), ip(192, 0, 2, 254))), 0);
    EXPECT_TRUE(table.routes.empty());
    ASSERT_EQ(keeper.run(request(1, 3, ip(198, 51, 100, 0), ip(255, 255, 255, 0), ip(192, 0, 2, 1))), 0);
    ASSERT_EQ(table.routes.size(), 1u);
    EXPECT_EQ(table.routes[0].gateway, ip(192, 0, 2, 1));
    ASSERT_EQ(keeper.run(request(2, 3, ip(198, 51, 100, 0), ip(255, 255, 255, 0), ip(192, 0, 2, 1))), 0);
    ASSERT_EQ(keeper.run(request(1, 3, ip(198, 51, 100, 0), ip(255, 255, 255, 0), ip(192, 0, 2, 254))), 0);
    ASSERT_EQ(table.routes.size(), 1u);
    EXPECT_EQ(table.routes[0], system);
    // The tunnel route was this daemon's own: it is not kept to come back at a later add.
    EXPECT_EQ(keeper.remembered(), 0u);
}

TEST(RouteKeeper, ARouteOfOursThatIsGoneIsNotTakenForASystemRouteMadeAlike) {
    const auto tunnel_net = ip(10, 5, 0, 0), mask = ip(255, 255, 0, 0), via = ip(192, 0, 2, 9);
    platform::Ipv4Route system{};
    system.destination = tunnel_net;
    system.prefix_length = 16;
    system.gateway = via;
    system.interface_index = 2;
    system.priority = 50;
    system.protocol = 4;  // a routing daemon's
    // How the route of ours came and went before the system made one alike.
    const struct {
        const char* story;
        std::vector<std::uint32_t> operations;  // on our route
        bool link_took_it;                      // then the kernel dropped it with its link
    } cases[] = {
        {"added, changed twice, deleted once", {1, 3, 3, 2}, false},
        {"added, then gone with its link, deleted", {1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        FakeTable table;
        RouteKeeper keeper(table.system());
        for (const auto operation : c.operations)
            ASSERT_EQ(keeper.run(request(operation, 3, tunnel_net, mask, via)), 0);
        if (c.link_took_it) {
            table.routes.clear();
            ASSERT_EQ(keeper.run(request(2, 3, tunnel_net, mask, via)), 0);
        }
        ASSERT_TRUE(table.routes.empty());
        table.routes.push_back(system);
        // The client displaces the system's route and later asks for it again: it comes back whole.
        ASSERT_EQ(keeper.run(request(2, 3, tunnel_net, mask, via)), 0);
        EXPECT_EQ(keeper.remembered(), 1u);
        ASSERT_EQ(keeper.run(request(1, 3, tunnel_net, mask, via)), 0);
        ASSERT_EQ(table.routes.size(), 1u);
        EXPECT_EQ(table.routes[0], system);
    }
}

TEST(RouteKeeper, OutcomesOfTheKernelBecomeTheStatus) {
    FakeTable table;
    RouteKeeper keeper(table.system());
    const auto add = request(1, 7, ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 9), 2);
    EXPECT_EQ(keeper.run(add), 0);
    EXPECT_EQ(table.routes.at(0).priority, 2u);
    EXPECT_EQ(keeper.run(add), 0) << "an existing route counts as done";
    EXPECT_EQ(keeper.run(request(2, 3, ip(10, 9, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 9))), 0)
        << "no such route counts as done";
    EXPECT_EQ(keeper.run(request(4, 3, ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 9))), 1);
    EXPECT_EQ(keeper.run(request(1, 3, ip(10, 1, 0, 0), ip(255, 0, 255, 0), ip(192, 0, 2, 9))), 1);
    table.refuse = ENETUNREACH;
    EXPECT_EQ(keeper.run(request(1, 3, ip(10, 2, 0, 0), ip(255, 255, 0, 0), ip(203, 0, 113, 1))), 1);
}

TEST(RouteKeeper, AGatewayThatIsALocalAddressMeansOnTheLink) {
    FakeTable table;
    RouteKeeper keeper(table.system());
    ASSERT_EQ(keeper.run(request(1, 3, ip(10, 3, 0, 7), ip(255, 255, 0, 0), ip(192, 0, 2, 2))), 0);
    ASSERT_EQ(table.routes.size(), 1u);
    const auto& route = table.routes[0];
    EXPECT_EQ(route.destination, ip(10, 3, 0, 0)) << "the destination is masked";
    EXPECT_EQ(route.gateway, 0u);
    EXPECT_EQ(route.interface_index, 2);
    // Deleting it by the same words finds it.
    ASSERT_EQ(keeper.run(request(2, 3, ip(10, 3, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 2))), 0);
    EXPECT_TRUE(table.routes.empty());
}

}  // namespace
}  // namespace korvell::vantaroute
