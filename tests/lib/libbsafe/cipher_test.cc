#include "lib/libbsafe/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvell::bsafe {
namespace {

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

using SetupCall = int (*)(std::span<const std::uint8_t>, Direction, std::unique_ptr<CipherObject>&);

// FIPS 81's CBC example, SP 800-38A F.2.1 and F.2.5, and the first block of SP 800-67's
// three-key example (CBC with a zero IV equals ECB on the first block).
TEST(CipherObject, MeetsTheStandardsVectorsBothWays) {
    const struct {
        const char* name;
        SetupCall setup;
        const char *key, *iv, *plain, *cipher;
    } cases[] = {
        {"DES", des_setup, "0123456789abcdef", "1234567890abcdef",
         "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        {"AES-128", aes_setup, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"AES-256", aes_setup, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
        {"3DES", triple_des_setup, "0123456789abcdef23456789abcdef01456789abcdef0123", "0000000000000000",
         "5468652071756663", "a826fd8ce53b855f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain), cipher = hex(c.cipher);
        std::unique_ptr<CipherObject> encrypt, decrypt;
        ASSERT_EQ(c.setup(key, Direction::Encrypt, encrypt), Ok);
        ASSERT_EQ(c.setup(key, Direction::Decrypt, decrypt), Ok);
        auto buffer = plain;
        ASSERT_EQ(encrypt->cbc(buffer.data(), buffer.data(), buffer.size(), iv), Ok);  // in place
        EXPECT_EQ(buffer, cipher);
        ASSERT_EQ(decrypt->cbc(buffer.data(), buffer.data(), buffer.size(), iv), Ok);
        EXPECT_EQ(buffer, plain);
        // Each run starts from the IV it is given, not from where the last one ended.
        ASSERT_EQ(encrypt->cbc(plain.data(), buffer.data(), plain.size(), iv), Ok);
        EXPECT_EQ(buffer, cipher);
    }
}

TEST(CipherObject, RefusesWrongKeysAndPartialBlocks) {
    std::unique_ptr<CipherObject> object;
    EXPECT_EQ(aes_setup(std::vector<std::uint8_t>(20), Direction::Encrypt, object), BadKey);
    EXPECT_EQ(des_setup(std::vector<std::uint8_t>(7), Direction::Encrypt, object), BadKey);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(aes_setup(std::vector<std::uint8_t>(24), Direction::Encrypt, object), Ok);
    std::vector<std::uint8_t> data(20), iv(16);
    EXPECT_EQ(object->cbc(data.data(), data.data(), data.size(), iv), BadLength);
}

TEST(OneShot, AgreesWithTheObjectsAndFailsOnBadLengths) {
    const auto key = hex("0123456789abcdef");
    const auto iv = hex("1234567890abcdef");
    auto data = hex("4e6f77206973207468652074696d6520666f7220616c6c20");
    ASSERT_EQ(
        bsafe_des_cbc(data.data(), data.data(), data.size(), std::span<const std::uint8_t, 8>(key.data(), 8),
                      std::span<const std::uint8_t, 8>(iv.data(), 8), Direction::Encrypt),
        0);
    EXPECT_EQ(data, hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));
    EXPECT_EQ(bsafe_des_cbc(data.data(), data.data(), 5, std::span<const std::uint8_t, 8>(key.data(), 8),
                            std::span<const std::uint8_t, 8>(iv.data(), 8), Direction::Decrypt),
              -1);
}

}  // namespace
}  // namespace korvell::bsafe
