// The driver's named events made by the service: made in the driver's order and handed over,
// asked again while the driver is not ready, nothing sent when all of them existed, a driver
// that cannot be reached fails the step, and every later run of the driver gets them again.
#include "daemons/corvexsvc/driver_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libvpn/event_handles.h"

namespace korvell::corvexsvc {
namespace {

using namespace std::chrono_literals;

class RecordingReporter : public Reporter {
  public:
    RecordingReporter() {
        connected_ = true;
        set_trace(true);
    }
    std::size_t count(msg::Id event) const {
        std::lock_guard lock(lock_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

  protected:
    void send_event(msg::Id event, std::span<const user::qovl_param>) override {
        std::lock_guard lock(lock_);
        events_.push_back(event);
    }

  private:
    mutable std::mutex lock_;
    std::vector<msg::Id> events_;
};

// A driver's control device that answers SET_EVENT_HANDLES: "not ready" for the first
// `not_ready` requests, then taken. Its end closes every open, as a driver that stops does.
class FakeDriver {
  public:
    FakeDriver(const std::string& path, int not_ready) : not_ready_(not_ready) {
        listener_ = platform::DeviceListener::listen(path, 0600);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDriver() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
    }
    bool listening() const { return listener_.has_value(); }
    std::vector<std::vector<std::uint8_t>> taken() {
        std::lock_guard lock(lock_);
        return taken_;
    }
    int asked() const { return asked_; }

  private:
    void serve() {
        std::vector<platform::DeviceSession> sessions;
        while (listener_) {
            std::vector<pollfd> polled = {{wake_.get(), POLLIN, 0}, {listener_->fd(), POLLIN, 0}};
            for (const auto& session : sessions)
                polled.push_back({session.fd(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0 || polled[0].revents != 0)
                return;
            for (std::size_t i = sessions.size(); i-- > 0;) {
                if (polled[2 + i].revents == 0)
                    continue;
                if (!answer(sessions[i]))
                    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (polled[1].revents != 0) {
                auto session = listener_->accept();
                if (session && session->answer_open(platform::kDeviceOk))
                    sessions.push_back(std::move(*session));
            }
        }
    }
    // False once the opener has closed.
    bool answer(platform::DeviceSession& session) {
        const auto request = session.receive();
        if (!request)
            return false;
        ++asked_;
        if (request->code == vpn::kSetEventHandlesControl && not_ready_ > 0) {
            --not_ready_;
            return session.reply(vpn::kDriverNotReady);
        }
        {
            std::lock_guard lock(lock_);
            taken_.emplace_back(request->input.begin(), request->input.end());
        }
        return session.reply(platform::kDeviceOk);
    }

    std::optional<platform::DeviceListener> listener_;
    platform::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC)};
    int not_ready_;
    std::atomic<int> asked_{0};
    std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> taken_;
    std::thread thread_;
};

bool soon(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class DriverEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("corvexsvc-events-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        ::setenv("VURIROZOD", (root_.string() + "/").c_str(), 1);
        device_ = (root_ / "VpnIoctl").string();
    }
    void TearDown() override {
        ::unsetenv("VURIROZOD");
        std::filesystem::remove_all(root_);
    }
    DriverKeeperSetup setup() const {
        DriverKeeperSetup made;
        made.open = [path = device_] { return platform::Device::open(path); };
        made.retry = 10ms;
        return made;
    }

    std::filesystem::path root_;
    std::string device_;
    RecordingReporter reporter;
};

TEST_F(DriverEvents, AreMadeInOrderAndHandedOverOnceTheDriverIsReady) {
    FakeDriver driver(device_, 2);
    ASSERT_TRUE(driver.listening());
    DriverEventKeeper keeper(reporter, setup());
    ASSERT_TRUE(keeper.start());
    EXPECT_EQ(driver.asked(), 3) << "asked again while it was not ready";
    const auto taken = driver.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(vpn::is_event_handles_record(taken[0]));
    // The record written out by hand: the magic, version 3, and the first handle.
    EXPECT_EQ(taken[0].size(), 160u);
    EXPECT_EQ(std::vector<std::uint8_t>(taken[0].begin(), taken[0].begin() + 12),
              (std::vector<std::uint8_t>{0x00, 0xEF, 0xCD, 0xAB, 3, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(reporter.count(msg::event::DriverEventsHandedOver), 1u);
    // The events are made in the driver's order and held by the keeper.
    bool existed = false;
    const auto first =
        platform::NamedEvent::create("SyncTunmgrdEvent", platform::EventReset::Auto, false, &existed);
    EXPECT_TRUE(existed);
    const auto queue =
        platform::NamedEvent::create("VpnPacketQEvent0", platform::EventReset::Manual, false, &existed);
    EXPECT_TRUE(existed);
}

TEST_F(DriverEvents, ADriverThatCannotBeReachedFailsTheStep) {
    DriverEventKeeper keeper(reporter, setup());
    EXPECT_FALSE(keeper.start());
    EXPECT_EQ(reporter.count(msg::event::DriverNotContacted), 1u);
    // Nothing is held: a later start makes them afresh.
    DriverEventKeeper again(reporter, setup());
    FakeDriver driver(device_, 0);
    EXPECT_TRUE(again.start());
    EXPECT_EQ(reporter.count(msg::event::DriverEventExisted), 0u);
}

TEST_F(DriverEvents, EveryLaterRunOfTheDriverGetsThemAgain) {
    DriverEventKeeper keeper(reporter, setup());
    {
        FakeDriver first(device_, 0);
        ASSERT_TRUE(keeper.start());
        EXPECT_EQ(first.taken().size(), 1u);
    }
    // The driver stopped; its next run is not ready at first.
    FakeDriver second(device_, 1);
    ASSERT_TRUE(soon([&] { return second.taken().size() == 1; }));
    // Counted once the driver has answered, which comes after it took them.
    EXPECT_TRUE(soon([&] { return keeper.handed_over() == 2; }));
}

TEST_F(DriverEvents, WhenAllExistedNothingIsSentUntilTheDriverRunsAgain) {
    DriverEventKeeper holder(reporter, setup());
    DriverEventKeeper again(reporter, setup());
    {
        FakeDriver driver(device_, 0);
        ASSERT_TRUE(holder.start());
        ASSERT_EQ(driver.taken().size(), 1u);
        // A second start while every event is held sends nothing to the driver that runs.
        ASSERT_TRUE(again.start());
        EXPECT_EQ(reporter.count(msg::event::DriverEventExisted), vpn::kDriverEventCount);
        EXPECT_EQ(reporter.count(msg::event::DriverEventsNotSent), 1u);
        EXPECT_EQ(driver.taken().size(), 1u);
    }
    FakeDriver next(device_, 0);
    ASSERT_TRUE(soon([&] { return again.handed_over() == 1; }));
}

}  // namespace
}  // namespace korvell::corvexsvc
