#include "tools/drvutil/filter_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_driver.h"
#include "messages/catalogue.h"
#include "platform/wire.h"

namespace korvell::drvutil {
namespace {

namespace e = msg::event;

// FILTER_ADD as sent: the fields a test looks at (host order).
struct Sent {
    std::uint16_t rule, source_kind, source_group;
    std::uint32_t source, source_mask;
    std::uint16_t destination_kind, destination_group;
    std::uint32_t destination, destination_mask;
    std::uint16_t destination_low, destination_high;
    std::uint8_t protocol, action;
};
Sent decode(const Bytes& b) {
    const auto u16 = [&](std::size_t at) { return wire::load<wire::le16>(b, at)->get(); };
    const auto u32 = [&](std::size_t at) { return wire::load<wire::le32>(b, at)->get(); };
    return {u16(0),  u16(2),  u16(4),  u32(8),  u32(12), u16(16), u16(18),
            u32(20), u32(24), u16(32), u16(34), b[38],   b[39]};
}

class FilterTool : public ::testing::Test {
  protected:
    FilterTool() {
        host.err = &err;
        host.out = &err;
        host.report = [this](std::uint32_t msgid, user::ParamList) { reported.push_back(msgid); };
        host.text = [](std::uint32_t id) { return "text" + std::to_string(id); };
        host.read_lines = [this](const std::string& path, std::vector<std::string>& lines) {
            const auto found = files.find(path);
            if (found == files.end())
                return false;
            lines = found->second;
            return true;
        };
        host.resolve = [](const std::string& name) -> std::vector<std::uint32_t> {
            if (name == "twin")  // two addresses, as the resolver gives them (network order)
                return {0x0100000A, 0x0200000A};
            return {};
        };
        host.filter_cf = "filter.cf";
        host.entgroup_cf = "entgroup.cf";
        host.open = [this](bool) -> std::unique_ptr<DriverLink> {
            return std::make_unique<FakeLink>(driver);
        };
    }
    int run(const std::vector<std::string>& arguments) {
        std::vector<std::string> line{"/usr/lib/korvell-vpn/filter"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return run_filter(line, host);
    }
    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> out;
        for (const auto& [code, bytes] : driver.controls)
            out.push_back(code);
        return out;
    }
    std::vector<Sent> rules() const {
        std::vector<Sent> out;
        for (const auto& [code, bytes] : driver.controls)
            if (code == code::FilterAdd)
                out.push_back(decode(bytes));
        return out;
    }
    bool reported_event(std::uint32_t msgid) const {
        return std::find(reported.begin(), reported.end(), msgid) != reported.end();
    }

    FakeDriver driver;
    ToolHost host;
    std::ostringstream err;
    std::vector<std::uint32_t> reported;
    std::map<std::string, std::vector<std::string>> files;
};

TEST_F(FilterTool, CommandsSendTheirSwitchDeleteOnlyFlushesAndBadArgumentsShowTheUsage) {
    const std::pair<std::string, std::uint32_t> switches[] = {{"enable_rst", code::FilterEnableRst},
                                                              {"DISABLE_RST", code::FilterDisableRst},
                                                              {"enable_frag", code::FilterEnableFrag},
                                                              {"disable_frag", code::FilterDisableFrag}};
    for (const auto& [command, code] : switches) {
        driver.controls.clear();
        EXPECT_EQ(run({command}), 0);
        EXPECT_EQ(codes(), std::vector<std::uint32_t>{code}) << command;
    }
    files["filter.cf"] = {"1 ALLOW 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 0 0 65535 0 0 0"};
    driver.controls.clear();
    EXPECT_EQ(run({"delete"}), 0);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{code::FilterFlush, code::GroupFlush}));
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"-h"}, {"bogus"}, {"delete", "x"}}) {
        err.str("");
        EXPECT_EQ(run(arguments), 1);
        EXPECT_NE(err.str().find("filter [-ah] [params]"), std::string::npos);
        EXPECT_NE(err.str().find("\tdisable_rst\n"), std::string::npos);
    }
}

TEST_F(FilterTool, ADeviceThatDoesNotOpenIsFatal) {
    host.open = [](bool) { return std::unique_ptr<DriverLink>(); };
    EXPECT_EQ(run({"-a"}), 1);
    EXPECT_EQ(reported, std::vector<std::uint32_t>{e::VpnDeviceOpenFailed});
    EXPECT_NE(err.str().find("text4670021 filter"), std::string::npos);
}

