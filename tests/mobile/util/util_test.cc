#include "mobile/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvell::util {
namespace {

std::uint32_t address_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

TEST(StringCopy, CutsToTheSizeAndAlwaysEndsWithNul) {
    char out[8];
    RmStrCopy(out, "abcdefg", 5);
    EXPECT_STREQ(out, "abcd");
    RmStrCopy(out, "abcdefg", 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(RmStrLen("abcdef", 3), 3u);
    EXPECT_EQ(RmStrLen(nullptr, 3), 0u);
    char* copy = RmStrNDup("abcdef", 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abcd");
    delete[] copy;
    EXPECT_EQ(RmStrNDup(nullptr, 4), nullptr);
}

TEST(Tokens, WalkALineAndReportTheirDelimiters) {
    char line[] = "  enable tcp 80";
    const char* set = " \t\r\n";
    char delimiter = 'x';
    char* token = RmStrToken(line, set, &delimiter);
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(token, "enable");
    EXPECT_EQ(delimiter, ' ');
    token = RmStrTokenNext(token, set, &delimiter);
    EXPECT_STREQ(token, "tcp");
    token = RmStrTokenNext(token, set, &delimiter);
    EXPECT_STREQ(token, "80");
    EXPECT_EQ(delimiter, '\0');

    char blanks[] = " \t \r\n";
    delimiter = 'x';
    EXPECT_EQ(RmStrToken(blanks, set, &delimiter), nullptr);
    EXPECT_EQ(delimiter, 'x');

    char quoted[] = "\"C:\\x\"\"";
    RmStripQuotes(quoted);
    EXPECT_STREQ(quoted, "C:\\x");
}

class Lines : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }
    void feed(const std::string& text) {
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(Lines, LongLinesAreCutAndTheLastLineNeedsNoLineFeed) {
    feed(std::string(300, 'a') + "\nsecond\r\nlast");
    char buffer[257];
    ASSERT_EQ(RmReadLine(fds_[0], buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(256, 'a'));
    ASSERT_EQ(RmReadLine(fds_[0], buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "second\r");
    ASSERT_EQ(RmReadLine(fds_[0], buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(RmReadLine(fds_[0], buffer, sizeof buffer), -1);
}

TEST(Addresses, StrictDottedDecimalOnly) {
    std::uint32_t address = 1;
    EXPECT_TRUE(RmTextToAddr("192.168.001.010", &address));
    EXPECT_EQ(address, address_of(192, 168, 1, 10));
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "256.1.1.1", "1234.1.1.1", "1..2.3",
                            "+1.2.3.4", "", "a.b.c.d"}) {
        address = 1;
        EXPECT_FALSE(RmTextToAddr(bad, &address)) << bad;
        EXPECT_EQ(address, 0u) << bad;
    }
    EXPECT_FALSE(RmTextToAddr(nullptr, &address));

    char text[kAddressTextSize];
    EXPECT_EQ(RmAddrToText(address_of(10, 0, 0, 1), text), 8u);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(RmAddrToText(address_of(255, 255, 255, 255)), "255.255.255.255");
    EXPECT_EQ(RmAddrToText(address_of(10, 0, 0, 1), nullptr), 0u);
}

TEST(Selections, TextsFollowTheBitsAndOnlyTheLowByteCounts) {
    struct Row {
        std::uint32_t selection;
        const char *hash, *cipher, *group, *compr;
    };
    const Row rows[] = {
        {2, "MD5", "DES", "GROUP1", "LZS"},
        {3, "MD5^<NONE>", "DES^<NONE>", "GROUP1^<NONE>", "LZS^<NONE>"},
        {6, "SHA1^MD5", "3DES^DES", "GROUP2^GROUP1", "DEFLATE^LZS"},
        {7, "SHA1^MD5^<NONE>", "3DES^DES^<NONE>", "GROUP2^GROUP1^<NONE>", "DEFLATE^LZS^<NONE>"},
        {16, "<NONE>", "AES192", "<NONE>", "<NONE>"},
        {32 + 0x100, "<NONE>", "AES256", "<NONE>", "<NONE>"},
        {9, "<NONE>", "<NONE>", "<NONE>", "<NONE>"},
        {1, "<NONE>", "<NONE>", "<NONE>", "<NONE>"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(RmHashText(row.selection), row.hash) << row.selection;
        EXPECT_STREQ(RmCipherText(row.selection), row.cipher) << row.selection;
        EXPECT_STREQ(RmGroupText(row.selection), row.group) << row.selection;
        EXPECT_STREQ(RmComprText(row.selection), row.compr) << row.selection;
    }
    EXPECT_STREQ(RmModeText(0), "TUNNEL");
    EXPECT_STREQ(RmModeText(3), "TRANSPORT");
}

TEST(InstallDir, IsTheEnvironmentsValueWithASeparatorAppended) {
    char buffer[kInstallDirSize];
    ::setenv("VURIROZOD", "/opt/\"korvell\"/", 1);
    RmResetInstallDir();
    ASSERT_EQ(RmGetInstallDir(buffer), 0);
    EXPECT_STREQ(buffer, "/opt/korvell//");
    // Cached: a later change of the environment is not seen.
    ::setenv("VURIROZOD", "/elsewhere", 1);
    ASSERT_EQ(RmGetInstallDir(buffer), 0);
    EXPECT_STREQ(buffer, "/opt/korvell//");
    ::unsetenv("VURIROZOD");
    RmResetInstallDir();
}

}  // namespace
}  // namespace korvell::util
