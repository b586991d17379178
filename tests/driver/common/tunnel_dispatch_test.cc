// The tunnel and crypto rows as a caller reaches them through the control dispatch, with the
// key blocks behind the 56-byte key request, and \\.\Vpn's open, read and write.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver/common/crypto_handoff.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpndevice.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpntunnel.h"
#include "tunnel_fixture.h"

namespace korvell::engine::iptest {
namespace {

class AreaHost : public MemoryHost {
  public:
    std::optional<std::uint32_t> AreaMap(SharedArea, std::span<std::uint8_t>) override { return 0; }
};

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The 56-byte key request; the block addresses only need to be set.
std::vector<std::uint8_t> key_request(std::uint32_t block_length) {
    std::vector<std::uint8_t> bytes(sizeof(TunnelKeyRequest));
    put32(bytes, 0, kTunnelId);
    put32(bytes, 4, block_length);
    put32(bytes, 44, 1);
    put32(bytes, 48, 1);
    return bytes;
}

class TunnelDispatchTest : public ::testing::Test {
  protected:
    AreaHost host;
    Interface lan;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(sizeof(vpn::CryptoArea));
    std::vector<std::uint8_t> buffer;
    DeviceOpen owner{DeviceKind::VpnIoctl, Caller::Owner, 0};

    void SetUp() override {
        SysSetHost(&host);
        VpnEngineStart();
        IfTableReset();
        VpnIpPathStart();
        VpnTunnelsStart();
        VpnDevicesStart();
        std::strcpy(lan.name.data(), "eth0");
        const IfAddressPair address{kClient, 0xFFFFFF00};
        IfSetAddresses(lan, std::span(&address, 1));
        VpnKcryptSetArea(area);
        ASSERT_EQ(SysCreateNamedEvents(), NtStatus::Success);
        VpnDeviceSetReady(true);
        VpnSetEngineReady(true);
    }
    void TearDown() override {
        VpnSetEngineReady(false);
        VpnDevicesStop();
        VpnTunnelsStop();
        IfRelease(lan);
        VpnIpPathStop();
        IfTableReset();
        VpnEngineStop();
        SysSetHost(nullptr);
    }

    ControlAnswer call(Ioctl function, const std::vector<std::uint8_t>& input, std::uint32_t output_length) {
        buffer.assign(std::max<std::size_t>(input.size(), output_length), 0);
        std::copy(input.begin(), input.end(), buffer.begin());
        ControlRequest request{VpnControlCode(function), buffer, static_cast<std::uint32_t>(input.size()),
                               output_length, &owner};
        return VpnControlDispatch(request);
    }
};

TEST_F(TunnelDispatchTest, KeyBlocksTravelBehindTheRequestAndComeBackOnUnkey) {
    ASSERT_EQ(call(Ioctl::TunnelAdd, record(), 0).status, NtStatus::Success);

    auto key = key_request(kKeyBlock);
    key.insert(key.end(), kKeyBlock, 0x11);
    key.insert(key.end(), kKeyBlock, 0x22);
    // Cut, overlong, and blocks longer than any record has: each refused, the tunnel unkeyed.
    const std::vector<std::uint8_t> cut(key.begin(), key.end() - 1);
    auto overlong = key;
    overlong.push_back(0);
    auto oversize = key_request(0x10000);
    oversize.resize(sizeof(TunnelKeyRequest) + 2 * 0x10000);
    const std::array<const std::vector<std::uint8_t>*, 3> refused = {&cut, &overlong, &oversize};
    for (const auto* bad : refused)
        EXPECT_EQ(call(Ioctl::TunnelKey, *bad, 56).status, NtStatus::Unsuccessful);
    // A length whose doubled sum would wrap 32 bits is refused too.
    auto wrapping = key_request(0x80000000u);
    EXPECT_EQ(call(Ioctl::TunnelKey, wrapping, 56).status, NtStatus::Unsuccessful);

    const auto keyed = call(Ioctl::TunnelKey, key, 56);
    ASSERT_EQ(keyed.status, NtStatus::Success);
    EXPECT_EQ(keyed.transferred, 56u);

    const auto query = call(Ioctl::TunnelQuery, key_request(0), 56);
    ASSERT_EQ(query.status, NtStatus::Success);
    const auto answer = wire::load<TunnelKeyRequest>(buffer, 0);
    EXPECT_NE(answer->flags & tunnel_flag::kKernelKeyed, 0u);
    EXPECT_EQ(answer->key_block_length, kKeyBlock);

    // The answer must have room for both blocks.
    EXPECT_EQ(call(Ioctl::TunnelUnkey, key_request(kKeyBlock), 56 + kKeyBlock).status,
              NtStatus::Unsuccessful);
    const std::uint32_t full = 56 + 2 * kKeyBlock;
    const auto unkeyed = call(Ioctl::TunnelUnkey, key_request(kKeyBlock), full);
    ASSERT_EQ(unkeyed.status, NtStatus::Success);
    EXPECT_EQ(unkeyed.transferred, full);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 56, buffer.begin() + 56 + kKeyBlock),
              std::vector<std::uint8_t>(kKeyBlock, 0x11));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 56 + kKeyBlock, buffer.begin() + full),
              std::vector<std::uint8_t>(kKeyBlock, 0x22));
}

