// The tool against the driver's own devices and engine, in this process over real sockets in a
// directory of the test's own: no adapter is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "driver/common/host.h"
#include "driver/common/vpninit.h"
#include "driver/linux/devices.h"
#include "lib/libuser/drvdev.h"
#include "platform/named_event.h"
#include "tools/drvutil/driver_link.h"
#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {
namespace {

// Heap memory, no timers or threads; events and shared areas go to the device layer.
class DeviceHost final : public engine::Host {
  public:
    void* MemAlloc(std::size_t size) override { return size == 0 ? nullptr : std::malloc(size); }
    void MemFree(void* block, std::size_t) override { std::free(block); }
    bool ThreadCreate(engine::ThreadRoutine, void*) override { return false; }
    engine::NtStatus DeferCall(engine::DeferredFunction function, void* argument) override {
        function(argument);
        return engine::NtStatus::Success;
    }
    void TimerArm(engine::SysTimer&, std::chrono::milliseconds) override {}
    void TimerCancel(engine::SysTimer&) override {}
    std::uint64_t TimeMs() override { return 13'000'000'000'000; }
    std::uint32_t Random() override { return 4; }
    void ScheduleMemoryPurge() override {}
    engine::NtStatus EventCreate(engine::EventId event) override {
        return linuxdrv::DeviceEventCreate(event);
    }
    void EventSet(engine::EventId event) override { linuxdrv::DeviceEventSet(event); }
    void EventReset(engine::EventId event) override { linuxdrv::DeviceEventReset(event); }
    std::optional<std::uint32_t> AreaMap(engine::SharedArea area, std::span<std::uint8_t> bytes) override {
        return linuxdrv::DeviceAreaMap(area, bytes);
    }
    void AreaUnmap(engine::SharedArea area) override { linuxdrv::DeviceAreaUnmap(area); }
    int ForwardToMac(engine::VpnPacket*) override { return 1; }
    void ForwardToMacAddressed(engine::VpnPacket*, std::span<const std::uint8_t, 6>) override {}
    int ForwardToIp(engine::VpnPacket*) override { return 1; }
    void LoopbackEcho(engine::Interface*, std::uint32_t) override {}
    void PacketRelease(engine::VpnPacket&) override {}
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const engine::VpnPacket&) override {
        return std::nullopt;
    }
};

class VpnAgainstTheDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vpntoolXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        ::setenv("VURIROZOD", (root + "/").c_str(), 1);
        engine::SysSetHost(&host);
        engine::VpnEngineStart();
        linuxdrv::DeviceSettings settings;
        settings.directory = platform::run_directory();
        server.emplace(settings);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->make_ready());
        user::drv_reset_process_state();
        tool.out = &out;
        tool.err = &err;
        tool.open = open_driver_link;
    }
    void TearDown() override {
        user::drv_reset_process_state();
        server.reset();
        linuxdrv::DeviceEventsClose();
        engine::VpnEngineStop();
        engine::SysSetHost(nullptr);
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root);
    }
    int vpn(const std::vector<std::string>& arguments) {
        std::vector<std::string> line{std::string(kProgram)};
        for (const auto& argument : arguments)
            line.push_back(argument);
        out.str("");
        err.str("");
        return run_vpn(line, tool);
    }
    static constexpr std::string_view kProgram = "vpn";

    DeviceHost host;
    std::string root;
    std::optional<linuxdrv::DeviceServer> server;
    ToolHost tool;
    std::ostringstream out, err;
};

TEST_F(VpnAgainstTheDriver, StatsLeavesTheModeUnsetAndSetChangesAValue) {
    ASSERT_EQ(vpn({"stats", "Global"}), 0);
    EXPECT_NE(out.str().find("Global/FirewallType: 0 (0x0)"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Global/Log_All_Inbound_Packets: False"), std::string::npos) << out.str();
    ASSERT_EQ(vpn({"set", "Global/log_all_inbound_packets", "True"}), 0);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(vpn({"stats", "Global/Log_All_Inbound_Packets"}), 0);
    EXPECT_EQ(out.str(), "Global/Log_All_Inbound_Packets: True\n");
}

TEST_F(VpnAgainstTheDriver, AnyOtherCommandFirstSetsClientMode) {
    ASSERT_EQ(vpn({"disable"}), 0);
    ASSERT_EQ(vpn({"stats", "Global/FirewallType"}), 0);
    EXPECT_EQ(out.str(), "Global/FirewallType: 'M'\n");
}

}  // namespace
}  // namespace korvell::drvutil
