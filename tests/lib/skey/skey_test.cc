#include "lib/skey/skey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/skey/md4.h"

namespace korvell::skey {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char pair[3];
    for (const auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 1320, appendix A.5.
TEST(Md4, GivesTheDigestsOfTheRfcTestSuite) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(md4(bytes(c.input))), c.digest) << '"' << c.input << '"';
        // The same data in uneven pieces, across block boundaries.
        Md4 pieces;
        for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 2 + 1)
            pieces.update(bytes(std::string_view(c.input).substr(at, step)));
        EXPECT_EQ(hex(pieces.finish()), c.digest) << '"' << c.input << "\" in pieces";
    }
}

// RFC 2289, appendix C.
struct OtpCase {
    Hash hash;
    const char* passphrase;
    const char* seed;
    std::uint32_t n;
    const char* hex;
    const char* words;
};
constexpr OtpCase kRfc2289[] = {
    {Hash::Md4, "This is a test.", "TeSt", 0, "d1854218ebbb0b51", "ROME MUG FRED SCAN LIVE LACE"},
    {Hash::Md4, "This is a test.", "TeSt", 1, "63473ef01cd0b444", "CARD SAD MINI RYE COL KIN"},
    {Hash::Md4, "This is a test.", "TeSt", 99, "c5e612776e6c237a", "NOTE OUT IBIS SINK NAVE MODE"},
    {Hash::Md4, "AbCdEfGhIjK", "alpha1", 0, "50076f47eb1ade4e", "AWAY SEN ROOK SALT LICE MAP"},
    {Hash::Md4, "AbCdEfGhIjK", "alpha1", 1, "65d20d1949b5f7ab", "CHEW GRIM WU HANG BUCK SAID"},
    {Hash::Md4, "AbCdEfGhIjK", "alpha1", 99, "d150c82cce6f62d1", "ROIL FREE COG HUNK WAIT COCA"},
    {Hash::Md4, "OTP's are good", "correct", 0, "849c79d4f6f55388", "FOOL STEM DONE TOOL BECK NILE"},
    {Hash::Md4, "OTP's are good", "correct", 1, "8c0992fb250847b1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {Hash::Md4, "OTP's are good", "correct", 99, "3f3bf4b4145fd74b", "TAG SLOW NOV MIN WOOL KENO"},
    {Hash::Md5, "This is a test.", "TeSt", 0, "9e876134d90499dd", "INCH SEA ANNE LONG AHEM TOUR"},
    {Hash::Md5, "This is a test.", "TeSt", 1, "7965e05436f5029f", "EASE OIL FUM CURE AWRY AVIS"},
    {Hash::Md5, "This is a test.", "TeSt", 99, "50fe1962c4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {Hash::Md5, "AbCdEfGhIjK", "alpha1", 0, "87066dd9644bf206", "FULL PEW DOWN ONCE MORT ARC"},
    {Hash::Md5, "AbCdEfGhIjK", "alpha1", 1, "7cd34c1040add14b", "FACT HOOF AT FIST SITE KENT"},
    {Hash::Md5, "AbCdEfGhIjK", "alpha1", 99, "5aa37a81f212146c", "BODE HOP JAKE STOW JUT RAP"},
    {Hash::Md5, "OTP's are good", "correct", 0, "f205753943de4cf9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {Hash::Md5, "OTP's are good", "correct", 1, "ddcdac956f234937", "SKIM CULT LOB SLAM POE HOWL"},
    {Hash::Md5, "OTP's are good", "correct", 99, "b203e28fa525be47", "LONG IVY JULY AJAR BOND LEE"},
};

TEST(OneTimePassword, MeetsThePublishedValuesInBothForms) {
    for (const auto& c : kRfc2289) {
        const Otp value = one_time_password(c.seed, c.passphrase, c.n, c.hash);
        EXPECT_EQ(hex_form(value), c.hex) << c.seed << ' ' << c.n;
        EXPECT_EQ(six_word_form(value), c.words) << c.seed << ' ' << c.n;
    }
}

TEST(OneTimePassword, FoldsTheSeedAndClearsBitSevenExceptUnderTheDefaultHash) {
    EXPECT_EQ(key_crunch("TEST", "This is a test.", Hash::Md4),
              key_crunch("test", "This is a test.", Hash::Md4));
    EXPECT_EQ(key_crunch("TEST", "This is a test.", Hash::Md5),
              key_crunch("test", "This is a test.", Hash::Md5));
    EXPECT_NE(key_crunch("TEST", "This is a test.", Hash::Default),
              key_crunch("test", "This is a test.", Hash::Default));
    EXPECT_EQ(key_crunch("test", "pass\xE9", Hash::Md4), key_crunch("test", "passi", Hash::Md4));
    EXPECT_EQ(one_time_password("test", "x", 0, Hash::Md4), key_crunch("test", "x", Hash::Md4));
}

TEST(ChallengeAnswer, GivesTheMd4WordsForASmallLetterSeedAndKeepsCapitals) {
    for (const auto& c : kRfc2289) {
        if (c.hash != Hash::Md4)
            continue;
        std::string seed = c.seed;
        for (char& ch : seed)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(challenge_answer(c.n, seed, c.passphrase), c.words) << seed << ' ' << c.n;
    }
    EXPECT_NE(challenge_answer(0, "TeSt", "This is a test."), "ROME MUG FRED SCAN LIVE LACE");
}

TEST(ChallengeAnswer, HashesALongJoinedTextWholeIntoSixWords) {
    const std::string seed(32, 's');
    const std::string passphrase(64, 'p');
    const std::string answer = challenge_answer(5, seed, passphrase);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), ' '), 5);
    EXPECT_NE(answer.back(), ' ');
    EXPECT_LE(answer.size(), 29U);
    EXPECT_NE(answer, challenge_answer(5, seed, passphrase.substr(1)));
}

TEST(Dictionary, RunsFromAToYoke) {
    EXPECT_EQ(dictionary_word(0), "A");
    EXPECT_EQ(dictionary_word(kDictionarySize - 1), "YOKE");
    EXPECT_EQ(dictionary_word(kDictionarySize), "");
}

}  // namespace
}  // namespace korvell::skey
