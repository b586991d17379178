#include "lib/libvpn/group_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "lib/libvpn/report.h"

namespace korvell::vpn {
namespace {

namespace fs = std::filesystem;

TEST(GroupFile, ReadsARegularFileAndRefusesALinkOrAFifoOnceWithItsPath) {
    const fs::path directory = fs::temp_directory_path() / ("group-file-test-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path target = directory / "root-only", linked = directory / "linked", fifo = directory / "fifo";
    std::ofstream(target) << "kvrootonlyword x\nsecond line\n";
    fs::create_symlink(target, linked);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<std::uint32_t, std::string>> reports;
    set_report_sink([&](std::uint32_t id, std::span<const user::qovl_param> params) {
        reports.emplace_back(id, params.empty() ? "" : reinterpret_cast<const char*>(params[0].value));
    });

    std::istringstream regular = read_group_file(target.string());
    std::string line;
    ASSERT_TRUE(std::getline(regular, line));
    EXPECT_EQ(line, "kvrootonlyword x");
    EXPECT_TRUE(reports.empty());
    // A missing file fails as before and says nothing; no writer ever opens the FIFO.
    EXPECT_FALSE(read_group_file((directory / "missing").string()));
    EXPECT_TRUE(reports.empty());
    for (const fs::path& planted : {linked, fifo}) {
        reports.clear();
        std::istringstream refused = read_group_file(planted.string());
        EXPECT_FALSE(refused) << planted;
        EXPECT_TRUE(refused.str().empty()) << planted;
        EXPECT_EQ(reports, (std::vector<std::pair<std::uint32_t, std::string>>{
                               {msg::event::GroupFileRefused, planted.string()}}));
    }
    set_report_sink(nullptr);
    fs::remove_all(directory);
}

}  // namespace
}  // namespace korvell::vpn
