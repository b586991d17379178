#include "lib/libvpnapi/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvell::vpnapi {
namespace {

TEST(Protocol, ReloadFromStatictundToTunmgrdIsTheseBytes) {
    std::vector<std::uint8_t> area(64);
    const auto length = build_message(area, MessageType::Reload, 5, 3, 0, {});
    ASSERT_EQ(length, 21u);
    const std::vector<std::uint8_t> expected = {0x56, 0x15, 0,    0, 0, 0x08, 0, 0, 0, 0x05, 0,
                                                0,    0,    0x03, 0, 0, 0,    0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + 21), expected);
}

TEST(Protocol, ResponsesAreTheNextTypeAndNamesFollowTheTable) {
    EXPECT_EQ(response_type(MessageType::Reload), MessageType::ReloadResponse);
    EXPECT_EQ(type_value(response_type(MessageType::Resume)), 32u);
    EXPECT_EQ(type_name(30), "UserAuth");
    EXPECT_EQ(type_name(44), "RekeyTemplateResponse");
    EXPECT_EQ(type_name(99), "Unknown");
    EXPECT_EQ(daemon_name(9), "Korvell Client VPN");
    EXPECT_EQ(daemon_name(12), "Unknown daemon");
    EXPECT_EQ(vpncomm_tunnel_owner(0x05ABCDEF), 5u);
    EXPECT_FALSE(request_body_rule(MessageType::UserAuth)->waits);
    EXPECT_EQ(request_body_rule(MessageType::Startup)->size, 132u);
}

TEST(Protocol, HeaderParseRefusesAWrongMarkerOrLength) {
    std::vector<std::uint8_t> area(40);
    const std::uint8_t body[] = {7};
    ASSERT_EQ(build_message(area, MessageType::RekeyResponse, 5, 3, 0, body), 22u);
    const wire::Bytes message(area.data(), 22);
    ASSERT_TRUE(parse_header(message));
    EXPECT_FALSE(parse_header(message.first(21)));
    area[0] = 'W';
    EXPECT_FALSE(parse_header(message));
}

TEST(Protocol, UserAuthSizeComesFromItsTwoLengths) {
    std::vector<std::uint8_t> body(52 + 5 + 3);
    body[40] = 5;
    body[42] = 3;
    EXPECT_EQ(user_auth_body_size(body), 60u);
    EXPECT_FALSE(user_auth_body_size(wire::Bytes(body).first(41)));
}

}  // namespace
}  // namespace korvell::vpnapi
