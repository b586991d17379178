// The driver log reader against the driver's own log device and engine, in this process over a
// real socket and the shared log buffer in a directory of the test's own: no adapter is touched.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include "daemons/logkeeperd/drvlog.h"
#include "driver/common/vpnlog.h"
#include "driver/linux/engine_in_process.h"
#include "lib/libvpn/event_handles.h"
#include "messages/catalogue.h"
#include "platform/named_event.h"

namespace korvell::logkeeper {
namespace {

// What the reader's thread sends, with a wait for it.
struct Sent {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> events;  // id, integer values

    bool wait_for(std::size_t count) {
        std::unique_lock hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
};

// The driver's engine serving its log device in the run directory, ready for a reader, and the
// reader's formatters, which give the records to the test's sender and their faults to its report.
struct ServedDriver {
    ServedDriver(EventSender sender, DriverLogReport faults)
        : report(std::move(faults)),
          records({}, std::move(sender), system_clock()),
          formatter(records, default_rate_limits(), report, system_clock()) {}
    bool ready() {
        settings.directory = platform::run_directory();
        return engine.serve(settings) && engine.server->make_ready();
    }
    DriverLog::Settings log_settings() const {
        DriverLog::Settings log;
        log.device = settings.directory + "/VpnLog";
        return log;
    }
    linuxdrv::testing::EngineInProcess engine{"drvlog"};
    linuxdrv::DeviceSettings settings;
    DriverLogReport report;
    RecordFormatter records;
    DriverRecordFormatter formatter;
};

TEST(DriverLogDevice, RecordsQueuedByTheEngineArriveThroughTheSharedBufferInOrder) {
    Sent sent;
    const EventSender sender = [&](std::uint32_t msgid, user::ParamList params, const user::EventStamp*,
                                   std::uint32_t) {
        std::vector<std::uint32_t> values;
        for (const auto& param : params)
            values.push_back(static_cast<std::uint32_t>(param.value));
        {
            std::lock_guard hold(sent.lock);
            sent.events.emplace_back(msgid, values);
        }
        sent.arrived.notify_all();
    };
    std::vector<std::uint32_t> reports;
    std::mutex report_lock;
    const DriverLogReport report = [&](std::uint32_t msgid, user::ParamList) {
        std::lock_guard hold(report_lock);
        reports.push_back(msgid);
    };
    ServedDriver driver(sender, report);
    ASSERT_TRUE(driver.ready());
    {
        DriverLog log(driver.formatter, report, driver.log_settings());
        ASSERT_TRUE(log.start());

        engine::VpnLogEvent(msg::event::DriverReportedMtu, {engine::LogArg::D(1500)});
        engine::VpnLogEvent(msg::event::DriverProcessors, {engine::LogArg::D(4)});
        ASSERT_TRUE(sent.wait_for(2));
        log.stop();
    }
    EXPECT_EQ(sent.events[0].first, msg::event::DriverReportedMtu);
    EXPECT_EQ(sent.events[0].second, std::vector<std::uint32_t>{1500});
    EXPECT_EQ(sent.events[1].first, msg::event::DriverProcessors);
    EXPECT_EQ(sent.events[1].second, std::vector<std::uint32_t>{4});
    {
        std::lock_guard hold(report_lock);
        EXPECT_TRUE(reports.empty()) << reports.front();
    }
}

// An exit made on one of the log's own threads stops the log from that thread: the stop must
// return there rather than join the thread it runs on, and a later stop joins it.
TEST(DriverLogDevice, AStopOnTheLogsOwnThreadReturnsAndALaterStopJoinsIt) {
    DriverLog* log = nullptr;
    Sent stopped;  // one entry once the stop made inside the log returned
    const EventSender sender = [&](std::uint32_t msgid, user::ParamList, const user::EventStamp*,
                                   std::uint32_t) {
        log->stop();
        {
            std::lock_guard hold(stopped.lock);
            stopped.events.emplace_back(msgid, std::vector<std::uint32_t>{});
        }
        stopped.arrived.notify_all();
    };
    const DriverLogReport report = [](std::uint32_t, user::ParamList) {};
    ServedDriver driver(sender, report);
    ASSERT_TRUE(driver.ready());
    DriverLog running(driver.formatter, report, driver.log_settings());
    log = &running;
    ASSERT_TRUE(running.start());
    engine::VpnLogEvent(msg::event::DriverReportedMtu, {engine::LogArg::D(1500)});
    ASSERT_TRUE(stopped.wait_for(1));
    running.stop();
}

// The stop wakes the reader through the reader's own handle of the driver's event, also when
// the event can no longer be opened by its name: the stop does not wait out the poll interval.
TEST(DriverLogDevice, AStopEndsTheReadersWaitAlsoWhenTheEventsNameIsGone) {
    const DriverLogReport report = [](std::uint32_t, user::ParamList) {};
    ServedDriver driver([](std::uint32_t, user::ParamList, const user::EventStamp*, std::uint32_t) {},
                        report);
    ASSERT_TRUE(driver.ready());
    auto log_settings = driver.log_settings();
    log_settings.poll_interval = 60;
    DriverLog log(driver.formatter, report, log_settings);
    ASSERT_TRUE(log.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader found nothing and sleeps
    ASSERT_EQ(::unlink(platform::named_event_file(vpn::kLoggingEvent).c_str()), 0);
    ASSERT_FALSE(platform::NamedEvent::open(vpn::kLoggingEvent));
    const auto started = std::chrono::steady_clock::now();
    log.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvell::logkeeper
