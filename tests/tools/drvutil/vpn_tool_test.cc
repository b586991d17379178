#include "tools/drvutil/vpn_tool.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "messages/catalogue.h"

namespace korvell::drvutil {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A driver that answers from tables and keeps every request.
struct FakeDriver {
    std::map<std::string, Bytes> describes, values;
    bool refuse = false;
    std::vector<std::pair<std::string, Bytes>> sets;
    std::vector<std::pair<std::uint32_t, Bytes>> controls;
    struct PortRule {
        std::uint8_t protocol;
        std::uint16_t port;
        std::uint32_t mode, extra;
    };
    std::vector<PortRule> rules;
    Bytes dump;  // TUNNEL_DUMP's answer
    std::vector<bool> opens;
};

class FakeLink final : public DriverLink {
  public:
    explicit FakeLink(FakeDriver& driver) : d_(driver) {}
    int describe(const std::string& path, Bytes& out) override { return lookup(d_.describes, path, out); }
    int get(const std::string& path, Bytes& out) override { return lookup(d_.values, path, out); }
    int set(const std::string& path, std::span<const std::uint8_t> value) override {
        d_.sets.emplace_back(path, Bytes(value.begin(), value.end()));
        return d_.refuse ? -1 : 0;
    }
    int control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t& returned, std::uint32_t) override {
        d_.controls.emplace_back(code, Bytes(input.begin(), input.end()));
        returned = 0;
        if (code == code::TunnelDump) {
            if (output.size() < d_.dump.size()) {
                output[0] = static_cast<std::uint8_t>(d_.dump.size());
                output[1] = static_cast<std::uint8_t>(d_.dump.size() >> 8);
                output[2] = output[3] = 0;
                returned = 4;
            } else {
                std::copy(d_.dump.begin(), d_.dump.end(), output.begin());
                returned = d_.dump.size();
            }
        }
        return d_.refuse ? -1 : 0;
    }
    int port_control(std::uint8_t protocol, std::uint16_t port, std::uint32_t mode,
                     std::uint32_t extra) override {
        d_.rules.push_back({protocol, port, mode, extra});
        return d_.refuse ? -1 : 0;
    }

  private:
    static int lookup(const std::map<std::string, Bytes>& table, const std::string& path, Bytes& out) {
        const auto found = table.find(path);
        if (found == table.end())
            return -1;
        out = found->second;
        return 0;
    }
    FakeDriver& d_;
};

// Describe answers: a type letter, the name and its NUL each, then a 0 byte.
Bytes described(std::initializer_list<std::string> entries) {
    Bytes out;
    for (const auto& entry : entries) {
        out.insert(out.end(), entry.begin(), entry.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

class VpnTool : public ::testing::Test {
  protected:
    VpnTool() {
        host.out = &out;
        host.err = &err;
        host.report = [this](std::uint32_t msgid, user::ParamList) { reported.push_back(msgid); };
        host.text = [](std::uint32_t id) { return "text" + std::to_string(id); };
        host.config = [this](std::string_view key) {
            const auto found = config.find(std::string(key));
            return found == config.end() ? std::string() : found->second;
        };
        host.read_lines = [this](const std::string& path, std::vector<std::string>& lines) {
            const auto found = files.find(path);
            if (found == files.end())
                return false;
            lines = found->second;
            return true;
        };
        host.service_port = [](std::string_view name, std::string_view) -> std::uint16_t {
            return name == "http" ? 80 : 0;
        };
        host.portcontrol_cf = "portcontrol.cf";
        host.open = [this](bool stats) -> std::unique_ptr<DriverLink> {
            driver.opens.push_back(stats);
            return std::make_unique<FakeLink>(driver);
        };
        driver.describes["Global"] = described({"CFirewallType", "BDont_Log_Packets", "IMax_Memory"});
    }
    int run(const std::vector<std::string>& arguments) {
        std::vector<std::string> line{std::string(kProgramPath)};
        for (const auto& argument : arguments)
            line.push_back(argument);
        return run_vpn(line, host);
    }
    static constexpr std::string_view kProgramPath = "/opt/korvell/vpn";
    bool sent(std::uint32_t code) const {
        return std::any_of(driver.controls.begin(), driver.controls.end(),
                           [&](const auto& c) { return c.first == code; });
    }

    FakeDriver driver;
    ToolHost host;
    std::ostringstream out, err;
    std::vector<std::uint32_t> reported;
    std::map<std::string, std::string> config;
    std::map<std::string, std::vector<std::string>> files;
};

TEST_F(VpnTool, UsageForNoCommandHelpAloneOrAWrongArgumentCount) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"-a"}, {"enable", "x"}, {"set", "a"}, {"bogus"}}) {
        err.str("");
        EXPECT_EQ(run(arguments), 1);
        EXPECT_NE(err.str().find("vpn [-ah] [params]"), std::string::npos);
    }
    EXPECT_TRUE(driver.opens.empty());
}

