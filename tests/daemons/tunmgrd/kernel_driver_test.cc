// Kernel keys as the driver's own control rows take them, in this process: key, query and
// unkey of a tunnel the driver holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../driver/common/ippath_fixture.h"
#include "daemons/tunmgrd/tunmgrd.h"
#include "driver/common/crypto_handoff.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpntunnel.h"

namespace korvell::tunmgrd {
namespace {

namespace eng = korvell::engine;
constexpr std::uint32_t kTunnelId = 0x05000010;
constexpr std::uint16_t kBlock = 216;

class AreaHost : public eng::iptest::MemoryHost {
  public:
    std::optional<std::uint32_t> AreaMap(eng::SharedArea, std::span<std::uint8_t>) override { return 0; }
};

// The daemon's requests go straight into the driver's control dispatch.
struct Bridge : Driver {
    eng::DeviceOpen owner{eng::DeviceKind::VpnIoctl, eng::Caller::Owner, 0};
    std::vector<std::uint8_t> buffer;
    std::uint32_t control(std::uint32_t code, std::span<const std::uint8_t> input) override {
        std::size_t transferred = 0;
        return request(code, input, {}, transferred);
    }
    bool write(std::span<const std::uint8_t>) override { return true; }
    std::uint32_t request(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, std::size_t& transferred) override {
        buffer.assign(std::max(input.size(), output.size()), 0);
        std::copy(input.begin(), input.end(), buffer.begin());
        eng::ControlRequest r{code, buffer, static_cast<std::uint32_t>(input.size()),
                              static_cast<std::uint32_t>(output.size()), &owner};
        const auto answer = eng::VpnControlDispatch(r);
        transferred = std::min<std::size_t>(answer.transferred, output.size());
        std::copy_n(buffer.begin(), transferred, output.begin());
        return static_cast<std::uint32_t>(answer.status);
    }
};

class KernelKeyTest : public ::testing::Test {
  protected:
    AreaHost host;
    eng::Interface lan;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(sizeof(vpn::CryptoArea));
    void SetUp() override {
        eng::SysSetHost(&host);
        eng::VpnEngineStart();
        eng::IfTableReset();
        eng::VpnIpPathStart();
        eng::VpnTunnelsStart();
        eng::VpnDevicesStart();
        std::strcpy(lan.name.data(), "eth0");
        const eng::IfAddressPair address{eng::iptest::ip4(192, 0, 2, 1), 0xFFFFFF00};
        eng::IfSetAddresses(lan, std::span(&address, 1));
        eng::VpnKcryptSetArea(area);
        ASSERT_EQ(eng::SysCreateNamedEvents(), eng::NtStatus::Success);
        eng::VpnDeviceSetReady(true);
        eng::VpnSetEngineReady(true);
    }
    void TearDown() override {
        eng::VpnSetEngineReady(false);
        eng::VpnDevicesStop();
        eng::VpnTunnelsStop();
        eng::IfRelease(lan);
        eng::VpnIpPathStop();
        eng::IfTableReset();
        eng::VpnEngineStop();
        eng::SysSetHost(nullptr);
    }
};

TEST_F(KernelKeyTest, TheDriverTakesTheKeysAnswersTheCountsAndGivesThemBack) {
    Bridge bridge;
    Daemon daemon(Settings{});
    daemon.driver = &bridge;
    daemon.clock_s = [] { return 1000u; };
    Entry entry{std::make_unique<vpn::Tunnel>(), {}};
    auto& r = entry.tunnel->record;
    r.tunnel_id = kTunnelId;
    r.flags = flag::Owned;
    r.transform_option = vpn::kOptionSequenceNumbers;
    r.bytes_sent = 3000;
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = r.sa[d];
        sa.local_gateway = eng::iptest::ip4(192, 0, 2, d == 0 ? 2 : 1);
        sa.remote_gateway = eng::iptest::ip4(192, 0, 2, d == 0 ? 1 : 2);
        sa.network = d == 0 ? eng::iptest::ip4(192, 0, 2, 1) : eng::iptest::ip4(198, 51, 100, 0);
        sa.mask = d == 0 ? 0xFFFFFFFF : 0xFFFFFF00;
        sa.spi = 0x1001 + static_cast<std::uint32_t>(d);
        sa.tunnel_type = static_cast<std::uint16_t>(vpn::TunnelKind::Esp);
        sa.esp_type = static_cast<std::uint16_t>(vpn::EspType::TripleDesSha1);
        sa.key_block_size = kBlock;
        entry.tunnel->blocks[d].esp.assign(kBlock, static_cast<std::uint8_t>(0x11 * (d + 1)));
    }
    ASSERT_EQ(
        bridge.control(ioctl::TunnelAdd, std::span(reinterpret_cast<const std::uint8_t*>(&r), sizeof r)), 0u);

    ASSERT_EQ(daemon.kernel_key(entry), 0);
    EXPECT_EQ(r.flags & (flag::KernelKeyed | flag::KernelTried), flag::KernelKeyed);
    r.bytes_sent = 100;  // the kernel's count of 3000 is the larger
    ASSERT_EQ(daemon.kernel_query(entry), 0);
    EXPECT_EQ(r.bytes_sent, 3000u);
    EXPECT_EQ(r.flags & flag::Expired, 0u);
    r.bytes_sent = 5000;  // the daemon's is the larger now
    ASSERT_EQ(daemon.kernel_unkey(entry), 0);
    EXPECT_EQ(r.bytes_sent, 5000u);
    EXPECT_EQ(r.flags & flag::KernelKeyed, 0u);
    // Keyed once more after the unkey: the driver holds no old blocks.
    r.flags = r.flags & ~flag::KernelTried;
    EXPECT_EQ(daemon.kernel_key(entry), 0);
    EXPECT_NE(r.flags & flag::KernelKeyed, 0u);
}

}  // namespace
}  // namespace korvell::tunmgrd
