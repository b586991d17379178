#include "lib/libvpn/rc2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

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

// OpenSSL's RC2-CBC (legacy provider) is the independent reference for the chaining.
std::vector<std::uint8_t> reference_cbc(const std::vector<std::uint8_t>& key, unsigned bits,
                                        const std::vector<std::uint8_t>& iv,
                                        const std::vector<std::uint8_t>& in, bool encrypt) {
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(legacy, nullptr);
    EXPECT_NE(standard, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_rc2_cbc(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(bits), nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<std::uint8_t> out(in.size());
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(Rc2Cbc, ChainsAsOpenSslDoesAndLeavesAPartialBlockAlone) {
    const auto key = hex("88bca90e90");
    const auto iv = hex("0102030405060708");
    std::vector<std::uint8_t> plain(43);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7);
    Rc2Schedule schedule;
    rc2_set_key(schedule, key, 40);

    std::vector<std::uint8_t> data = plain;
    std::array<std::uint8_t, kRc2Block> chain{};
    std::copy(iv.begin(), iv.end(), chain.begin());
    rc2_cbc(data, data, schedule, chain, Rc2Direction::Encrypt);
    const std::vector<std::uint8_t> whole(plain.begin(), plain.begin() + 40);
    const auto expected = reference_cbc(key, 40, iv, whole, true);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + 40, plain.end(), data.begin() + 40));
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), expected.end() - 8));

    std::copy(iv.begin(), iv.end(), chain.begin());
    rc2_cbc(data, data, schedule, chain, Rc2Direction::Decrypt);
    EXPECT_EQ(data, plain);
}

}  // namespace
}  // namespace korvell::vpn
