// The driver's named events made by the service: made in the driver's order and handed over
// once, nothing sent when all of them existed, and a driver that refuses them fails the step.
#include "daemons/corvexsvc/driver_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lib/libvpn/event_handles.h"

namespace korvell::corvexsvc {
namespace {

class RecordingReporter : public Reporter {
  public:
    RecordingReporter() {
        connected_ = true;
        set_trace(true);
    }
    std::size_t count(msg::Id event) const {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

  protected:
    void send_event(msg::Id event, std::span<const user::qovl_param>) override { events_.push_back(event); }

  private:
    std::vector<msg::Id> events_;
};

class DriverEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("corvexsvc-events-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        ::setenv("VURIROZOD", (root_.string() + "/").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path root_;
    RecordingReporter reporter;
    std::vector<std::vector<std::uint8_t>> sent;
    EventHandover driver = [this](wire::Bytes request) {
        sent.emplace_back(request.begin(), request.end());
        return true;
    };
};

TEST_F(DriverEvents, AreMadeInOrderAndHandedOverOnceWhileTheyAreHeld) {
    std::vector<platform::NamedEvent> held;
    ASSERT_TRUE(make_driver_events(reporter, held, driver));
    ASSERT_EQ(held.size(), vpn::kDriverEventCount);
    EXPECT_EQ(held.front().name(), "SyncTunmgrdEvent");
    EXPECT_EQ(held[0].kind(), platform::EventReset::Auto);
    EXPECT_EQ(held[1].kind(), platform::EventReset::Auto);
    EXPECT_EQ(held[2].kind(), platform::EventReset::Manual);
    EXPECT_EQ(held[5].name(), "VpnPacketQEvent0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(vpn::is_event_handles_record(sent[0]));
    // The record written out by hand: the magic, version 3, and the first handle.
    EXPECT_EQ(sent[0].size(), 160u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin(), sent[0].begin() + 12),
              (std::vector<std::uint8_t>{0x00, 0xEF, 0xCD, 0xAB, 3, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(reporter.count(msg::event::DriverEventsHandedOver), 1u);

    // A second start while every event is still held sends nothing.
    std::vector<platform::NamedEvent> again;
    ASSERT_TRUE(make_driver_events(reporter, again, driver));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(reporter.count(msg::event::DriverEventExisted), vpn::kDriverEventCount);
    EXPECT_EQ(reporter.count(msg::event::DriverEventsNotSent), 1u);

    // Once every holder is gone the events are new again, and handed over again.
    held.clear();
    again.clear();
    ASSERT_TRUE(make_driver_events(reporter, held, driver));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(DriverEvents, ADriverThatRefusesThemFailsTheStep) {
    std::vector<platform::NamedEvent> held;
    EXPECT_FALSE(make_driver_events(reporter, held, [](wire::Bytes) { return false; }));
    EXPECT_EQ(reporter.count(msg::event::DriverNotContacted), 1u);
}

}  // namespace
}  // namespace korvell::corvexsvc
