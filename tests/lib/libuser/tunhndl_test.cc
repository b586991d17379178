#include "lib/libuser/tunhndl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace korvell::user {
namespace {

tunnel_handle make(std::uint32_t id, std::uint32_t number, std::array<std::uint8_t, 4> peer = {}) {
    tunnel_handle h{};
    h.tunnel_id = id;
    h.handle = number;
    for (std::size_t i = 0; i < 4; ++i)
        h.peer.bytes[i] = std::byte{peer[i]};
    return h;
}

TEST(TunnelHandle, TextFormNamesOwnerNumberAndPeer) {
    struct {
        tunnel_handle handle;
        const char* text;
    } const cases[] = {
        {make(make_tunnel_id(tunnel_owner::Static, 16), kHandleLongForm | 7, {192, 168, 1, 1}),
         "7.static.16@192.168.1.1"},
        {make(make_tunnel_id(tunnel_owner::Static, 16), 7), "7"},
        {make(make_tunnel_id(tunnel_owner::KeyExchange, 33), 0), "0.isakmp.32"},
        {make(0, 0), "0"},
        {make(0x03000004, kHandleLongForm | 1), "1.??????.4"},
        {make(make_tunnel_id(tunnel_owner::Mobile, 0xffffff), 0xffffffff, {255, 255, 255, 255}),
         "2147483647.mobile.16777214@255.255.255.255"},
    };
    for (const auto& c : cases) {
        std::array<char, kTunnelTextSize> buffer{};
        EXPECT_STREQ(tunhndl_to_text(buffer, c.handle), c.text);
    }
}

TEST(TunnelHandle, DisplayNameFollowsWhenThereIsRoomAndAName) {
    const tunnel_handle named = make(make_tunnel_id(tunnel_owner::Static, 2), kHandleLongForm | 3);
    const tunnel_handle unnamed = make(make_tunnel_id(tunnel_owner::Static, 2), 9);
    tunhndl_set_name_source([](const tunnel_handle& h, std::span<char> name) {
        if (static_cast<std::uint32_t>(h.handle) != 9)
            std::strncpy(name.data(), "office-gateway", name.size());
    });
    std::array<char, 64> big{};
    EXPECT_STREQ(tunhndl_name_text_of(big, named), "3.static.2 <office-gateway>");
    EXPECT_STREQ(tunhndl_name_text_of(big, unnamed), "9");
    std::array<char, 20> short_room{};  // 10 characters, 10 bytes free: no name
    EXPECT_STREQ(tunhndl_name_text_of(short_room, named), "3.static.2");
    std::array<char, 21> cut{};  // 11 bytes free: 7 for the name and its NUL
    EXPECT_STREQ(tunhndl_name_text_of(cut, named), "3.static.2 <office>");
    EXPECT_STREQ(tunhndl_name_text(big, &named), "3.static.2 <office-gateway>");
    EXPECT_STREQ(tunhndl_record_text(big, nullptr), "");
    EXPECT_STREQ(tunhndl_name_text(big, nullptr), "");
    tunhndl_set_name_source(nullptr);
}

}  // namespace
}  // namespace korvell::user