TEST_F(TunnelDispatchTest, TunnelRowsAddDumpDeleteAndFlushAndTheRingRowsAnswer) {
    ASSERT_EQ(call(Ioctl::TunnelAdd, record(), 0).status, NtStatus::Success);
    const auto dump = call(Ioctl::TunnelDump, {}, 4 + sizeof(TunnelDumpEntry) * 4);
    EXPECT_EQ(dump.status, NtStatus::Success);
    EXPECT_GT(dump.transferred, 4u);

    std::vector<std::uint8_t> id(4);
    put32(id, 0, kTunnelId);
    EXPECT_EQ(call(Ioctl::TunnelDelete, id, 0).status, NtStatus::Success);
    EXPECT_NE(call(Ioctl::TunnelDelete, id, 0).status, NtStatus::Success);
    ASSERT_EQ(call(Ioctl::TunnelAdd, record(), 0).status, NtStatus::Success);
    EXPECT_EQ(call(Ioctl::TunnelFlush, {}, 0).status, NtStatus::Success);
    EXPECT_EQ(call(Ioctl::TunnelDump, {}, 64).transferred, 0u);

    const auto rings = call(Ioctl::CryptoRingInfo, {}, 16);
    EXPECT_EQ(rings.status, NtStatus::Success);
    EXPECT_EQ(rings.transferred, 16u);
    EXPECT_EQ(call(Ioctl::KcryptGetParams, std::vector<std::uint8_t>(kKcryptParamsSize), 0).status,
              NtStatus::Success);
}

TEST_F(TunnelDispatchTest, TheVpnDeviceIsTheTunnelDaemonsOneExclusiveOpen) {
    DeviceOpen daemon{DeviceKind::Vpn, Caller::Owner, 0};
    DeviceOpen second{DeviceKind::Vpn, Caller::Owner, 0};
    ASSERT_EQ(VpnDeviceOpen(daemon), NtStatus::Success);
    EXPECT_TRUE(VpnKcryptDaemonOpen());
    EXPECT_EQ(VpnDeviceOpen(second), kSharingViolation);

    // Nothing queued: the read answers no packet; a write shorter than a header is refused.
    std::vector<std::uint8_t> room(4096);
    const auto read = VpnDeviceRead(daemon, room);
    EXPECT_EQ(read.transferred, 0u);
    std::vector<std::uint8_t> runt(kWriteMinimum - 1);
    EXPECT_NE(VpnDeviceWrite(daemon, runt).status, NtStatus::Success);

    VpnDeviceClose(daemon);
    EXPECT_FALSE(VpnKcryptDaemonOpen());
    EXPECT_FALSE(VpnKcryptThreadRunning());
    EXPECT_EQ(VpnDeviceOpen(second), NtStatus::Success);
    VpnDeviceClose(second);
}

TEST_F(TunnelDispatchTest, TheVpnDeviceStaysShutWithoutItsArea) {
    VpnKcryptSetArea({});
    DeviceOpen daemon{DeviceKind::Vpn, Caller::Owner, 0};
    EXPECT_NE(VpnDeviceOpen(daemon), NtStatus::Success);
    // A failed open leaves the device free for the next.
    VpnKcryptSetArea(area);
    EXPECT_EQ(VpnDeviceOpen(daemon), NtStatus::Success);
    VpnDeviceClose(daemon);
}

}  // namespace
}  // namespace korvell::engine::iptest
