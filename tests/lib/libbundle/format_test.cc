#include "lib/libbundle/format.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "bundle_fixture.h"
#include "lib/libbundle/errors.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/render.h"
#include "lib/skey/skey.h"

namespace korvell::bundle {
namespace {

using testing::bytes;
using testing::sample_text;

const std::vector<Entry> kFiles = {{"ca.pem", bytes("-----BEGIN CERTIFICATE-----\n")}, {"empty", {}}};

std::string crypt_hash(const std::string& password, const char* salt) {
    crypt_data data{};
    return crypt_r(password.c_str(), salt, &data);
}

struct RoundTrip {
    const char* what;
    char mode;
    char cipher;
    std::string password;
    std::string key_text;  // what the writer encrypts with
};

std::vector<RoundTrip> round_trips() {
    const std::string one_time =
        skey::hex_form(skey::one_time_password("Seed42", "one time phrase", 7, skey::Hash::Md4));
    return {
        {"plain, triple-DES", kModePlain, kCipherTripleDes, "secret12", "secret12"},
        {"plain, DES", kModePlain, kCipherDes, "secret12", "secret12"},
        {"plain, long password", kModePlain, kCipherTripleDes, "a much longer password",
         "a much longer password"},
        {"salted", kModeSalted, kCipherTripleDes, "letmein", crypt_hash("letmein", "xQ")},
        {"salted, small g", kModeSaltedSmall, kCipherDes, "letmein", crypt_hash("letmein", "a.")},
        {"one-time", kModeOneTime, kCipherTripleDes, "one time phrase", one_time},
        {"one-time, plain fallback", kModeOneTimeSmall, kCipherTripleDes, "one time phrase",
         "one time phrase"},
    };
}

Bundle made(const RoundTrip& c) {
    Bundle bundle = layout_bundle(sample_text(), kFiles, OneTimeKey{7, "SEED42"});
    EXPECT_EQ(encrypt(bundle, c.key_text, c.mode, c.cipher), 0) << c.what;
    return bundle;
}

TEST(BundleFile, OpensWhatTheWriterMadeInEveryKeyModeAndCipher) {
    const Bundle plain = layout_bundle(sample_text(), kFiles, OneTimeKey{7, "SEED42"});
    for (const auto& c : round_trips()) {
        const Bundle bundle = made(c);
        EXPECT_EQ((bundle.size() - kEncryptedFrom) % kCipherBlock, 0U);
        const auto path = (testing::scratch() / "made.rm7").string();
        ASSERT_EQ(write_bundle(path, bundle), 0);
        Bundle opened;
        ASSERT_EQ(open_bundle(path, c.password, opened), 0) << c.what;
        EXPECT_TRUE(std::equal(opened.begin() + kHeaderSize, opened.end(), plain.begin() + kHeaderSize))
            << c.what;
        EXPECT_EQ(open_bundle(path, c.password + "x", opened), 1) << c.what;
        EXPECT_TRUE(opened.empty());
    }
}

TEST(BundleFile, TellsPasswordsApartBeyondTheirEighthCharacter) {
    // Nine characters take the MD5 scrambler; crypt(3) alone would see only the first eight.
    Bundle bundle = layout_bundle(sample_text(), {});
    ASSERT_EQ(encrypt(bundle, "abcdefgh1", kModePlain, kCipherTripleDes), 0);
    Bundle copy = bundle;
    EXPECT_EQ(decrypt(copy, "abcdefgh2"), 1);
    EXPECT_EQ(decrypt(bundle, "abcdefgh1"), 0);
    EXPECT_EQ(rcrypt("abcdefgh", "Kv"), crypt_hash("abcdefgh", "Kv"));
    const std::string scrambled = rcrypt("abcdefgh1", "@k");
    ASSERT_EQ(scrambled.size(), 13U);
    EXPECT_EQ(
        scrambled.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 1),
        std::string::npos);
    EXPECT_EQ(rcrypt("abc", "\x01\x02"), "");
}

TEST(BundleFile, DerivesThreeOddParityKeys) {
    const Keys keys = derive_keys("Kvabcdefghijk");
    for (const auto& key : {keys.k1, keys.k2, keys.k3})
        for (const auto b : key)
            EXPECT_EQ(std::popcount(b) % 2, 1);
    EXPECT_NE(keys.k1, keys.k2);
    EXPECT_NE(keys.k2, keys.k3);
}

TEST(BundleFile, FailsOnAnyChangedByteFromTheDigestOnButNotInTheReservedHeader) {
    const RoundTrip c = round_trips()[0];
    const Bundle good = made(c);
    for (std::size_t at = 31; at < good.size(); ++at) {
        Bundle bundle = good;
        bundle[at] ^= 0x20;
        const int expected = at < offsetof(Header, file_count) ? 0 : at < kEncryptedFrom ? -1 : 1;
        if (expected >= 0) {
            EXPECT_EQ(decrypt(bundle, c.password), expected) << "byte " << at;
        }
    }
}

TEST(BundleFile, RefusesSizesAndSeedsThatDoNotFit) {
    const RoundTrip c = round_trips()[5];
    const Bundle good = made(c);
    Bundle shorter(good.begin(), good.end() - 1);
    EXPECT_EQ(decrypt(shorter, c.password), 1);
    Bundle header_only(good.begin(), good.begin() + kHeaderSize - kCipherBlock);
    EXPECT_EQ(decrypt(header_only, c.password), 1);
    Bundle unterminated = good;
    std::fill_n(unterminated.begin() + offsetof(Header, seed), kSeedSize, 'a');
    EXPECT_EQ(decrypt(unterminated, c.password), 1);
}

TEST(BundleFile, MapsTheReasonAFileCannotBeOpened) {
    Bundle opened;
    EXPECT_EQ(open_bundle((testing::scratch() / "missing.rm7").string(), "x", opened), 1);
    EXPECT_EQ(last_system_error(), ENOENT);
    EXPECT_EQ(open_bundle(testing::scratch().string(), "x", opened), 1);
    EXPECT_EQ(last_system_error(), EISDIR);
    EXPECT_EQ(write_bundle((testing::scratch() / "no" / "such.rm7").string(), opened), CantOpenFile);
    // A file too large for any bundle is refused before a buffer is made for it (sparse: no disk).
    const auto huge = testing::scratch() / "huge.rm7";
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, kMaxBundleSize + 1);
    EXPECT_EQ(open_bundle(huge.string(), "x", opened), 1);
    EXPECT_EQ(last_system_error(), ENOMEM);
    std::filesystem::remove(huge);

