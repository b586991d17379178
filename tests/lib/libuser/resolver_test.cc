#include "lib/libuser/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "services_fixture.h"

namespace korvell::user {
namespace {

using platform::LookupStatus;

std::uint32_t ip(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

TEST(DottedAddress, ParsesEveryBaseAndRejectsWhatIsNoAddress) {
    struct Case {
        const char* text;
        const char* expected;  // null: rejected
    };
    const Case cases[] = {
        {"0x0a.010.1.1", "10.8.1.1"}, {"10.1.2.3", "10.1.2.3"},
        {"10.1.1.1 ", "10.1.1.1"},    {"10.1.1.1\tx", "10.1.1.1"},
        {"0.0.0.0", "0.0.0.0"},       {"255.255.255.255", "255.255.255.255"},
        {"10.1.1", nullptr},          {"10.1.1.1.1", nullptr},
        {"10.1.1.256", nullptr},      {"256.1.1.1", nullptr},
        {"10.1.1.1x", nullptr},       {"10..1.1", nullptr},
        {"10.1.1.", nullptr},         {"", nullptr},
    };
    for (const auto& c : cases) {
        std::uint32_t address = 0;
        EXPECT_EQ(user::inet_aton(c.text, &address), c.expected ? 1 : 0) << c.text;
        if (c.expected) {
            EXPECT_EQ(address, ip(c.expected)) << c.text;
        }
    }
}

// A scripted resolver that counts what it is asked.
class ResolverCache : public ::testing::Test {
  protected:
    void SetUp() override {
        ResolverBackend backend;
        backend.name = [this](const std::string& name) {
            ++asked[name];
            return names.count(name) ? names[name] : platform::NameLookup{};
        };
        backend.address = [this](std::uint32_t address) {
            ++reverse_asked;
            return reverse.count(address) ? reverse[address] : platform::AddressLookup{};
        };
        resolver_reset(backend);
    }
    void TearDown() override { resolver_reset(); }

    std::map<std::string, platform::NameLookup> names;
    std::map<std::string, int> asked;
    std::map<std::uint32_t, platform::AddressLookup> reverse;
    int reverse_asked = 0;
};

TEST_F(ResolverCache, AnswersFromMemoryUntilTheAnswerExpires) {
    names["gw"] = {LookupStatus::Found, {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")}};
    std::uint32_t one[1];
    EXPECT_EQ(cache_gethostbyname("gw", one), 1);
    EXPECT_EQ(one[0], ip("192.0.2.1"));
    services_test::advance(599);
    std::uint32_t all[8];
    EXPECT_EQ(cache_gethostbyname("GW", all), 3);  // names compare without case
    EXPECT_EQ(asked["gw"], 1);
    services_test::advance(1);
    // Refreshed after its life; the first address still comes first with room for one.
    EXPECT_EQ(cache_gethostbyname("gw", one), 1);
    EXPECT_EQ(one[0], ip("192.0.2.1"));
    EXPECT_EQ(asked["gw"], 2);
}

TEST_F(ResolverCache, KeepsFailuresForTheirOwnLife) {
    std::uint32_t out[4];
    EXPECT_EQ(cache_gethostbyname("gone", out), 0);  // final
    names["busy"] = {LookupStatus::TemporaryFailure, {}};
    EXPECT_EQ(cache_gethostbyname("busy", out), 0);
    services_test::advance(5);
    cache_gethostbyname("gone", out);
    cache_gethostbyname("busy", out);
    EXPECT_EQ(asked["gone"], 1);
    EXPECT_EQ(asked["busy"], 1);
    services_test::advance(1);  // 6 seconds: a tenth of the failure life for a first temporary failure
    cache_gethostbyname("busy", out);
    EXPECT_EQ(asked["busy"], 2);
    services_test::advance(54);
    cache_gethostbyname("gone", out);
    EXPECT_EQ(asked["gone"], 2);
}

TEST_F(ResolverCache, GivesADottedAddressItselfWithoutAsking) {
    std::uint32_t out[2];
    EXPECT_EQ(cache_gethostbyname("10.1.2.3", out), 1);
    EXPECT_EQ(out[0], ip("10.1.2.3"));
    EXPECT_EQ(cache_gethostbyname("", out), 0);
    EXPECT_EQ(cache_gethostbyname(nullptr, out), 0);
    EXPECT_TRUE(asked.empty());
}

TEST_F(ResolverCache, CutsReverseNamesAndKeepsReverseFailures) {
    const std::uint32_t known = ip("192.0.2.7"), unknown = ip("192.0.2.8");
    reverse[known] = {LookupStatus::Found, "gateway.example"};
    char name[8] = "unset";
    EXPECT_EQ(cache_gethostbyaddr(&known, name), 1);
    EXPECT_STREQ(name, "gateway");
    EXPECT_EQ(cache_gethostbyaddr(&unknown, name), 0);
    EXPECT_STREQ(name, "gateway");  // untouched
    services_test::advance(599);
    cache_gethostbyaddr(&unknown, name);
    EXPECT_EQ(reverse_asked, 2);
    services_test::advance(1);
    cache_gethostbyaddr(&unknown, name);
    EXPECT_EQ(reverse_asked, 3);
}

TEST(HostName, CutsToTheBuffer) {
    char whole[kHostNameBufferSize];
    ASSERT_EQ(getmyhostname(whole), 0);
    char small[4];
    ASSERT_EQ(getmyhostname(small), 0);
    EXPECT_EQ(std::string(small), std::string(whole).substr(0, 3));
}

}  // namespace
}  // namespace korvell::user
