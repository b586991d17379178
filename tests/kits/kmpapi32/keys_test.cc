// RFC 2409 key derivation and the phase-1 ciphers, against values computed independently
// (Python's hmac and hashlib; the openssl command for the ciphers).
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <string>

#include "kits/kmpapi32/crypto.h"
#include "kits/kmpapi32/keys.h"

namespace korvell::kmp {
namespace {

std::string hex(View data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : data) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

Bytes counting(std::size_t count, unsigned start, unsigned step = 1) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(start + i * step);
    return out;
}

Bytes of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const Bytes kNi = counting(20, 0);
const Bytes kNr = counting(20, 100);
const Bytes kShared = counting(128, 0, 7);
const Bytes kCookieI = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kCookieR = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

TEST(KeyDerivation, PresharedKeyGivesSkeyidAndItsThreeKeysAndTheExpandedTripleDesKey) {
    SecretBytes skeyid = skeyid_preshared(HashAlgorithm::Sha1, of("correct horse battery staple"), kNi, kNr);
    EXPECT_EQ(hex(skeyid), "4a9dd542fbcaf203710076f49eeb748a2f814d57");
    const Phase1Keys keys = derive_phase1(HashAlgorithm::Sha1, CipherAlgorithm::TripleDes, std::move(skeyid),
                                          kShared, kCookieI, kCookieR);
    EXPECT_EQ(hex(keys.skeyid_d), "0f43488bb4628d946fbaa5625a18430e2f0dd4e9");
    EXPECT_EQ(hex(keys.skeyid_a), "bf57991003cace9df5290ed46b4d726bb4df11dd");
    EXPECT_EQ(hex(keys.skeyid_e), "37b379f846bdfce39d207f7b2ebe4427423b96d2");
    // SKEYID_e is 20 bytes, 3DES needs 24: K1 = prf(SKEYID_e, 0), K2 = prf(SKEYID_e, K1) (appendix B).
    EXPECT_EQ(hex(keys.cipher_key), "f637380ace5dd04611b39f1c7864e7820167c990c266f0bf");
}

TEST(KeyDerivation, Md5PresharedKeyAndDesCutsSkeyidE) {
    EXPECT_EQ(hex(skeyid_preshared(HashAlgorithm::Md5, of("k"), kNi, kNr)),
              "2c05af7f89a535086b84e71a33cf39b3");
    const Phase1Keys keys =
        derive_phase1(HashAlgorithm::Md5, CipherAlgorithm::Des,
                      skeyid_preshared(HashAlgorithm::Md5, of("k"), kNi, kNr), kShared, kCookieI, kCookieR);
    ASSERT_EQ(keys.cipher_key.size(), 8u);
    EXPECT_TRUE(std::equal(keys.cipher_key.begin(), keys.cipher_key.end(), keys.skeyid_e.begin()));
}

TEST(KeyDerivation, KeymatIsExpandedWithAndWithoutPerfectForwardSecrecy) {
    const Bytes skeyid_d = {0x0f, 0x43, 0x48, 0x8b, 0xb4, 0x62, 0x8d, 0x94, 0x6f, 0xba,
                            0xa5, 0x62, 0x5a, 0x18, 0x43, 0x0e, 0x2f, 0x0d, 0xd4, 0xe9};
    const Bytes spi = {0xc0, 0xff, 0xee, 0x01};
    // 24 bytes of 3DES and 20 of HMAC-SHA1: three prf blocks.
    EXPECT_EQ(hex(keymat(HashAlgorithm::Sha1, skeyid_d, {}, 3, spi, kNi, kNr, 44)),
              "bafada1cf5654148e72da79d1c83e26a1f210aa3069fd210ead74ada47ae2c0fb61b201d144b9bf04726ff77");
    EXPECT_EQ(hex(keymat(HashAlgorithm::Sha1, skeyid_d, counting(128, 0, 3), 3, spi, kNi, kNr, 44)),
              "6815230325775a7c753e37929810ffe5c7aa1a0cff9d23b1f98cb6afc49442608c0b1686c8202c24719fa53f");
}

TEST(PhaseOneCiphers, CbcMatchesTheOpensslCommandAndChainsTheIv) {
    const Bytes plain = of("0123456789abcdef");
    const Bytes start = counting(8, 0);
    const Bytes key3 = {0xf6, 0x37, 0x38, 0x0a, 0xce, 0x5d, 0xd0, 0x46, 0x11, 0xb3, 0x9f, 0x1c,
                        0x78, 0x64, 0xe7, 0x82, 0x01, 0x67, 0xc9, 0x90, 0xc2, 0x66, 0xf0, 0xbf};
    struct Case {
        CipherAlgorithm cipher;
        std::string expected;
    };
    for (const Case& c : {Case{CipherAlgorithm::TripleDes, "d374ac9fe28dd8f3959b47b7ec8238cf"},
                          Case{CipherAlgorithm::Des, "105958fcaf240e0956b70103be526e5d"}}) {
        Bytes iv = start;
        const auto cipher_text = cbc_encrypt(c.cipher, View(key3).first(key_size(c.cipher)), iv, plain);
        ASSERT_TRUE(cipher_text);
        EXPECT_EQ(hex(*cipher_text), c.expected);
        EXPECT_EQ(hex(iv), c.expected.substr(16));
        Bytes back_iv = start;
        EXPECT_EQ(cbc_decrypt(c.cipher, View(key3).first(key_size(c.cipher)), back_iv, *cipher_text), plain);
    }
    Bytes iv = start;
    EXPECT_FALSE(cbc_encrypt(CipherAlgorithm::Des, View(key3).first(8), iv, of("short")));
}

TEST(DiffieHellman, DegenerateAndMisSizedValuesAreRefused) {
    DiffieHellman own(DhGroup::Modp1024);
    ASSERT_TRUE(own.ok());
    SecretBytes secret;
    Bytes value(own.prime_size(), 0);
    EXPECT_EQ(own.shared_secret(value, secret), result::DegenerateKeyExchange);  // 0
    value.back() = 1;
    EXPECT_EQ(own.shared_secret(value, secret), result::DegenerateKeyExchange);  // 1
    Bytes all_ones(own.prime_size(), 0xFF);
    EXPECT_EQ(own.shared_secret(all_ones, secret), result::DegenerateKeyExchange);  // above p
    EXPECT_EQ(own.shared_secret(View(own.public_value()).first(64), secret), result::DegenerateKeyExchange);
    DiffieHellman peer(DhGroup::Modp1024);
    SecretBytes ours, theirs;
    ASSERT_EQ(own.shared_secret(peer.public_value(), ours), result::Ok);
    ASSERT_EQ(peer.shared_secret(own.public_value(), theirs), result::Ok);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.size(), 128u);
}

}  // namespace
}  // namespace korvell::kmp

namespace korvell::kmp {
namespace {

TEST(Signatures, AreOverTheBareHashAndFailForAnotherKeyOrHash) {
    const Pkey signer(EVP_RSA_gen(2048));
    const Pkey other(EVP_RSA_gen(2048));
    ASSERT_TRUE(signer && other);
    const Bytes digest = hash(HashAlgorithm::Sha1, Bytes{'i', 'k', 'e'});
    const auto signature = rsa_sign(signer.get(), digest);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(rsa_verify(signer.get(), digest, *signature));
    EXPECT_FALSE(rsa_verify(other.get(), digest, *signature));
    Bytes changed = digest;
    changed[0] ^= 1;
    EXPECT_FALSE(rsa_verify(signer.get(), changed, *signature));
    Bytes forged = *signature;
    forged.back() ^= 1;
    EXPECT_FALSE(rsa_verify(signer.get(), digest, forged));
}

}  // namespace
}  // namespace korvell::kmp