TEST_F(VpnTool, CommandsByPrefixAndTheDriversRefusalStillEndsWithZero) {
    EXPECT_EQ(run({"ENABLEX"}), 0);
    EXPECT_TRUE(sent(code::VpnEnable));
    driver.refuse = true;
    EXPECT_EQ(run({"disable"}), 0);
    EXPECT_EQ(run({"unloadall"}), 0);
    EXPECT_TRUE(sent(code::VpnDisable));
    EXPECT_TRUE(sent(code::TunnelFlush));
}

TEST_F(VpnTool, OnlyStatsOpensWithoutSettingClientMode) {
    run({"stats", "Global"});
    run({"disable"});
    EXPECT_EQ(driver.opens, (std::vector<bool>{true, false}));
}

TEST_F(VpnTool, EnablePushesConfiguredGlobalValuesByTheirType) {
    config["driver.Global.FirewallType"] = "Mobile";
    config["driver.Global.Max_Memory"] = "0x100";
    EXPECT_EQ(run({"enable"}), 0);
    ASSERT_EQ(driver.sets.size(), 2u);
    EXPECT_EQ(driver.sets[0], (std::pair<std::string, Bytes>{"Global/FirewallType", {'M'}}));
    EXPECT_EQ(driver.sets[1], (std::pair<std::string, Bytes>{"Global/Max_Memory", {0, 1, 0, 0}}));
}

TEST_F(VpnTool, SetConvertsByTheEntrysLetter) {
    driver.describes["Callout"] = described({"CMode", "LPorts", "HMask", "BFlag", "NSub", "SName"});
    struct Case {
        std::string name, value;
        Bytes bytes;
    };
    const Case cases[] = {
        {"mode", "M", {0}},  // a letter read as a decimal number
        {"Ports", "1,3,10", {0x05, 0x02, 0, 0}},
        {"Mask", "0x0000ff00", {0x00, 0xff, 0, 0}},
        {"Flag", "true", {1}},
        {"Name", "abc", {'a', 'b', 'c', 0}},
    };
    for (const auto& c : cases) {
        driver.sets.clear();
        EXPECT_EQ(run({"set", "Callout/" + c.name, c.value}), 0);
        ASSERT_EQ(driver.sets.size(), 1u) << c.name;
        EXPECT_EQ(driver.sets[0].second, c.bytes) << c.name;
    }
    driver.sets.clear();
    for (const auto& [path, value] :
         std::vector<std::pair<std::string, std::string>>{{"NoSlash", "1"},
                                                          {"Callout/Ports", "33"},
                                                          {"Callout/Ports", "1;2"},
                                                          {"Callout/Mask", "ff"},
                                                          {"Callout/Sub", "1"},
                                                          {"Callout/Missing", "1"},
                                                          {"Nowhere/X", "1"}}) {
        err.str("");
        EXPECT_EQ(run({"set", path, value}), 0);
        EXPECT_FALSE(err.str().empty()) << path << " " << value;
    }
    EXPECT_TRUE(driver.sets.empty());
}

TEST_F(VpnTool, StatsWalksEntriesAndValuesIntoSections) {
    driver.describes[""] = described({"NGlobal"});
    driver.values[""] = {};
    driver.describes["Global"] =
        described({"CFirewallType", "BFlag", "LBits", "QBig", "AAddr", "IMax", "NSub"});
    driver.values["Global"] = {'M', 1, 0x05, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 42, 0, 0, 0};
    driver.describes["Global/Sub"] = described({"SName", "H Hex"});
    driver.values["Global/Sub"] = {'x', 0, 0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(run({"stats"}), 0);
    EXPECT_EQ(
        out.str(),
        "Global/FirewallType: 'M'\nGlobal/Flag: True\nGlobal/Bits: 1,3\nGlobal/Big: 16\nGlobal/Max: 42\n"
        "Global/Sub/Name: x\nGlobal/Sub/ Hex: 0xDEADBEEF\n");
    out.str("");
    // A leaf is shown through its section's description.
    driver.values["Global/Max"] = {7, 0, 0, 0};
    EXPECT_EQ(run({"stats", "Global/Max"}), 0);
    EXPECT_EQ(out.str(), "Global/Max: 7\n");
}

TEST_F(VpnTool, ShortLivedPortsAreSentOnlyWhenEveryWordIsAPort) {
    config["ports.shortlived"] = "80, 443";
    run({"shortlivedports_load"});
    ASSERT_EQ(driver.controls.size(), 1u);
    EXPECT_EQ(driver.controls[0].second, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 80, 0x01, 0xBB}));
    for (const char* value : {"80 0", "70000"}) {
        driver.controls.clear();
        config["ports.shortlived"] = value;
        run({"shortlivedports_load"});
        EXPECT_TRUE(driver.controls.empty()) << value;
    }
    config.erase("ports.shortlived");
    run({"shortlivedports_load"});
    EXPECT_EQ(driver.controls.at(0).second, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
}

