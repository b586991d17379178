#include "lib/libvpn/keyed_hash.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvell::vpn {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}
std::vector<std::uint8_t> repeat(std::uint8_t value, std::size_t n) {
    return std::vector<std::uint8_t>(n, value);
}
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i + 1);
    return out;
}
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
    std::string out;
    char two[3];
    for (auto b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

struct Vector {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string md5;
    std::string sha1;
};

// RFC 2202, test cases 1 to 7 (the SHA-1 cases use 20-byte keys where the MD5 ones use 16).
std::vector<Vector> rfc2202(bool sha1) {
    const std::size_t n = sha1 ? 20 : 16;
    const auto large = "Test Using Larger Than Block-Size Key - Hash Key First";
    const auto larger = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    return {
        {repeat(0x0b, n), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(0xaa, n), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting(25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeat(0x0c, n), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeat(0xaa, 80), bytes(large), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeat(0xaa, 80), bytes(larger), "6f630fad67cda0ee1fb1f562db3aa53e",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

TEST(KeyedHash, HmacMd5MeetsRfc2202FromTheKeyAndFromPrecomputedStates) {
    int n = 0;
    for (const auto& v : rfc2202(false)) {
        SCOPED_TRACE(++n);
        std::array<std::uint8_t, kMd5Size> direct{};
        std::array<std::uint8_t, kMd5Size> precomputed{};
        Md5State inner{}, outer{};
        hmac_md5(v.data, 0, v.key, inner, outer, direct);
        EXPECT_EQ(hex(direct), v.md5);
        hmac_md5_precompute(v.key, inner, outer);
        hmac_md5(v.data, kUsePrecomputed, {}, inner, outer, precomputed);
        EXPECT_EQ(hex(precomputed), v.md5);
    }
}

TEST(KeyedHash, HmacSha1MeetsRfc2202FromTheKeyAndFromPrecomputedStates) {
    int n = 0;
    for (const auto& v : rfc2202(true)) {
        SCOPED_TRACE(++n);
        std::array<std::uint8_t, kSha1Size> direct{};
        std::array<std::uint8_t, kSha1Size> precomputed{};
        Sha1State inner{}, outer{};
        hmac_sha1(v.data, 0, v.key, inner, outer, direct);
        EXPECT_EQ(hex(direct), v.sha1);
        hmac_sha1_precompute(v.key, inner, outer);
        hmac_sha1(v.data, kUsePrecomputed, {}, inner, outer, precomputed);
        EXPECT_EQ(hex(precomputed), v.sha1);
    }
}

// RFC 1828 built by hand: key, MD5's own padding of the key, data, key, through OpenSSL's MD5.
TEST(KeyedHash, EnvelopeKeyedMd5IsKeyPaddingDataKey) {
    for (std::size_t key_length : {0u, 16u, 55u, 56u, 64u, 70u}) {
        SCOPED_TRACE(key_length);
        const auto key = counting(key_length);
        const auto data = bytes("a datagram to authenticate");
        std::vector<std::uint8_t> envelope = key;
        envelope.push_back(0x80);
        while (envelope.size() % 64 != 56)
            envelope.push_back(0);
        const std::uint64_t bits = key_length * 8;
        for (int i = 0; i < 8; ++i)
            envelope.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        envelope.insert(envelope.end(), data.begin(), data.end());
        envelope.insert(envelope.end(), key.begin(), key.end());
        std::array<std::uint8_t, kMd5Size> expected{};
        unsigned size = 0;
        EVP_Digest(envelope.data(), envelope.size(), expected.data(), &size, EVP_md5(), nullptr);

        std::array<std::uint8_t, kMd5Size> direct{}, precomputed{};
        Md5State state{};
        keyed_md5(data, 0, key, state, direct);
        keyed_md5_precompute(key, state);
        keyed_md5(data, kUsePrecomputed, key, state, precomputed);  // the key closes the envelope
        EXPECT_EQ(direct, expected);
        EXPECT_EQ(precomputed, expected);
    }
}

TEST(KeyedHash, DesKeyFromBytesForcesOddParityByTheTopBit) {
    Schedule forced{}, expected{};
    EXPECT_EQ(des_key_from_bytes(std::vector<std::uint8_t>{0x00, 0x01, 0x03, 0xFE}, forced), 0);
    des_schedule(std::array<std::uint8_t, 8>{0x80, 0x01, 0x83, 0xFE, 0x80, 0x80, 0x80, 0x80}, expected);
    EXPECT_EQ(forced, expected);
}

TEST(KeyedHash, Md5EncodeWritesLittleEndianWords) {
    std::array<std::uint8_t, 8> out{};
    const std::uint32_t words[] = {0x04030201, 0xDDCCBBAA};
    vpn_md5_encode(out, words);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD}));
}

}  // namespace
}  // namespace korvell::vpn
