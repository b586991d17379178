// The driver log reader against the driver's own log device and engine, in this process over a
// real socket and the shared log buffer in a directory of the test's own: no adapter is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "daemons/logkeeperd/drvlog.h"
#include "driver/common/host.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnlog.h"
#include "driver/linux/devices.h"
#include "messages/catalogue.h"
#include "platform/named_event.h"

namespace korvell::logkeeper {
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

TEST(DriverLogDevice, RecordsQueuedByTheEngineArriveThroughTheSharedBufferInOrder) {
    std::string pattern = ::testing::TempDir() + "drvlogXXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    ::setenv("VURIROZOD", (root + "/").c_str(), 1);
    DeviceHost host;
    engine::SysSetHost(&host);
    engine::VpnEngineStart();
    std::optional<linuxdrv::DeviceServer> server;
    linuxdrv::DeviceSettings settings;
    settings.directory = platform::run_directory();
    server.emplace(settings);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->make_ready());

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
    {
        RecordFormatter records({}, sender, system_clock());
        DriverRecordFormatter formatter(records, default_rate_limits(), report, system_clock());
        DriverLog::Settings log_settings;
        log_settings.device = settings.directory + "/VpnLog";
        DriverLog log(formatter, report, log_settings);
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

    server.reset();
    linuxdrv::DeviceEventsClose();
    engine::VpnEngineStop();
    engine::SysSetHost(nullptr);
    ::unsetenv("VURIROZOD");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvell::logkeeper