TEST_F(VpnTool, PortRulesAreRangeCheckedBeforeAnythingIsSent) {
    EXPECT_EQ(run({"port", "enable", "tcp", "70000"}), 0);
    EXPECT_TRUE(driver.rules.empty());
    EXPECT_EQ(reported, (std::vector<std::uint32_t>{msg::event::VpnPortRuleRefused}));
    run({"port", "enable", "tcp", "http"});
    run({"port", "transparent", "udp", "53"});
    run({"port", "block", "icmp", "1"});
    ASSERT_EQ(driver.rules.size(), 2u);
    EXPECT_EQ(driver.rules[0].protocol, 6);
    EXPECT_EQ(driver.rules[0].port, 80);
    EXPECT_EQ(driver.rules[0].mode, 1u);
    EXPECT_EQ(driver.rules[1].protocol, 17);
    EXPECT_EQ(driver.rules[1].mode, 2u);
    EXPECT_EQ(reported.back(), msg::event::VpnUnknownProtocol);
}

TEST_F(VpnTool, PortcontrolFileSetsTheTypeOnceAndLoadsItsRules) {
    files["portcontrol.cf"] = {"# comment",
                               "",
                               "type recent-hosts",
                               "type wide-open",
                               "enable tcp 8080 10.0.0.1",
                               "deny udp",
                               "transparent udp 137",
                               "disable udp 137"};
    EXPECT_EQ(run({"portcontrol_load"}), 0);
    ASSERT_EQ(driver.sets.size(), 2u);
    EXPECT_EQ(driver.sets[0], (std::pair<std::string, Bytes>{"Callout/Port_Control", {1}}));
    EXPECT_EQ(driver.sets[1], (std::pair<std::string, Bytes>{"Global/Allow_Packets_From_Recent_Hosts", {1}}));
    ASSERT_EQ(driver.rules.size(), 2u);
    EXPECT_EQ(driver.rules[0].extra, 0x0100000Au);
    // A first word beginning with t is read as a type line, so a transparent rule is skipped.
    EXPECT_EQ(driver.rules[1].port, 137);
    EXPECT_EQ(driver.rules[1].mode, 3u);
    EXPECT_EQ(reported, (std::vector<std::uint32_t>{msg::event::ConfigLineRefused}));
}

Bytes tunnel_entry(std::uint8_t remote_gateway, std::uint16_t protocol, std::uint8_t encapsulation) {
    Bytes entry(32, 0);
    const std::uint8_t words[6][4] = {
        {192, 0, 2, remote_gateway}, {10, 1, 0, 0}, {255, 255, 0, 0}, {192, 0, 2, 2}, {10, 2, 3, 0},
        {255, 255, 255, 0}};
    for (int w = 0; w < 6; ++w)
        std::copy(words[w], words[w] + 4, entry.begin() + 4 * w);
    entry[28] = static_cast<std::uint8_t>(protocol);
    entry[30] = encapsulation;
    return entry;
}

