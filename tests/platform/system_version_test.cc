// The kernel's release read as major and minor numbers, and the running system's own.
#include "platform/system_version.h"

#include <gtest/gtest.h>

namespace korvell::platform {
namespace {

TEST(SystemVersion, TheReleaseGivesItsMajorAndMinorNumbers) {
    struct Case {
        const char* release;
        std::optional<std::pair<unsigned, unsigned>> version;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", std::pair{6u, 1u}},
        {"4.13", std::pair{4u, 13u}},
        {"5.15.0-91-generic", std::pair{5u, 15u}},
        {"6", std::nullopt},
        {"6.", std::nullopt},
        {"-6.1", std::nullopt},
        {"", std::nullopt},
        {"99999999999.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        const auto version = parse_system_release(c.release);
        ASSERT_EQ(version.has_value(), c.version.has_value());
        if (version) {
            EXPECT_EQ(version->major, c.version->first);
            EXPECT_EQ(version->minor, c.version->second);
        }
    }
    const auto running = system_version();
    ASSERT_TRUE(running.has_value());
    EXPECT_GE(running->major, 3u);
}

}  // namespace
}  // namespace korvell::platform
