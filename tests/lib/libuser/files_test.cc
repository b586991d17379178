#include "lib/libuser/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/diskfull.h"
#include "platform/named_event.h"
#include "services_fixture.h"

namespace korvell::user {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = services_test::install_directory() /
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path file(const std::string& name, std::time_t modified) {
        const auto path = directory_ / name;
        std::ofstream(path) << "x";
        const utimbuf times{modified, modified};
        ::utime(path.c_str(), &times);
        return path;
    }

    fs::path directory_;
};

TEST_F(Files, OpensByTheModeLettersAndRefusesAnUnknownMode) {
    const auto path = file("data", services_test::now());
    int fd = -1;
    EXPECT_EQ(open_shareall(path, "x", &fd), nullptr);
    EXPECT_EQ(open_shareall(path, "", &fd), nullptr);

    // The mode ends at the repeated "b": still a binary read.
    std::FILE* read = open_shareall(path, "rbb", &fd);
    ASSERT_NE(read, nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(std::fgetc(read), 'x');
    EXPECT_EQ(std::fputc('y', read), EOF);
    std::fclose(read);

    std::FILE* both = open_shareall(path, "a+", nullptr);
    ASSERT_NE(both, nullptr);
    EXPECT_NE(std::fputc('y', both), EOF);
    std::fclose(both);
    EXPECT_EQ(fs::file_size(path), 2u);

    EXPECT_EQ(open_shareall(directory_ / "absent", "r", &fd), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, ListsCountsAndMakesDirectories) {
    file("a", 1);
    file("b", 1);
    EXPECT_EQ(count_dir_entries(directory_), 2);
    EXPECT_EQ(count_dir_entries(directory_ / "absent"), -1);

    auto stream = opendir(directory_.string());
    std::vector<std::string> names;
    while (const char* name = readdir(*stream))
        names.emplace_back(name);
    EXPECT_EQ(closedir(std::move(stream)), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));

    auto missing = opendir((directory_ / "absent").string());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(readdir(*missing), nullptr);

    EXPECT_EQ(make_directory(directory_ / "new"), 0);
    EXPECT_EQ(make_directory(directory_ / "new"), -1);
}

TEST_F(Files, DeletesOnlyTheOldestMatchingFileThatLiesInThePast) {
    const std::time_t now = services_test::now();
    file("LOGFILE.3", now - 300);
    file("logfile.1", now - 100);
    file("other.9", now - 900);
    file("logfile.future", now + 100);
    EXPECT_EQ(delete_oldest_file(directory_, "logfile."), 1);
    EXPECT_FALSE(fs::exists(directory_ / "LOGFILE.3"));
    EXPECT_EQ(delete_oldest_file(directory_, "logfile."), 1);
    EXPECT_FALSE(fs::exists(directory_ / "logfile.1"));
    // What is left carries a time in the future, or another prefix.
    EXPECT_EQ(delete_oldest_file(directory_, "logfile."), 0);
    EXPECT_TRUE(fs::exists(directory_ / "logfile.future"));
    EXPECT_TRUE(fs::exists(directory_ / "other.9"));
}

}  // namespace
}  // namespace korvell::user

namespace korvell::user {
namespace {

TEST(DiskFull, StopsTheSecondDaemonListWhenItRunsAndNoOldLogIsLeft) {
    std::vector<std::chrono::milliseconds> pauses;
    disk_full_actions().pause = [&](std::chrono::milliseconds span) { pauses.push_back(span); };
    auto state = platform::NamedEvent::create(kStateEventName, platform::EventReset::Manual, true);
    auto toggle = platform::NamedEvent::create(kToggleEventName, platform::EventReset::Manual, false);
    ASSERT_TRUE(state && toggle);
    EXPECT_EQ(disk_space_exhausted(), 1);
    EXPECT_TRUE(toggle->is_set());
    EXPECT_EQ(pauses.size(), 2u);

    // With the list not running nothing is switched.
    toggle->reset();
    state->reset();
    EXPECT_EQ(disk_space_exhausted(), 1);
    EXPECT_FALSE(toggle->is_set());
    disk_full_actions().pause = nullptr;
}

}  // namespace
}  // namespace korvell::user

namespace korvell::user {
namespace {

TEST(DiskFull, AnEmptyCommandSettingKeepsTheDefaultAction) {
    const auto config = services_test::install_directory() / "config.cf";
    const auto set_command = [&](const std::string& line) {
        std::ofstream(config) << line << "\n";
        ::chmod(config.c_str(), 0644);
        config_cache_flush();
    };
    set_command("log.disk_space_exhausted_command=");
    EXPECT_EQ(disk_space_exhausted_command(), "stopgw");
    set_command("log.disk_space_exhausted_command=" + std::string(300, 'c'));
    EXPECT_EQ(disk_space_exhausted_command(), std::string(255, 'c'));
    std::filesystem::remove(config);
    config_cache_flush();
}

}  // namespace
}  // namespace korvell::user
