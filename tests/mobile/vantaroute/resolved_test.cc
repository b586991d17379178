// DNS requests where resolved runs, against a stand-in on a private bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "mobile/vantaroute/dns.h"
#include "platform/registry.h"
#include "resolved_standin.h"

namespace korvell::vantaroute {
namespace {

using platform::LinkDnsSettings;
using platform::SearchDomain;
using testing::ip;
using Calls = std::vector<std::string>;

constexpr std::string_view kResolver = "search example.org\nnameserver 192.0.2.53\n";
constexpr int kWired = 2, kWireless = 3;

class ResolvedDns : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
        std::string pattern = (std::filesystem::temp_directory_path() / "korvell-resolved-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("VURIROZOD", root_.c_str(), 1);
        std::ofstream(root_ + "/resolv.conf") << kResolver;
        standin_ = std::make_unique<testing::StandInResolved>(bus_.address());
        ASSERT_TRUE(standin_->ready());
        // The wired link's servers come from the network configuration; the wireless link's
        // were given over the bus by another program, with a routing-only domain.
        standin_->configured[kWired] = {{"192.0.2.53", "2001:db8::53"}, {{"corp.example", false}}};
        standin_->set(kWired, standin_->configured[kWired]);
        standin_->set(kWireless, {{"198.51.100.1"}, {{"home.example", false}, {"lan", true}}});
    }
    void TearDown() override {
        standin_.reset();
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root_);
    }
    DnsKeeper keeper(std::string address = {}) {
        if (address.empty())
            address = bus_.address();
        DnsSystem system;
        system.resolver_path = [this] { return root_ + "/resolv.conf"; };
        system.adapter_exists = [](std::string_view) { return true; };
        system.links = [] { return std::vector<DnsLink>{{"eth0", kWired}, {"wlan0", kWireless}}; };
        system.resolved = [address] { return platform::ResolvedBus::open(address); };
        return DnsKeeper(std::move(system));
    }
    static DnsRequest servers(std::uint32_t flags, std::uint32_t dns1, std::uint32_t dns2) {
        DnsRequest request;
        request.flags = flags;
        request.dns1 = dns1;
        request.dns2 = dns2;
        return request;
    }
    std::string resolver() const {
        std::ifstream in(root_ + "/resolv.conf");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::PrivateBus bus_;
    std::unique_ptr<testing::StandInResolved> standin_;
    std::string root_;
};

TEST_F(ResolvedDns, EveryLinkGetsTheServersAndTheNextStartPutsBackExactlyWhatWasThere) {
    const LinkDnsSettings wired = standin_->get(kWired), wireless = standin_->get(kWireless);
    {
        auto dns = keeper();
        ASSERT_EQ(dns.apply(servers(3, ip(10, 0, 0, 1), ip(10, 0, 0, 2))), 0);
        // A second update keeps the first originals.
        ASSERT_EQ(dns.apply(servers(2, ip(10, 0, 0, 7), 0)), 0);
    }
    EXPECT_EQ(standin_->calls(), (Calls{"SetLinkDNS 2 10.0.0.1 10.0.0.2", "SetLinkDNS 3 10.0.0.1 10.0.0.2",
                                        "SetLinkDNS 2 10.0.0.7", "SetLinkDNS 3 10.0.0.7"}));
    EXPECT_EQ(resolver(), kResolver) << "the file is left to resolved";

    // The keeper above was killed: the next one restores from the saved values. The revert
    // brings back what the network configuration gave; what another program had set is set again.
    auto next = keeper();
    ASSERT_TRUE(next.restore_dns());
    EXPECT_EQ(standin_->get(kWired), wired);
    EXPECT_EQ(standin_->get(kWireless), wireless);
    EXPECT_EQ(standin_->calls(),
              (Calls{"SetLinkDNS 2 10.0.0.1 10.0.0.2", "SetLinkDNS 3 10.0.0.1 10.0.0.2",
                     "SetLinkDNS 2 10.0.0.7", "SetLinkDNS 3 10.0.0.7", "RevertLink 2", "RevertLink 3",
                     "SetLinkDNS 3 198.51.100.1", "SetLinkDomains 3 home.example ~lan"}));
    // A second restore changes nothing.
    ASSERT_TRUE(next.restore_dns());
    EXPECT_EQ(standin_->calls().size(), 8u);
}

TEST_F(ResolvedDns, ALinkWhoseServersWereChangedMeanwhileKeepsThem) {
    auto dns = keeper();
    ASSERT_EQ(dns.apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    const LinkDnsSettings by_hand{{"192.0.2.77"}, {}};
    standin_->set(kWireless, by_hand);
    ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(standin_->get(kWireless), by_hand);
    EXPECT_EQ(standin_->calls().back(), "RevertLink 2");
}

TEST_F(ResolvedDns, WithoutResolvedTheFileIsUsedAndLinksWaitForIt) {
    // A bus on which resolved holds no name: the resolver file, as without systemd.
    testing::PrivateBus empty;
    {
        auto dns = keeper(empty.address());
        ASSERT_EQ(dns.apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
        EXPECT_EQ(nameservers_of(resolver()), Calls{"10.0.0.1"});
        ASSERT_EQ(dns.apply(servers(128, 0, 0)), 0);
        EXPECT_EQ(resolver(), kResolver);
    }
    EXPECT_TRUE(standin_->calls().empty());
    EXPECT_EQ(keeper("unix:path=/nonexistent/bus").apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    EXPECT_EQ(nameservers_of(resolver()), Calls{"10.0.0.1"});
    ASSERT_EQ(keeper().apply(servers(128, 0, 0)), 0);
    EXPECT_EQ(resolver(), kResolver);

    // Links set while resolved ran, and a restore while it does not: the saved values stay.
    ASSERT_EQ(keeper().apply(servers(2, ip(10, 0, 0, 1), 0)), 0);
    EXPECT_FALSE(keeper(empty.address()).restore_dns());
    ASSERT_TRUE(keeper().restore_dns());
    EXPECT_EQ(standin_->get(kWireless).servers, Calls{"198.51.100.1"});
}

}  // namespace
}  // namespace korvell::vantaroute
