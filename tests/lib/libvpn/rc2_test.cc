#include "lib/libvpn/rc2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvell::vpn {
namespace {

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The test vectors of RFC 2268, section 5.
TEST(Rc2, MeetsTheRfcVectorsBothWays) {
    const struct {
        const char* key;
        unsigned bits;
        const char *plain, *cipher;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Rc2Schedule schedule;
        rc2_expand_key(schedule, hex(c.key), c.bits);
        const auto plain = hex(c.plain), cipher = hex(c.cipher);
        std::array<std::uint8_t, kRc2Block> out{};
        rc2_encrypt(schedule, out, std::span<const std::uint8_t, kRc2Block>(plain.data(), kRc2Block));
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), cipher);
        rc2_decrypt(schedule, out, std::span<const std::uint8_t, kRc2Block>(cipher.data(), kRc2Block));
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), plain);
    }
}

TEST(Rc2, TunnelKeysHaveFortyEffectiveBitsAndFiveBytes) {
    const auto key = hex("88bca90e90875a7f");
    Rc2Schedule clamped, forty, zero, from_bytes, five;
    rc2_set_key(clamped, key, 64);
    rc2_expand_key(forty, key, 40);
    rc2_set_key(zero, key, 0);
    EXPECT_EQ(clamped.bytes, forty.bytes);
    EXPECT_EQ(zero.bytes, forty.bytes);
    rc2_key_from_bytes(key, from_bytes);
    rc2_expand_key(five, hex("88bca90e90"), 40);
    EXPECT_EQ(from_bytes.bytes, five.bytes);
}

}  // namespace
}  // namespace korvell::vpn
