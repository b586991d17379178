#include "lib/libuser/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "lib/libuser/config.h"
#include "test_install.h"

namespace korvell::user {
namespace {

TEST(Paths, NamedFilesLieInTheInstallDirectory) {
    const std::string& root = test::install_root();
    EXPECT_EQ(install_dir(), root);
    EXPECT_EQ(path_logfile(), root + "/logfile");
    EXPECT_EQ(path_config_cf(), root + "/config.cf");
    EXPECT_EQ(path_startgw_cmd(), root + "/startgw.cmd");
    EXPECT_EQ(bin_dir(), root);
    EXPECT_EQ(install_dir_or_default(), root);
    EXPECT_EQ(run_dir(), root + "/run");
    EXPECT_EQ(&path_logfile(), &path_logfile());  // built once
    EXPECT_EQ(path_join("/a", "b"), "/a/b");
}

TEST(Paths, TmpDirIsCreatedWhenMissing) {
    const std::string expected = test::install_root() + "/tmp";
    std::filesystem::remove_all(expected);
    EXPECT_EQ(tmp_dir(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    EXPECT_EQ(tmp_dir(), expected);
}

TEST(PathsDeathTest, TmpDirThatIsAFileEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string tmp = test::install_root() + "/tmp";
    std::filesystem::remove_all(tmp);
    test::write_file(tmp, "");
    EXPECT_EXIT(tmp_dir(), ::testing::ExitedWithCode(1), "");
    std::filesystem::remove(tmp);
}

TEST(Paths, LogPathsAreCutToTheBuffer) {
    const std::string& root = test::install_root();
    std::array<char, 20> small{};
    EXPECT_EQ(std::string(log_file_path(small)), root.substr(0, 10) + "/logfile");
    std::array<char, 512> big{};
    EXPECT_EQ(std::string(log_file_path(big)), root + "/logfile");
    EXPECT_EQ(std::string(old_logs_path(big)), root + "/OldLogs");
    std::array<char, 5> tiny{};
    EXPECT_EQ(std::string(log_dir_copy(tiny)), root.substr(0, 4));
}

TEST(Paths, ServicePortComesFromTheSettingAndIsCached) {
    test::write_file(path_config_cf(), "port.korvell-test-service=999\n");
    config_cache_flush();
    std::uint16_t cache = 0;
    EXPECT_EQ(get_service_port("korvell-test-service", 1234, cache), 999);
    EXPECT_EQ(cache, 999);
    test::write_file(path_config_cf(), "");
    config_cache_flush();
    EXPECT_EQ(get_service_port("korvell-test-service", 1234, cache), 999);
    EXPECT_EQ(get_service_port("korvell-test-service", 1234), 1234);
    std::uint16_t empty = 0;
    EXPECT_EQ(get_service_port("", 77, empty), 77);
}

}  // namespace
}  // namespace korvell::user
