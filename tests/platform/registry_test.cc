#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dirs.h"

namespace korvell::platform {
namespace {

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvell-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("VURIROZOD", (root_ + "/install/").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/home").c_str(), 1);
        std::filesystem::create_directories(root_ + "/install");
    }
    void TearDown() override {
        ::unsetenv("VURIROZOD");
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(root_);
    }
    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string root_;
};

TEST_F(RegistryTest, DirectoriesFollowTheInstallRootOrTheInstalledSplit) {
    EXPECT_EQ(install_root(), root_ + "/install");
    EXPECT_EQ(directory(Dir::Config), root_ + "/install");
    EXPECT_EQ(directory(Dir::Run), root_ + "/install/run");
    EXPECT_EQ(user_config_directory(), root_ + "/home/korvell-vpn");
    ::setenv("VURIROZOD", "", 1);
    EXPECT_EQ(install_root(), std::nullopt);
    EXPECT_EQ(directory(Dir::Machine), "/etc/korvell-vpn");
    EXPECT_EQ(directory(Dir::Config), "/var/lib/korvell-vpn");
    EXPECT_EQ(directory(Dir::Logs), "/var/log/korvell-vpn");
}

TEST_F(RegistryTest, ValuesAreWrittenReplacedAndDeletedInAnyCase) {
    const std::string key = "Software\\Korvell\\Client";
    EXPECT_EQ(registry_get_string(Hive::Machine, key, "Language"), std::nullopt);
    ASSERT_TRUE(registry_set_string(Hive::Machine, key, "Language", "en"));
    ASSERT_TRUE(registry_set_number(Hive::Machine, key, "Retries", 3));
    ASSERT_TRUE(registry_set_string(Hive::Machine, key + "\\", "language", "de"));
    EXPECT_EQ(registry_get_string(Hive::Machine, key, "LANGUAGE"), "de");
    EXPECT_EQ(registry_get_number(Hive::Machine, key, "Retries"), 3u);
    EXPECT_EQ(registry_get_number(Hive::Machine, key, "Language"), std::nullopt);
    EXPECT_EQ(contents(registry_file(Hive::Machine, "Language")),
              "Software\\Korvell\\Client\\language=de\nSoftware\\Korvell\\Client\\Retries=3\n");
    EXPECT_TRUE(registry_delete(Hive::Machine, key, "Language"));
    EXPECT_EQ(registry_get_string(Hive::Machine, key, "Language"), std::nullopt);
    EXPECT_EQ(registry_get_number(Hive::Machine, key, "Retries"), 3u);
    EXPECT_FALSE(registry_set_string(Hive::Machine, key, "Bad", "two\nlines"));
    EXPECT_FALSE(registry_set_string(Hive::Machine, key, "a=b", "x"));
}

TEST_F(RegistryTest, ConsoleValuesLieBesideConfigurationAndUserValuesInTheUsersDirectory) {
    ::setenv("VURIROZOD", "", 1);
    EXPECT_EQ(registry_file(Hive::Machine, "MTUAdj"), "/var/lib/korvell-vpn/registry.cf");
    EXPECT_EQ(registry_file(Hive::Machine, "minonconnect"), "/var/lib/korvell-vpn/registry.cf");
    EXPECT_EQ(registry_file(Hive::Machine, "Language"), "/etc/korvell-vpn/registry.cf");
    ::setenv("VURIROZOD", (root_ + "/install").c_str(), 1);
    ASSERT_TRUE(registry_set_number(Hive::User, "Software\\Korvell", "Width", 0x20));
    EXPECT_EQ(registry_get_number(Hive::User, "Software\\Korvell", "Width"), 32u);
    struct stat status {};
    ASSERT_EQ(::stat((root_ + "/home/korvell-vpn/registry.cf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_TRUE(registry_set_number(Hive::Machine, "Software\\Korvell", "MTUAdj", 1400));
    ASSERT_EQ(::stat((root_ + "/install/registry.cf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
}

TEST_F(RegistryTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    const std::string target = root_ + "/elsewhere";
    { std::ofstream(target) << "Software\\K\\V=secret\n"; }
    std::filesystem::create_symlink(target, root_ + "/install/registry.cf");
    EXPECT_EQ(registry_get_string(Hive::Machine, "Software\\K", "V"), std::nullopt);
}

// A FIFO in place of the file must not hold the reader until a writer comes (the driver's start
// reads this file); it reads as no file.
TEST_F(RegistryTest, AFifoInPlaceOfTheFileDoesNotHoldTheReader) {
    ASSERT_EQ(::mkfifo((root_ + "/install/registry.cf").c_str(), 0600), 0);
    EXPECT_EQ(registry_get_string(Hive::Machine, "Software\\K", "V"), std::nullopt);
}

}  // namespace
}  // namespace korvell::platform