    const struct {
        int number;
        int code;
    } cases[] = {{EPERM, 16},     {ENOENT, 14}, {EBADF, 17},   {ENOMEM, 18}, {EACCES, 19},
                 {EEXIST, 15},    {EXDEV, 24},  {ENOTDIR, 21}, {EISDIR, 22}, {EINVAL, 20},
                 {ENOTEMPTY, 23}, {0, 11},      {EIO, 11},     {200, 11}};
    for (const auto& c : cases) {
        errno = c.number;
        EXPECT_EQ(map_system_error(), c.code) << c.number;
        EXPECT_EQ(last_system_error(), c.number);
    }
}

TEST(BundleErrors, NameEachCodeFromTheResourceStrings) {
    testing::scratch();
    ASSERT_NE(user::translate_load_resources(user::kLanguageEnUtf8, KORVELL_STAGE_DIR "/lang/en"), 0);
    EXPECT_STREQ(error_text(NoSuchFile), "System error: No such file or directory");
    EXPECT_STREQ(error_text(Success), "Success");
    EXPECT_STREQ(error_text(InternalError), "Internal Error");
    EXPECT_STREQ(error_text(8), "Unknown Error");
    EXPECT_STREQ(error_text(-1), "Unknown Error");
}

}  // namespace
}  // namespace korvell::bundle
