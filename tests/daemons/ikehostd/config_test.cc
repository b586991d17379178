#include <gtest/gtest.h>

#include <vector>

#include "daemons/ikehostd/config_attributes.h"

namespace korvell::ikehostd::cfg {
namespace {

using B = std::vector<std::uint8_t>;

// A REQUEST (identifier 0x1234) for XAUTH-TYPE 1, USER-NAME and USER-PASSWORD, as a gateway sends it.
const B kXauthRequest = {
    0x00, 0x00, 0x00, 0x14,  // generic header: next, reserved, length 20
    0x01, 0x00, 0x12, 0x34,  // REQUEST, reserved, identifier
    0xC0, 0x88, 0x00, 0x01,  // XAUTH-TYPE (basic) = 1
    0x40, 0x89, 0x00, 0x00,  // USER-NAME, length 0
    0x40, 0x8A, 0x00, 0x00,  // USER-PASSWORD, length 0
};

TEST(ConfigPayload, ReadsAGatewaysXauthRequest) {
    const auto r = read_payload(kXauthRequest);
    ASSERT_TRUE(r.payload);
    const auto& p = *r.payload;
    EXPECT_EQ(p.kind, Kind::Request);
    EXPECT_EQ(p.identifier, 0x1234);
    ASSERT_EQ(p.attributes.size(), 3u);
    EXPECT_TRUE(p.attributes[0].basic);
    EXPECT_EQ(p.attributes[0].type, attr::XauthType);
    EXPECT_EQ(p.attributes[0].number(), 1u);
    EXPECT_TRUE(p.has(attr::XauthUserName));
    EXPECT_TRUE(p.find(attr::XauthPassword)->bytes.empty());
    EXPECT_EQ(p.classify(), Class::Xauth);
}

// Each malformed payload is refused with the reason, never read past its end.
TEST(ConfigPayload, RefusesShortAndOverrunningPayloads) {
    struct Case {
        const char* name;
        B bytes;
        ReadError error;
    };
    const Case cases[] = {
        {"shorter than its header", {0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00}, ReadError::Short},
        {"length below the header", {0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x01}, ReadError::BadLength},
        {"length beyond the data", {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x01}, ReadError::BadLength},
        {"unknown type", {0x00, 0x00, 0x00, 0x08, 0x05, 0x00, 0x00, 0x01}, ReadError::BadKind},
        {"attribute value past the end",
         {0x00, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x0A, 0x00},
         ReadError::Overrun},
        {"half an attribute header",
         {0x00, 0x00, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x01, 0x80, 0x01},
         ReadError::Overrun},
    };
    for (const auto& c : cases) {
        const auto r = read_payload(c.bytes);
        EXPECT_FALSE(r.payload) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(ConfigPayload, ReadsOnlyWithinItsOwnLength) {
    // Trailing bytes after the payload's length belong to no attribute.
    B bytes = {0x00, 0x00, 0x00, 0x0C, 0x02, 0x00, 0x00, 0x07, 0x80, 0x07, 0x00, 0x01, 0xFF, 0xFF};
    const auto r = read_payload(bytes);
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(r.payload->attributes.size(), 1u);
}

TEST(ConfigPayload, ClassifiesByTheFirstAttributeOfAClass) {
    struct Case {
        Kind kind;
        std::vector<std::uint16_t> types;
        Class expected;
    };
    const Case cases[] = {
        {Kind::Ack, {}, Class::Xauth},
        {Kind::Request, {attr::Ip4Dns, attr::XauthUserName}, Class::Xauth},
        {Kind::Reply, {attr::Ip4Dns, attr::Tunnels, attr::NatReport}, Class::Settings},
        {Kind::Request, {attr::NatReport}, Class::Nat},
        {Kind::Request, {attr::Ip4Address, attr::AppVersion}, Class::Standard},
    };
    for (const auto& c : cases) {
        Builder b(c.kind, 1);
        for (const auto t : c.types)
            b.ask(t);
        const auto bytes = b.finish();
        const auto r = read_payload(bytes);
        ASSERT_TRUE(r.payload);
        EXPECT_EQ(r.payload->classify(), c.expected);
    }
}

TEST(ConfigPayload, BuildsAReplyThatReadsBack) {
    Builder b(Kind::Reply, 0x1234);
    b.basic(attr::XauthType, 0);
    b.text(attr::XauthUserName, "alice");
    b.text(attr::XauthPassword, "pw");
    const auto bytes = b.finish();
    const B expected = {0x00, 0x00, 0x00, 0x1B, 0x02, 0x00, 0x12, 0x34, 0xC0, 0x88, 0x00, 0x00, 0x40, 0x89,
                        0x00, 0x05, 'a',  'l',  'i',  'c',  'e',  0x40, 0x8A, 0x00, 0x02, 'p',  'w'};
    EXPECT_EQ(bytes, expected);
    const auto r = read_payload(bytes);
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(r.payload->find(attr::XauthUserName)->text(), "alice");
    EXPECT_EQ(r.payload->find(attr::XauthPassword)->text(), "pw");
}

TEST(ConfigPayload, BuilderStaysWithinItsLimit) {
    Builder b(Kind::Reply, 1, 64);
    const B big(60, 0xAA);
    EXPECT_FALSE(b.variable(attr::Tunnels, big));
    EXPECT_TRUE(b.variable(attr::Tunnels, B(b.room(), 0xAA)));
    EXPECT_EQ(b.size(), 64u);
    EXPECT_FALSE(b.basic(attr::More, attr::Tunnels));
}

// A settings reply with two DNS servers, a tunnel list and the continuation mark for it.
TEST(ConfigPayload, ReadsPushedTunnelsAndTheirContinuation) {
    TunnelEntry t{};
    t.network = 0xC6336400;  // 198.51.100.0
    t.mask = 0xFFFFFF00;
    t.mode = 1;
    t.esp = 1;
    t.cipher = 5;
    t.life = 60;
    B two(2 * sizeof(TunnelEntry));
    wire::store(two, 0, t);
    t.network = 0xCB007100;  // 203.0.113.0
    wire::store(two, sizeof(TunnelEntry), t);
    Builder b(Kind::Reply, 9);
    b.word(attr::Ip4Dns, 0x0A000001);
    b.word(attr::Ip4Dns, 0x0A000002);
    b.variable(attr::Tunnels, two);
    b.basic(attr::More, attr::Tunnels);
    const auto bytes = b.finish();
    const auto r = read_payload(bytes);
    ASSERT_TRUE(r.payload);
    const auto& p = *r.payload;
    ASSERT_EQ(p.attributes.size(), 4u);
    EXPECT_EQ(p.attributes[1].number(), 0x0A000002u);
    const auto list = entries<TunnelEntry>(p.attributes[2].bytes);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].network.get(), 0xCB007100u);
    EXPECT_EQ((*list)[0].life.get(), 60u);
    EXPECT_EQ(p.attributes[3].type, attr::More);
    EXPECT_EQ(p.attributes[3].value, attr::Tunnels);
}

TEST(ConfigPayload, RefusesAListThatIsNotWholeEntries) {
    EXPECT_FALSE(entries<TunnelEntry>(B(35)));
    EXPECT_FALSE(entries<FilterEntry>(B(17)));
    EXPECT_EQ(entries<FilterEntry>(B(32))->size(), 2u);
    EXPECT_TRUE(entries<FilterEntry>(B())->empty());
}

TEST(ConfigPayload, NumbersOfVariableAttributesFitFourBytes) {
    Attribute a;
    const B five = {1, 2, 3, 4, 5}, two = {0x01, 0x02};
    a.bytes = five;
    EXPECT_FALSE(a.number());
    a.bytes = two;
    EXPECT_EQ(a.number(), 0x0102u);
    a.bytes = {};
    EXPECT_FALSE(a.number());
}

TEST(XauthMethod, NamesTheConsolesEngines) {
    EXPECT_EQ(method_name(1), "generic");
    EXPECT_EQ(method_name(3), "skey");
    EXPECT_EQ(method_name(32771), "securid");
    EXPECT_EQ(method_name(32772), "brastel");
    EXPECT_EQ(method_name(7), "generic");
    EXPECT_EQ(method_name(32777), "generic");
}

TEST(UserAuthBody, PromptHasTheConsolesLayout) {
    const auto body = user_auth::encode({user_auth::Kind::Prompt, user_auth::kPasswordFlags, "generic",
                                         "Enter generic Password:", 0xC0000201});
    ASSERT_EQ(body.size(), 52u + 23u);
    EXPECT_EQ(body[0], 0);     // kind: an answer is expected
    EXPECT_EQ(body[4], 0x0B);  // password flags, little-endian
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&body[8])), "generic");
    EXPECT_EQ(body[40], 23);    // text length
    EXPECT_EQ(body[44], 0x01);  // gateway 192.0.2.1 in host order
    EXPECT_EQ(body[47], 0xC0);
    EXPECT_EQ(std::string(body.begin() + 52, body.end()), "Enter generic Password:");
}

TEST(UserAuthBody, AnswerTextIsBoundedByTheBody) {
    auto reply = user_auth::encode({user_auth::Kind::Prompt, 0, "", "secret", 0});
    EXPECT_EQ(user_auth::answer_text(reply), "secret");
    reply.pop_back();  // one byte short of what the length says
    EXPECT_FALSE(user_auth::answer_text(reply));
    EXPECT_FALSE(user_auth::answer_text(B(51)));
}

TEST(DownloadParams, WordsInHostOrderWithoutAThresholdAsAllOnes) {
    Settings s;
    s.dns = {0x0A000001, 0x0A000002};
    s.wins[0] = 0x0A000003;
    s.gateway = 0xC0000201;
    const auto body = encode(s);
    const B expected = {0x01, 0x00, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x0A, 0x03, 0x00, 0x00,
                        0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xC0};
    EXPECT_EQ(B(body.begin(), body.end()), expected);
}

}  // namespace
}  // namespace korvell::ikehostd::cfg
