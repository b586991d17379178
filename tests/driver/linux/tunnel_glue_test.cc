// The tunnel side of the driver on Linux: the crypto area shared with the opener of the Vpn
// device, the ring information that describes it, the crypto thread's life with the open, and
// the stale-packet sweep. Real device sockets in a directory of the test's own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver/common/crypto_handoff.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpnioctl.h"
#include "driver/linux/engine_in_process.h"
#include "driver/linux/tunnel_glue.h"
#include "lib/libvpn/crypto_ring.h"
#include "platform/device.h"

namespace korvell::linuxdrv {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class TunnelGlue : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TunnelGlueStart(20ms));
        ASSERT_TRUE(driver.serve(DeviceSettings{.directory = root, .adapter_link = false}));
        ASSERT_TRUE(driver.server->make_ready());
    }
    void TearDown() override {
        if (driver.server)
            driver.server->stop();
        driver.server.reset();
        TunnelGlueStop();
    }

    testing::EngineInProcess driver{"tunnelglue"};
    const std::string& root = driver.root;
};

TEST_F(TunnelGlue, TheVpnOpenerMapsTheDriversCryptoArea) {
    auto daemon = platform::Device::open(DevicePath(root, engine::DeviceKind::Vpn));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->shared_area());
    struct stat info {};
    ASSERT_EQ(::fstat(daemon->shared_area().get(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(vpn::kCryptoAreaSize));
    void* view = ::mmap(nullptr, vpn::kCryptoAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                        daemon->shared_area().get(), 0);
    ASSERT_NE(view, MAP_FAILED);
    // One area: what the opener writes the driver sees at the same offset.
    auto* bytes = static_cast<std::uint8_t*>(view);
    bytes[vpn::kCryptoAreaSize - 1] = 0x5A;
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(engine::VpnKcryptArea())[vpn::kCryptoAreaSize - 1], 0x5A);
    EXPECT_TRUE(engine::VpnKcryptThreadRunning());

    auto ioctl = platform::Device::open(DevicePath(root, engine::DeviceKind::VpnIoctl));
    ASSERT_TRUE(ioctl);
    std::array<std::uint8_t, sizeof(vpn::CryptoRingInfo)> answer{};
    std::size_t transferred = 0;
    ASSERT_EQ(ioctl->control(engine::VpnControlCode(engine::Ioctl::CryptoRingInfo), {}, answer, transferred),
              platform::kDeviceOk);
    const auto ring_info = wire::load<vpn::CryptoRingInfo>(answer, 0);
    EXPECT_EQ(ring_info->base, 0u);
    EXPECT_EQ(ring_info->size, vpn::kCryptoAreaSize);
    ::munmap(view, vpn::kCryptoAreaSize);

    // Closing the device ends the crypto thread, and the device opens again.
    daemon.reset();
    EXPECT_TRUE(eventually([] { return !engine::VpnKcryptDaemonOpen(); }));
    EXPECT_FALSE(engine::VpnKcryptThreadRunning());
    EXPECT_TRUE(platform::Device::open(DevicePath(root, engine::DeviceKind::Vpn)));
}

TEST_F(TunnelGlue, StaleSweepsRunOnTheirInterval) {
    const auto before = TunnelStaleSweeps();
    EXPECT_TRUE(eventually([before] { return TunnelStaleSweeps() >= before + 2; }));
    EXPECT_EQ(TunnelAreaMap(engine::SharedArea::CryptoRings), std::optional<std::uint32_t>(0));
    EXPECT_EQ(TunnelAreaMap(engine::SharedArea::CaptureQueue), std::nullopt);
}

}  // namespace
}  // namespace korvell::linuxdrv
