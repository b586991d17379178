#include "mobile/vantaroute/dns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "platform/registry.h"

namespace korvell::vantaroute {
namespace {

using testing::ip;

// A resolver file with what such files hold besides the servers.
constexpr std::string_view kResolver =
    "# written by hand\n"
    "search example.org\n"
    "nameserver 192.0.2.53\n"
    "options edns0\n"
    "nameserver 192.0.2.54 # second\n"
    "options timeout:2";

TEST(ResolverText, ServersAreReplacedWhereTheFirstStoodAndNothingElseMoves) {
    EXPECT_EQ(nameservers_of(kResolver), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
    EXPECT_EQ(with_nameservers(kResolver, {"10.0.0.1", "10.0.0.2"}),
              "# written by hand\n"
              "search example.org\n"
              "nameserver 10.0.0.1\n"
              "nameserver 10.0.0.2\n"
              "options edns0\n"
              "options timeout:2");
    EXPECT_EQ(with_nameservers("search a\n", {"10.0.0.1"}), "search a\nnameserver 10.0.0.1\n");
    EXPECT_EQ(with_nameservers("search a", {"10.0.0.1"}), "search a\nnameserver 10.0.0.1\n");
    EXPECT_EQ(nameservers_of("nameservers 1.2.3.4\n#nameserver 1.2.3.5\n  nameserver\t1.2.3.6\n"),
              std::vector<std::string>{"1.2.3.6"});
}

TEST(ResolverText, TheServerListDropsNoneAndBroadcast) {
    EXPECT_EQ(server_list("10.0.0.1 10.0.0.2"), "10.0.0.1 10.0.0.2");
    EXPECT_EQ(server_list("0.0.0.0\t255.255.255.255\r\n010.0.0.3 junk"), "10.0.0.3");
    EXPECT_EQ(server_list(""), "");
}

class DnsKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvell-vantaroute-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("VURIROZOD", root_.c_str(), 1);
        resolver_ = root_ + "/resolv.conf";
        write(std::string(kResolver));
    }
    void TearDown() override {
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root_);
    }
    void write(const std::string& text) { std::ofstream(resolver_, std::ios::trunc) << text; }
    std::string read() const {
        std::ifstream in(resolver_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    DnsKeeper keeper() {
        return DnsKeeper(DnsSystem{
            [this] { return resolver_; }, [](std::string_view name) { return name == "eth0"; }, {}, {}});
    }
    static DnsRequest servers(std::uint32_t flags, std::uint32_t dns1, std::uint32_t dns2) {
        DnsRequest request;
        request.flags = flags;
        request.dns1 = dns1;
        request.dns2 = dns2;
        return request;
    }
    std::string root_, resolver_;
};

TEST_F(DnsKeeperTest, UpdateThenRestoreGivesTheFileBackByteForByte) {
    auto dns = keeper();
    EXPECT_EQ(dns.apply(servers(3, ip(10, 0, 0, 1), ip(10, 0, 0, 2))), 0);
    EXPECT_EQ(nameservers_of(read()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    // A second update before any restore keeps the first originals.
    EXPECT_EQ(dns.apply(servers(3, ip(10, 0, 0, 7), 0)), 0);
    EXPECT_EQ(nameservers_of(read()), std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(read(), kResolver);
    // A second restore changes nothing.
    write("nameserver 192.0.2.99\n");
    EXPECT_EQ(dns.apply(servers(144, 0, 0)), 0);
    EXPECT_EQ(read(), "nameserver 192.0.2.99\n");
}

TEST_F(DnsKeeperTest, ARestoreAfterAnotherKeeperDiedUsesTheSavedValues) {
    {
        auto first = keeper();
        ASSERT_EQ(first.apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    }
    // A file that cannot be read at that moment keeps the saved values for the next try.
    const std::string written = read();
    std::filesystem::remove(resolver_);
    auto next = keeper();
    EXPECT_FALSE(next.restore_dns());
    write(written);
    EXPECT_TRUE(next.restore_dns());
    EXPECT_EQ(read(), kResolver);
}

TEST_F(DnsKeeperTest, EditsMadeMeanwhileAreKept) {
    auto dns = keeper();
    ASSERT_EQ(dns.apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    // Another line edited: only the servers go back.
    write(with_nameservers(std::string(kResolver) + "\nsearch other.example\n", {"10.0.0.1"}));
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(nameservers_of(read()), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
    EXPECT_NE(read().find("search other.example"), std::string::npos);

    // The servers edited by hand: the user's stay.
    ASSERT_EQ(dns.apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    write("nameserver 192.0.2.77\n");
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(read(), "nameserver 192.0.2.77\n");
}

TEST_F(DnsKeeperTest, NothingSetAnswersOne) {
    auto dns = keeper();
    EXPECT_EQ(dns.apply(std::nullopt), 1);
    EXPECT_EQ(dns.apply(servers(1, ip(10, 0, 0, 1), 0)), 1) << "no flag that sets anything";
    EXPECT_EQ(dns.apply(servers(2, 0, ip(255, 255, 255, 255))), 1) << "only unusable servers";
    EXPECT_EQ(read(), kResolver);
}

TEST_F(DnsKeeperTest, WinsServersNeedAPlainNameOfAnExistingAdapter) {
    auto dns = keeper();
    const std::string stack = netbt_interface_key("eth0");
    ASSERT_TRUE(platform::registry_set_string(platform::Hive::Machine, stack, "NameServerList",
                                              "192.0.2.10 0.0.0.0"));
    auto wins = servers(12, 0, 0);
    wins.wins1 = ip(10, 0, 0, 5);
    wins.wins2 = ip(10, 0, 0, 6);
    for (const char* bad : {"eth1", "eth0\\x", "eth0\nx=y", ""}) {
        wins.adapter = bad;
        wins.adapter_ended = true;
        EXPECT_EQ(dns.apply(wins), 1) << bad;
    }
    wins.adapter = "eth0";
    wins.adapter_ended = false;
    EXPECT_EQ(dns.apply(wins), 1) << "a name not ended within its field";
    wins.adapter_ended = true;
    ASSERT_EQ(dns.apply(wins), 0);
    EXPECT_EQ(platform::registry_get_string(platform::Hive::Machine, stack, "NameServerList"),
              "10.0.0.5 10.0.0.6");
    EXPECT_EQ(platform::registry_get_number(platform::Hive::Machine, stack, "NetbiosOptions"), 1u);
    EXPECT_EQ(platform::registry_get_number(platform::Hive::Machine, kNetbtParameters, "NodeType"), 8u);
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(platform::registry_get_string(platform::Hive::Machine, stack, "NameServerList"),
              "192.0.2.10 0.0.0.0");
    EXPECT_EQ(read(), kResolver) << "DNS untouched when only WINS was set";
}

TEST_F(DnsKeeperTest, WinsKeepsTheFirstOriginalFillsAMissingServerAndLeavesAPeerNodeType) {
    using platform::Hive;
    auto dns = keeper();
    const std::string stack = netbt_interface_key("eth0");
    ASSERT_TRUE(
        platform::registry_set_string(Hive::Machine, stack, "NameServerList", "192.0.2.10 192.0.2.11"));
    ASSERT_TRUE(platform::registry_set_number(Hive::Machine, kNetbtParameters, "NodeType", 2));
    struct Case {
        std::uint32_t flags;
        const char* list;
    };
    // One flag alone sets the other server to none; each set keeps what was there before the first.
    for (const Case& c :
         {Case{4, "10.0.0.5 0.0.0.0"}, Case{8, "0.0.0.0 10.0.0.6"}, Case{12, "10.0.0.5 10.0.0.6"}}) {
        auto wins = servers(c.flags, 0, 0);
        wins.wins1 = ip(10, 0, 0, 5);
        wins.wins2 = ip(10, 0, 0, 6);
        wins.adapter = "eth0";
        wins.adapter_ended = true;
        ASSERT_EQ(dns.apply(wins), 0) << c.flags;
        EXPECT_EQ(platform::registry_get_string(Hive::Machine, stack, "NameServerList"), c.list) << c.flags;
    }
    EXPECT_EQ(platform::registry_get_number(Hive::Machine, kNetbtParameters, "NodeType"), 2u);
    EXPECT_EQ(platform::registry_get_number(Hive::Machine, kNetbtParameters, "EnableDNS"), 1u);
    EXPECT_EQ(platform::registry_get_number(Hive::Machine, kNetbtParameters, "EnableLMHOSTS"), 1u);
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(platform::registry_get_string(Hive::Machine, stack, "NameServerList"), "192.0.2.10 192.0.2.11");
    // The saved values went with the restore: a second one changes nothing.
    ASSERT_TRUE(
        platform::registry_set_string(Hive::Machine, stack, "NameServerList", "198.51.100.1 0.0.0.0"));
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(platform::registry_get_string(Hive::Machine, stack, "NameServerList"), "198.51.100.1 0.0.0.0");
}

TEST(DnsBodies, TheAdapterNameMustEndWithinItsField) {
    std::vector<std::uint8_t> body(68, 0);
    body[0] = 12;
    const std::uint8_t wins1[4] = {10, 0, 0, 5};
    std::copy(std::begin(wins1), std::end(wins1), body.begin() + 12);
    const std::string name = "eth0";
    std::copy(name.begin(), name.end(), body.begin() + 20);
    auto parsed = parse_dns_body(body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->flags, 12u);
    EXPECT_EQ(parsed->wins1, ip(10, 0, 0, 5));
    EXPECT_EQ(parsed->adapter, "eth0");
    EXPECT_TRUE(parsed->adapter_ended);
    std::fill(body.begin() + 20, body.end(), 'a');
    parsed = parse_dns_body(body);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->adapter_ended);
    EXPECT_FALSE(parse_dns_body(std::span(body.data(), 67)));
}

}  // namespace
}  // namespace korvell::vantaroute
