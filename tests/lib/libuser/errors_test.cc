#include "lib/libuser/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace korvell::user {
namespace {

TEST(ErrorMapping, MapsSystemCodesByTableRangesAndTheErrnoMark) {
    struct Case {
        std::uint32_t code;
        int expected;
    };
    const Case cases[] = {
        {2, ENOENT},
        {6, EBADF},
        {25, EACCES},
        {190, ENOEXEC},
        {9999, EINVAL},
        {112, ENOSPC},
        {kErrnoCodeBit | EPIPE, EPIPE},
        {183, EEXIST},
        {1816, ENOMEM},
    };
    for (const auto& c : cases) {
        errno = 0;
        map_nt_error(c.code);
        EXPECT_EQ(errno, c.expected) << c.code;
    }
    errno = EIO;
    map_nt_error(0);
    EXPECT_EQ(errno, EIO);
}

TEST(ErrorMapping, TakesTheCLibraryTextUnlessItHasNone) {
    EXPECT_EQ(strerror_wsa(ENOENT), std::strerror(ENOENT));
    // The C library knows no socket error numbers: those come from the resource strings.
    EXPECT_NE(strerror_wsa(10061).rfind("Unknown error", 0), 0u);
    EXPECT_STREQ(strerror_wsa(10061).c_str(), wsastrerror(10061));
}

}  // namespace
}  // namespace korvell::user
