#include "lib/libuser/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace korvell::user {
namespace {

std::string hex(const md5_digest& digest) {
    std::string text;
    char two[3];
    for (const auto byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, MatchesTheRfc1321TestSuite) {
    struct {
        const char* input;
        const char* digest;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(Md5().update(c.input).finish()), c.digest) << c.input;
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigestAndFinalClearsTheContext) {
    const std::string text =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    MD5_CTX context;
    MD5Init(&context);
    for (std::size_t at = 0; at < text.size(); at += 7)
        MD5Update(&context, text.data() + at, std::min<std::size_t>(7, text.size() - at));
    md5_digest digest{};
    MD5Final(digest.data(), &context);
    EXPECT_EQ(hex(digest), "57edf4a22be3c955ac49da2e2107b67a");
    const MD5_CTX zero{};
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

}  // namespace
}  // namespace korvell::user
