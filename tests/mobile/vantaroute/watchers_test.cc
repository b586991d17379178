#include "mobile/vantaroute/watchers.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace korvell::vantaroute {
namespace {

using testing::ip;

platform::Link link(int index, std::string name, std::vector<platform::Ipv4Prefix> addresses,
                    bool loopback = false) {
    return {index, std::move(name), loopback, std::move(addresses)};
}

TEST(InterfaceWatcher, OneRequestAnAdapterWithItsUsablePairs) {
    const std::vector<platform::Link> links = {
        link(1, "lo", {{ip(127, 0, 0, 1), 8}}, true),
        link(2, "eth0", {{ip(192, 0, 2, 2), 24}, {ip(10, 1, 2, 3), 16}, {ip(172, 16, 0, 1), 32}}),
        link(3, "eth1", {{ip(198, 51, 100, 9), 0}}),  // mask 0: not usable
    };
    bool lost = true;
    const auto requests = if_parms_requests(links, kMaxAddresses, lost);
    EXPECT_FALSE(lost);
    ASSERT_EQ(requests.size(), 1u);
    // Head: the first address in host order, three pairs behind the 52 bytes, switch word 4.
    const std::vector<std::uint8_t> head = {0x02, 0x02, 0x00, 0xC0};
    const auto& r = requests[0];
    ASSERT_EQ(r.size(), 52u + 3 * 8);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 4), head);
    EXPECT_EQ(r[16], 3);   // count
    EXPECT_EQ(r[20], 52);  // the pairs' offset
    EXPECT_EQ(r[32], 4);
    const std::vector<std::uint8_t> first_pair = {192, 0, 2, 2, 255, 255, 255, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 52, r.begin() + 60), first_pair);
    const std::vector<std::uint8_t> last_pair = {172, 16, 0, 1, 255, 255, 255, 255};
    EXPECT_EQ(std::vector<std::uint8_t>(r.end() - 8, r.end()), last_pair);
}

TEST(InterfaceWatcher, PairsBeyondTheLimitAreLost) {
    std::vector<platform::Ipv4Prefix> many;
    for (std::uint8_t i = 1; i <= 70; ++i)
        many.push_back({ip(10, 0, 0, i), 24});
    bool lost = false;
    const auto requests = if_parms_requests({link(2, "eth0", many)}, kMaxAddresses, lost);
    EXPECT_TRUE(lost);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size(), 52u + 64 * 8);
}

TEST(InterfaceWatcher, AWaitThatAnswersBeforeItsLimitWithoutAChangeHasFailed) {
    using std::chrono::milliseconds;
    const milliseconds limit = std::chrono::hours(24);
    struct Case {
        bool change;
        milliseconds took;
        WaitEnd end;
    };
    const Case cases[] = {
        {true, milliseconds(5), WaitEnd::Change},
        {false, limit, WaitEnd::TimeOut},
        {false, milliseconds(0), WaitEnd::Failure},  // a socket that fails at once: pause, not spin
        {false, limit - milliseconds(1), WaitEnd::Failure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wait_end(c.change, c.took, limit), c.end) << c.took.count();
}

}  // namespace
}  // namespace korvell::vantaroute
