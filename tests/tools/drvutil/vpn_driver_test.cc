// The tool against the driver's own devices and engine, in this process.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "driver/linux/engine_in_process.h"
#include "lib/libuser/drvdev.h"
#include "platform/named_event.h"
#include "tools/drvutil/driver_link.h"
#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {
namespace {

class VpnAgainstTheDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        linuxdrv::DeviceSettings settings;
        settings.directory = platform::run_directory();
        ASSERT_TRUE(driver.serve(settings));
        ASSERT_TRUE(driver.server->make_ready());
        user::drv_reset_process_state();
        tool.out = &out;
        tool.err = &err;
        tool.open = open_driver_link;
    }
    void TearDown() override { user::drv_reset_process_state(); }
    int vpn(const std::vector<std::string>& arguments) {
        std::vector<std::string> line{std::string(kProgram)};
        for (const auto& argument : arguments)
            line.push_back(argument);
        out.str("");
        err.str("");
        return run_vpn(line, tool);
    }
    static constexpr std::string_view kProgram = "vpn";

    linuxdrv::testing::EngineInProcess driver{"vpntool"};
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
