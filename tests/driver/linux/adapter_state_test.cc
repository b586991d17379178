// The record of changed adapters lies in a run directory that the group may write, and what it
// says is applied to the host's links: only the driver's own file is believed.
#include "driver/linux/adapter_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace korvell::linuxdrv {
namespace {

class AdapterState : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvell-adapters-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        file_ = folder_ + "/plmxvpn.adapters";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string folder_, file_;
};

TEST_F(AdapterState, WhatIsWrittenIsReadBack) {
    ASSERT_TRUE(WriteAdapterState(file_, {{3, "eth0", 1500, 0, 2}, {4, "eth1", 0, -1, -1}}));
    const auto read = ReadAdapterState(file_);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "eth0");
    EXPECT_EQ(read[0].original_mtu, 1500u);
    EXPECT_EQ(read[0].original_arp_announce, 2);
    EXPECT_EQ(read[1].index, 4);
}

// Each plant below names a real line, which a believed file would change.
TEST_F(AdapterState, AFileThatOthersCouldHaveWrittenIsNotBelieved) {
    const std::string line = "3 eth0 68 1 2\n";
    const std::string elsewhere = folder_ + "/elsewhere";
    { std::ofstream(elsewhere) << line; }
    ::chmod(elsewhere.c_str(), 0644);
    std::filesystem::create_symlink(elsewhere, file_);
    EXPECT_TRUE(ReadAdapterState(file_).empty()) << "a link was followed";
    std::filesystem::remove(file_);

    { std::ofstream(file_) << line; }
    ::chmod(file_.c_str(), 0664);
    EXPECT_TRUE(ReadAdapterState(file_).empty()) << "a group-writable file was believed";
    ::chmod(file_.c_str(), 0644);
    EXPECT_EQ(ReadAdapterState(file_).size(), 1u) << "the driver's own file was refused";
    std::filesystem::remove(file_);

    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    EXPECT_TRUE(ReadAdapterState(file_).empty()) << "a FIFO held the reader or was read";
}

}  // namespace
}  // namespace korvell::linuxdrv
