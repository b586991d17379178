// The log service's side of the packet driver's log device: the reader that cuts each read
// into records and checks their lengths, the formatter's front half that counts lost records
// and applies the per-class rate limits, and the tick that gives the formatter its turns.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemons/logkeeperd/clock.h"
#include "daemons/logkeeperd/format.h"
#include "daemons/logkeeperd/settings.h"
#include "lib/libvpn/event_handles.h"
#include "platform/wire.h"

namespace korvell::logkeeper {

// An event of the reader or the formatter itself.
using DriverLogReport = std::function<void(std::uint32_t msgid, user::ParamList params)>;

inline constexpr std::size_t kRateClasses = 7;
inline constexpr std::size_t kRateUnits = 3;  // second, minute, hour
using RateLimits = std::array<std::array<std::int32_t, kRateUnits>, kRateClasses>;
// The defaults: classes 1 and 2 200, 2000, 20000; the others 0 (no limit).
RateLimits default_rate_limits();
// logkeeperd.level<class>.per_<unit>, each defaulting to the table's value.
RateLimits read_rate_limits(const std::function<int(std::string_view key, int fallback)>& number);

class RateLimiter {
  public:
    RateLimiter(RateLimits limits, DriverLogReport report);
    // True when a record of this message id passes at `now` (seconds).
    bool pass(std::uint32_t msgid, std::int64_t now);

  private:
    struct Unit {
        std::int64_t window_end = 0;
        std::uint32_t count = 0;
    };
    struct Class {
        std::array<Unit, kRateUnits> units{};
        std::uint32_t dropped = 0;
    };
    RateLimits limits_;
    std::array<Class, kRateClasses> classes_{};
    DriverLogReport report_;
};

// Walks the records of one read; a record that runs past the read is reported (4631069) and
// ends the walk. Answers the records handed on.
std::size_t split_records(wire::Bytes read, const std::function<void(wire::Bytes)>& each,
                          const DriverLogReport& report);

// The 12-byte answer of a read while the log buffer is mapped: where the records lie in it.
struct LogBlockDescriptor {
    wire::le32 marker;
    wire::le32 offset;
    wire::le32 bytes;
};
static_assert(sizeof(LogBlockDescriptor) == 12);
inline constexpr std::uint32_t kLogBlockMarker = 0xDEADBEEF;
// The block that a descriptor names, when its marker is right and it lies inside the area.
std::optional<wire::Bytes> descriptor_block(wire::Bytes answer, wire::Bytes area);

// format_driver_record and its state, under the formatter lock.
class DriverRecordFormatter {
  public:
    DriverRecordFormatter(RecordFormatter& records, RateLimits limits, DriverLogReport report, Clock clock);
    // With a record: checks its sequence number and rate limit and passes it on; 0. Without:
    // the due work only; the seconds until more is due.
    int format(std::optional<wire::Bytes> record);
    // Windows 2000 and XP drop type 48 here; its number still counts.
    bool drop_type_48 = false;

  private:
    std::mutex lock_;
    RecordFormatter& records_;
    RateLimiter limiter_;
    DriverLogReport report_;
    Clock clock_;
    std::optional<std::uint32_t> last_sequence_;
    std::int64_t next_flush_ = 0;
};

// The reader and tick threads of the running service.
class DriverLog {
  public:
    struct Settings {
        int poll_interval = 10;  // logkeeperd.poll_interval
        std::string device;      // socket of \\.\VpnLog
        std::string event_name{vpn::kLoggingEvent};
    };
    DriverLog(DriverRecordFormatter& formatter, DriverLogReport report, Settings settings);
    ~DriverLog();

    // driver_log_open: starts the tick thread, then opens the device and starts the reader.
    // False (errno set) when the device cannot be opened; the tick runs on.
    bool start();
    void stop();

  private:
    struct Device;
    void read_loop();
    void tick_loop();

    DriverRecordFormatter& formatter_;
    DriverLogReport report_;
    Settings settings_;
    std::unique_ptr<Device> device_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    std::thread reader_, ticker_;
};

}  // namespace korvell::logkeeper

namespace korvell::logkeeper {

// Everything the service runs for driver records, read from its configuration and sending its
// events to the log port like any other client.
struct DriverLogStack {
    std::unique_ptr<RecordFormatter> records;
    std::unique_ptr<DriverRecordFormatter> formatter;
    std::unique_ptr<DriverLog> log;
};
// Reads the driver-record keys and opens the driver log (the tick runs either way). A device
// that cannot be opened leaves `log` running without a reader and answers false.
bool open_driver_log(DriverLogStack& stack, const ConfigReader& config, std::string device_path);

}  // namespace korvell::logkeeper