TEST_F(FilterTool, RulesLoadWithAddressesCompletedHostsExpandedAndEveryPair) {
    files["filter.cf"] = {
        "# rule action skind sgroup saddr smask dkind dgroup daddr dmask sport eport dport edport proto "
        "extra",
        "",
        "3 allow 0 0 10 255.0.0.0 0 0 10.1 255.255.0.0 0 65535 80 80 6 0",
        "4 DENY\t0 0 twin 255.255.255.255\t0 0 192.168.7.0 255.255.255.0 0 65535 0 65535 17 0",
    };
    EXPECT_EQ(run({}), 0);
    const auto sent = rules();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].rule, 3);
    EXPECT_EQ(sent[0].action, 1);
    EXPECT_EQ(sent[0].source, 0x0A000000u);
    EXPECT_EQ(sent[0].destination, 0x0A010000u);
    EXPECT_EQ(sent[0].destination_mask, 0xFFFF0000u);
    EXPECT_EQ(sent[0].destination_low, 80);
    EXPECT_EQ(sent[0].protocol, 6);
    EXPECT_EQ(sent[1].source, 0x0A000001u);  // both addresses of the host, each with the network
    EXPECT_EQ(sent[2].source, 0x0A000002u);
    EXPECT_EQ(sent[2].source_mask, 0xFFFFFFFFu);
    EXPECT_EQ(sent[2].destination, 0xC0A80700u);
    EXPECT_EQ(sent[2].action, 0);
    EXPECT_EQ(reported, std::vector<std::uint32_t>{e::FilterLoadStarted});
}

TEST_F(FilterTool, ABadLineIsReportedAndStopsTheRestOfItsRuleUntilTheNextRule) {
    files["filter.cf"] = {
        "5 ALLOW 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 65535 22 22 6 0",
        "5 ALLOW 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 65535 99999 22 6 0",  // bad port
        "# a comment breaks no run",
        "5 ALLOW 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 65535 23 23 6 0",  // same rule after a failure
        "6 ALLOW 0 0 1.2.3.4.5 255.0.0.0 0 0 0 0 0 65535 0 0 6 0",   // unknown host: matches nothing
        "7 PERMIT 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 65535 0 0 6 0",
    };
    EXPECT_EQ(run({}), 0);
    const auto sent = rules();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination_low, 22);
    EXPECT_EQ(sent[1].rule, 6);
    EXPECT_EQ(sent[1].source, 1u);  // 0.0.0.1 with a full mask
    EXPECT_EQ(sent[1].source_mask, 0xFFFFFFFFu);
    // Rule 6's line is parsed (and its host reported) before the failed run of rule 5 is.
    EXPECT_EQ(reported, (std::vector<std::uint32_t>{e::FilterLoadStarted, e::FilterBadDestinationPortLow,
                                                    e::FilterBadSourceAddress, e::FilterRunSkipped,
                                                    e::FilterBadAction, e::FilterLastRunSkipped}));
}

TEST_F(FilterTool, GroupsLoadOnlyWhenReferencedAndAnEmptyGroupFailsSafe) {
    files["filter.cf"] = {
        "1\tALLOW\t1\t9\t0\t0\t0\t0\t0.0.0.0\t0.0.0.0\t0\t65535\t0\t65535\t0\t0",  // tabs
        "2 DENY 0 0 0 0 1 8 0 0 0 65535 0 65535 0 0",
        "3 ALLOW 0 0 0 0 1 8 0 0 0 65535 0 65535 0 0",
    };
    files["entgroup.cf"] = {"9 10.9.0.0 255.255.0.0", "7 10.7.0.0 255.255.0.0", "8 nowhere 255.255.255.255"};
    EXPECT_EQ(run({}), 0);
    std::vector<Bytes> groups;
    for (const auto& [code, bytes] : driver.controls)
        if (code == code::GroupAdd)
            groups.push_back(bytes);
    ASSERT_EQ(groups.size(), 1u);  // group 7 is referenced by no rule
    EXPECT_EQ(wire::load<wire::le32>(groups[0], 8)->get(), 0x0A090000u);
    EXPECT_EQ(wire::load<wire::le16>(groups[0], 16)->get(), 9);
    const auto sent = rules();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].source_kind, 1);
    EXPECT_EQ(sent[0].source_group, 9);
    EXPECT_EQ(sent[1].destination_kind, 0);  // DENY with an unusable group: every destination
    EXPECT_EQ(sent[1].destination_mask, 0u);
    EXPECT_EQ(sent[2].destination_kind, 1);  // ALLOW keeps the group and so allows no one
    EXPECT_EQ(sent[2].destination_group, 8);
    EXPECT_TRUE(reported_event(e::FilterDenyDestinationGroupEmpty));
    EXPECT_TRUE(reported_event(e::FilterAllowDestinationGroupEmpty));
    EXPECT_TRUE(reported_event(e::FilterGroupHostsUnresolved));
}

TEST_F(FilterTool, ARefusedGroupMemberStopsTheLoadAndAMissingFilterFileLoadsNothing) {
    files["filter.cf"] = {"1 ALLOW 1 9 0 0 0 0 0 0 0 65535 0 65535 0 0"};
    files["entgroup.cf"] = {"9 10.9.0.0 255.255.0.0"};
    driver.refuse_code = code::GroupAdd;
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(rules().empty());
    files.clear();
    driver.controls.clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{code::FilterFlush, code::GroupFlush}));
}

}  // namespace
}  // namespace korvell::drvutil
