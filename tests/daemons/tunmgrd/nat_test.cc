#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemons/tunmgrd/nat.h"
#include "daemons/tunmgrd/tunmgrd.h"

namespace korvell::tunmgrd {
namespace {

std::uint32_t host(const char* dotted) {
    return ntohl(::inet_addr(dotted));
}

TEST(NatRules, ReadsTheLinesThatAreRules) {
    struct Case {
        const char* line;
        bool rule;
        bool source;
        std::uint32_t handle;
    };
    const Case cases[] = {
        {"action=nat srctun=* nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255", true, true, 0},
        {"real=192.168.5.0-192.168.5.255 srctun=7 action=nat nat=10.1.1.0-10.1.1.255", true, true, 7},
        {"action=nat dsttun=12 nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255", true, false, 12},
        {"# action=nat srctun=* nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255", false, false, 0},
        {"action=drop srctun=* nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255", false, false, 0},
        {"action=nat nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255", false, false, 0},
        {"action=nat srctun=* nat=10.1.1.0 real=192.168.5.0-192.168.5.255", false, false, 0},
        {"action=nat srctun=* nat=10.1.1.0-10.1.1.999 real=192.168.5.0-192.168.5.255", false, false, 0},
        {"action=nat srctun=* real=192.168.5.0-192.168.5.255", false, false, 0},
    };
    for (const auto& c : cases) {
        const auto rule = nat_rule_of(c.line);
        ASSERT_EQ(rule.has_value(), c.rule) << c.line;
        if (!rule)
            continue;
        EXPECT_EQ(rule->source, c.source) << c.line;
        EXPECT_EQ(rule->handle, c.handle) << c.line;
        EXPECT_EQ(rule->nat_first, host("10.1.1.0"));
        EXPECT_EQ(rule->real_last, host("192.168.5.255"));
    }
}

class NatTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        path = std::filesystem::temp_directory_path() / ("natpool-" + std::to_string(::getpid()) + ".cf");
        std::ofstream(path)
            << "action=nat srctun=* nat=10.1.1.0-10.1.1.255 real=192.168.5.0-192.168.5.255\n"
               "action=nat srctun=7 nat=10.2.0.0-10.2.255.255 real=192.168.0.0-192.168.255.255\n"
               "action=nat dsttun=* nat=10.9.9.0-10.9.9.255 real=172.16.9.0-172.16.9.255\n";
        ASSERT_TRUE(rules.load(path.string()));
        record.flags = nat_flag::Candidate | nat_flag::Applies;
        record.handle = 3;
        record.sa[0].network = host("192.168.5.0");
        record.sa[1].network = host("10.9.9.128");
    }
    void TearDown() override { std::filesystem::remove(path); }

    std::filesystem::path path;
    NatRules rules;
    vpn::TunnelRecord record{};
};

TEST_F(NatTunnel, RewritesTheNetworksOfATunnelOwnedElsewhere) {
    rules.apply(record);
    EXPECT_EQ(record.sa[0].network.get(), host("10.1.1.0"));
    EXPECT_EQ(record.sa[1].network.get(), host("172.16.9.128"));
}

TEST_F(NatTunnel, LeavesNetworksOutsideTheRangeAndTunnelsOwnedHereAlone) {
    record.sa[0].network = host("192.168.6.0");
    rules.apply(record);
    EXPECT_EQ(record.sa[0].network.get(), host("192.168.6.0"));

    vpn::TunnelRecord owned{};
    owned.flags = nat_flag::Candidate | nat_flag::Applies | flag::Owned;
    owned.sa[0].network = host("192.168.5.0");
    rules.apply(owned);
    EXPECT_EQ(owned.sa[0].network.get(), host("192.168.5.0"));

    vpn::TunnelRecord plain{};
    plain.flags = nat_flag::Candidate;
    plain.sa[0].network = host("192.168.5.0");
    rules.apply(plain);
    EXPECT_EQ(plain.sa[0].network.get(), host("192.168.5.0"));
}

TEST_F(NatTunnel, ARuleForOneHandleGoesBeforeTheRuleForAny) {
    record.handle = 7;
    record.sa[0].network = host("192.168.5.0");
    rules.apply(record);
    EXPECT_EQ(record.sa[0].network.get(), host("10.2.5.0"));
}

TEST_F(NatTunnel, AFileThatCannotBeOpenedKeepsTheOldRules) {
    EXPECT_FALSE(rules.load((path.string() + ".missing")));
    EXPECT_FALSE(rules.empty());
    std::ofstream(path) << "# nothing\n";
    EXPECT_TRUE(rules.load(path.string()));
    EXPECT_TRUE(rules.empty());
}

}  // namespace
}  // namespace korvell::tunmgrd
