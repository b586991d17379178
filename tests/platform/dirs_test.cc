#include "platform/dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvell::platform {
namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlaceNewFile, TakesAnEmptyPlaceButNeverOneThatIsTaken) {
    std::string pattern = (std::filesystem::temp_directory_path() / "place.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder(pattern);
    const auto fresh = folder / "fresh";
    const auto target = folder / "target";
    std::ofstream(fresh) << "new";

    ASSERT_TRUE(place_new_file(fresh, target));
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(contents(target), "new");

    std::ofstream(fresh) << "newer";
    errno = 0;
    EXPECT_FALSE(place_new_file(fresh, target));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(contents(fresh), "newer");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvell::platform