TEST_F(VpnTool, TheTunnelTableCountsOnlyMoreThanTwoTunnels) {
    driver.dump = tunnel_entry(1, 50, 0);
    const auto second = tunnel_entry(7, 51, 2);
    driver.dump.insert(driver.dump.end(), second.begin(), second.end());
    driver.dump.resize(driver.dump.size() + 32, 0);
    run({"tunnel"});
    const std::string header =
        "\n  Remote Network  <--> Remote Gateway  <--->  Local Gateway  <-->  Local Network\n";
    EXPECT_EQ(out.str(),
              header +
                  "10.1.0.0/16       <-->192.0.2.1      <--ESP-->      192.0.2.2<-->10.2.3.0/24\n"
                  "10.1.0.0/16       <-->192.0.2.7      <--UDP-->      192.0.2.2<-->10.2.3.0/24\n");
    out.str("");
    const auto third = tunnel_entry(9, 51, 0);
    driver.dump.insert(driver.dump.end() - 32, third.begin(), third.end());
    driver.dump.resize(400, 0);  // larger than the first buffer: asked again with the size needed
    run({"tunnel"});
    EXPECT_NE(out.str().find("<---AH-->"), std::string::npos);
    EXPECT_NE(out.str().find("\n  3 tunnels\n"), std::string::npos);
}

std::uint32_t s_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return a | b << 8 | c << 16 | static_cast<std::uint32_t>(d) << 24;
}

TEST_F(VpnTool, InterfaceEntriesBecomeEachAdaptersParametersThenTheSpoofTableLoads) {
    const auto first = s_addr(10, 0, 0, 2), second = s_addr(10, 0, 0, 5), mask = s_addr(255, 255, 255, 0);
    host.adapters = [&] {
        return std::vector<Adapter>{{"eth0", {{first, mask}, {second, mask}}},
                                    {"lo", {{s_addr(127, 0, 0, 1), mask}}}};
    };
    host.interface_entries = [&](std::vector<user::iface_cf_record>& entries) {
        user::iface_cf_record mine{first, user::kIfaceIas | user::kIfaceMulticast, 3, 0, 0, {}};
        mine.entries.push_back({0x0A000000, 0x0A0000FF, 0, 0, 0, user::kSpecServer});
        mine.entries.push_back({0x0A000010, 0x0A000020, 0, 0, 0, user::kSpecClient});  // inside the first
        mine.entries.push_back(
            {0x0B000000, 0x0B0000FF, 0, 0, 0, user::kSpecTrust});  // never reaches the driver
        entries.push_back(mine);
        entries.push_back({second, user::kIfaceIas, 0, 0, 0, {}});
        entries.push_back({s_addr(192, 168, 9, 9), user::kIfaceIas, 0, 0, 0, {}});
        return true;
    };
    host.spoof_cf = "spoof.cf";
    files["spoof.cf"] = {"# network mask adapter", "10.9.0.0 255.255.0.0 10.0.0.2",
                         "10.9.0.x 255.0.0.0 10.0.0.2"};
    EXPECT_EQ(run({"if"}), 0);

    ASSERT_EQ(driver.controls.size(), 3u);
    EXPECT_EQ(driver.controls[0].first, code::SetIfParms);
    const Bytes& request = driver.controls[0].second;
    ASSERT_EQ(request.size(), 52u + 8 * 3);
    EXPECT_EQ((Bytes{request.begin(), request.begin() + 4}),
              (Bytes{2, 0, 0, 10}));    // the address in host order
    EXPECT_EQ(request[4], 0);           // name bytes 4.. of "eth0"
    EXPECT_EQ(request[16], 2);          // address pairs
    EXPECT_EQ(request[24], 1);          // ranges
    EXPECT_EQ(request[32], 0x1 | 0x4);  // ias, multicast
    EXPECT_EQ(request[36], 3);          // input filter
    EXPECT_EQ((Bytes{request.end() - 8, request.end()}), (Bytes{10, 0, 0, 0, 10, 0, 0, 0xFF}));
    EXPECT_EQ(driver.controls[1].first, code::SpoofFlush);
    EXPECT_EQ(driver.controls[2].first, code::SpoofAdd);
    EXPECT_EQ(driver.controls[2].second, (Bytes{10, 9, 0, 0, 255, 255, 0, 0, 10, 0, 0, 2}));
    EXPECT_EQ(reported, (std::vector<std::uint32_t>{
                            msg::event::VpnEntryNotFirstAddress, msg::event::VpnEntryNoAdapter,
                            msg::event::VpnInterfaceParamsSet, msg::event::VpnSpoofBadNetwork}));
}

TEST_F(VpnTool, ADeviceThatDoesNotOpenIsFatal) {
    host.open = [](bool) { return std::unique_ptr<DriverLink>(); };
    EXPECT_EQ(run({"-a", "disable"}), 1);
    EXPECT_EQ(reported, (std::vector<std::uint32_t>{msg::event::VpnDeviceOpenFailed}));
    EXPECT_NE(err.str().find("text4670021"), std::string::npos);
}

}  // namespace
}  // namespace korvell::drvutil
