#include "platform/device.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvell::platform {
namespace {

constexpr DeviceStatus kAccessDenied = 0xC000'0022;

class DeviceChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvell-device-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/VpnIoctl";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, path_;
};

// The driver side of one open that echoes each control request's input with the code in front.
void serve_echo(DeviceListener& listener, int area_fd = -1) {
    auto session = listener.accept();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->peer().uid, ::getuid());
    EXPECT_EQ(session->peer().pid, ::getpid());
    EXPECT_TRUE(session->peer().in_group(::getgid()));
    ASSERT_TRUE(session->answer_open(kDeviceOk, area_fd));
    while (const auto request = session->receive()) {
        std::vector<std::uint8_t> answer(4);
        std::memcpy(answer.data(), &request->code, 4);
        answer.insert(answer.end(), request->input.begin(), request->input.end());
        const DeviceStatus status = request->op == DeviceOp::Read ? 0xC000'00BB : kDeviceOk;
        session->reply(status, answer, request->output_length);
    }
}

TEST_F(DeviceChannel, CarriesRequestsAndBoundsEachAnswerByTheCallersRoom) {
    auto listener = DeviceListener::listen(path_, 0660);
    ASSERT_TRUE(listener);
    std::thread driver([&] { serve_echo(*listener); });

    auto device = Device::open(path_);
    ASSERT_TRUE(device);
    const std::uint8_t input[] = {1, 2, 3, 4, 5, 6};
    std::uint8_t output[64] = {};
    std::size_t transferred = 0;
    EXPECT_EQ(device->control(0xCD143058, input, output, transferred), kDeviceOk);
    ASSERT_EQ(transferred, 10U);
    EXPECT_EQ(output[0], 0x58);
    EXPECT_EQ(output[9], 6);

    std::uint8_t small[5] = {};
    EXPECT_EQ(device->control(0xCD143088, input, small, transferred), kDeviceOk);
    EXPECT_EQ(transferred, 5U);
    EXPECT_EQ(small[4], 1);

    EXPECT_EQ(device->read(output, transferred), 0xC00000BBU);
    EXPECT_EQ(device->write(input, transferred), kDeviceOk);
    EXPECT_EQ(transferred, sizeof input);

    std::vector<std::uint8_t> huge(kDeviceMaxMessage + 1);
    EXPECT_NE(device->control(1, huge, output, transferred), kDeviceOk);
    EXPECT_EQ(transferred, 0U);

    device.reset();  // the driver sees the close
    driver.join();
}

TEST_F(DeviceChannel, HandsTheOpenerASharedArea) {
    const int area = ::memfd_create("korvell-ring", MFD_CLOEXEC);
    ASSERT_GE(area, 0);
    ASSERT_EQ(::ftruncate(area, 4096), 0);
    auto* shared = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, area, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::strcpy(shared, "ring");

    auto listener = DeviceListener::listen(path_, 0600);
    ASSERT_TRUE(listener);
    std::thread driver([&] { serve_echo(*listener, area); });
    auto device = Device::open(path_);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->shared_area());
    auto* seen = static_cast<char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, device->shared_area().get(), 0));
    ASSERT_NE(seen, MAP_FAILED);
    EXPECT_STREQ(seen, "ring");
    seen[0] = 'R';
    EXPECT_EQ(shared[0], 'R');
    ::munmap(seen, 4096);
    ::munmap(shared, 4096);
    ::close(area);
    device.reset();
    driver.join();
}

TEST_F(DeviceChannel, ReportsARefusedOpenWithTheDriversStatus) {
    auto listener = DeviceListener::listen(path_, 0666);
    ASSERT_TRUE(listener);
    std::thread driver([&] {
        auto session = listener->accept();
        ASSERT_TRUE(session);
        session->answer_open(kAccessDenied);
    });
    DeviceStatus status = kDeviceOk;
    EXPECT_FALSE(Device::open(path_, &status));
    EXPECT_EQ(status, kAccessDenied);
    driver.join();

    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(Device::open(path_, &status));
    EXPECT_EQ(status, kDeviceGone);
}

TEST_F(DeviceChannel, ReplacesAStaleSocketButNoOtherFile) {
    // A socket whose driver was killed stays behind; the next start takes its name over.
    auto killed = DeviceListener::listen(path_, 0600);
    ASSERT_TRUE(killed);
    ASSERT_EQ(::link(path_.c_str(), (dir_ + "/left").c_str()), 0);
    killed.reset();
    ASSERT_EQ(::rename((dir_ + "/left").c_str(), path_.c_str()), 0);
    EXPECT_TRUE(DeviceListener::listen(path_, 0640));

    struct stat info {};
    const std::string plain = dir_ + "/VpnLog";
    std::ofstream(plain) << "not a socket";
    EXPECT_FALSE(DeviceListener::listen(plain, 0600));
    ASSERT_EQ(::stat(plain.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_FALSE(DeviceListener::listen(std::string(200, 'x'), 0600));
}

}  // namespace
}  // namespace korvell::platform
