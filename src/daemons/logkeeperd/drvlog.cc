#include "daemons/logkeeperd/drvlog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/libfilterexpr/filterexpr.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/errors.h"
#include "lib/libuser/event.h"
#include "lib/libuser/qovl_msg.h"
#include "lib/libuser/resolver.h"
#include "messages/catalogue.h"
#include "platform/device.h"
#include "platform/named_event.h"
#include "platform/shared_area.h"

namespace korvell::logkeeper {
namespace {

namespace e = msg::event;
namespace p = msg::param;

constexpr std::array<std::int64_t, kRateUnits> kWindowSeconds = {1, 60, 3600};
constexpr std::array<std::string_view, kRateUnits> kUnitKeys = {"second", "minute", "hour"};
constexpr std::array<std::uint32_t, kRateUnits> kUnitNames = {msg::res::UnitSecond, msg::res::UnitMinute,
                                                              msg::res::UnitHour};
constexpr std::array<std::int32_t, kRateUnits> kLimitedClass = {200, 2000, 20000};

// Reports of the limiter by the class of the limited record: limit reached, records dropped.
struct ClassReports {
    std::uint32_t reached;
    std::uint32_t dropped;
};
constexpr std::array<ClassReports, kRateClasses> kClassReports = {{
    {e::RateLimitInfo, e::RateDroppedInfo},
    {e::RateLimitNote, e::RateDroppedNote},
    {e::RateLimitWarning, e::RateDroppedWarning},
    {e::RateLimitError, e::RateDroppedError},
    {e::RateLimitAlert, e::RateDroppedAlert},
    {e::RateLimitCritical, e::RateDroppedCritical},
    {e::RateLimitEmergency, e::RateDroppedEmergency},
}};

// Records that are never limited: connections and the intrusion-detection state.
constexpr std::uint32_t kIdsNotResponding = 84, kNoResponseIds = 85;

constexpr std::int64_t kFlushInterval = 600;
constexpr std::int64_t kFlushAge = 1200;

constexpr std::size_t kReadBuffer = 16384;
constexpr std::size_t kAfterDescriptorRead = 16;
constexpr int kSpinningReads = 999;
constexpr int kMinPoll = 1, kDefaultPoll = 10;
constexpr int kMaxTick = 30, kDefaultTick = 10;
constexpr std::uint32_t kNotTable = 48;  // PACKET_NOT_OUT_TO_TUNNEL

std::int64_t seconds(const Clock& clock) {
    return whole_seconds(clock());
}

}  // namespace

RateLimits default_rate_limits() {
    RateLimits limits{};
    limits[0] = kLimitedClass;
    limits[1] = kLimitedClass;
    return limits;
}

RateLimits read_rate_limits(const std::function<int(std::string_view key, int fallback)>& number) {
    auto limits = default_rate_limits();
    for (std::size_t level = 0; level < kRateClasses; ++level)
        for (std::size_t unit = 0; unit < kRateUnits; ++unit) {
            const auto key =
                "logkeeperd.level" + std::to_string(level + 1) + ".per_" + std::string(kUnitKeys[unit]);
            limits[level][unit] = number(key, limits[level][unit]);
        }
    return limits;
}

RateLimiter::RateLimiter(RateLimits limits, DriverLogReport report)
    : limits_(limits), report_(std::move(report)) {}

bool RateLimiter::pass(std::uint32_t msgid, std::int64_t now) {
    const auto level = user::severity_class(msgid);
    if (level < 1 || level > kRateClasses)
        return true;
    const auto& limit = limits_[level - 1];
    if (limit[0] <= 0)
        return true;
    auto& state = classes_[level - 1];
    const auto& reports = kClassReports[level - 1];
    bool renewed = false;
    for (std::size_t unit = 0; unit < kRateUnits; ++unit) {
        auto& window = state.units[unit];
        const auto allowed = static_cast<std::uint32_t>(std::max(limit[unit], 0));
        // The window covers whole seconds: it has ended once its last second is over.
        if (window.window_end <= now) {
            if (window.count > allowed) {
                const user::qovl_param count[] = {
                    user::arg::integer(p::Count, static_cast<std::int32_t>(state.dropped))};
                report_(reports.dropped, count);
            }
            renewed = true;
            window.window_end = now + kWindowSeconds[unit];
            window.count = 0;
        }
        ++window.count;
        if (window.count > allowed) {
            ++state.dropped;
            return false;
        }
        if (window.count == allowed) {
            const user::qovl_param reached[] = {
                user::arg::integer(p::Count, static_cast<std::int32_t>(window.count)),
                user::arg::resource(p::Period, kUnitNames[unit]),
            };
            report_(reports.reached, reached);
        }
    }
    if (renewed)
        state.dropped = 0;
    return true;
}

std::size_t split_records(wire::Bytes read, const std::function<void(wire::Bytes)>& each,
                          const DriverLogReport& report) {
    std::size_t passed = 0;
    wire::ByteReader in(read);
    while (!in.empty()) {
        const auto rest = in.rest();
        const auto type = wire::load<wire::le32>(rest, 0);
        const auto payload = wire::load<wire::le32>(rest, 4);
        const auto mark = wire::load<wire::le32>(rest, 8);
        const auto sequence = wire::load<wire::le32>(rest, 12);
        const std::uint64_t head =
            type && *type == kShortInfoRecordType ? kShortInfoRecordHeader : kDriverRecordHeader;
        const std::uint64_t length = head + (payload ? payload->get() : 0);
        if (!type || !payload || !mark || !sequence || length > rest.size()) {
            const auto word = [&](const std::optional<wire::le32>& value) {
                return user::arg::hex(p::Word, value ? value->get() : 0);
            };
            const user::qovl_param params[] = {
                word(type),
                word(payload),
                word(mark),
                word(sequence),
                user::arg::integer(p::Length, static_cast<std::int32_t>(length)),
                user::arg::integer(p::Remaining, static_cast<std::int32_t>(rest.size())),
            };
            report(e::DriverRecordMalformed, params);
            break;
        }
        each(*in.take(static_cast<std::size_t>(length)));
        ++passed;
    }
    return passed;
}

std::optional<wire::Bytes> descriptor_block(wire::Bytes answer, wire::Bytes area) {
    const auto descriptor = wire::load<LogBlockDescriptor>(answer, 0);
    if (!descriptor || answer.size() != sizeof(LogBlockDescriptor) || descriptor->marker != kLogBlockMarker)
        return std::nullopt;
    const std::uint64_t offset = descriptor->offset, bytes = descriptor->bytes;
    if (offset > area.size() || bytes > area.size() - offset)
        return std::nullopt;
    return area.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes));
}

DriverRecordFormatter::DriverRecordFormatter(RecordFormatter& records, RateLimits limits,
                                             DriverLogReport report, Clock clock)
    : records_(records), limiter_(limits, report), report_(std::move(report)), clock_(std::move(clock)) {}

int DriverRecordFormatter::format(std::optional<wire::Bytes> record) {
    std::lock_guard hold(lock_);
    const auto now = seconds(clock_);
    if (next_flush_ <= now) {
        next_flush_ = now + kFlushInterval;
        records_.connection_flush(kFlushAge);
    }
    if (!record)
        return static_cast<int>(next_flush_ - now);

    const auto type = wire::load<wire::le32>(*record, 0);
    const auto sequence = wire::load<wire::le32>(*record, 12);
    if (!type || !sequence)
        return 0;
    if (last_sequence_ && *sequence != *last_sequence_ + 1) {
        const std::uint32_t lost = *sequence - *last_sequence_ - 1;
        const user::qovl_param count[] = {user::arg::integer(p::Count, static_cast<std::int32_t>(lost))};
        report_(e::DriverRecordsLost, count);
    }
    last_sequence_ = sequence->get();
    if (drop_type_48 && *type == kNotTable)
        return 0;

    const std::uint32_t kind = *type;
    const bool unlimited = kind == kConnectionRecordType || kind == kIdsNotResponding ||
                           kind == kNoResponseIds || kind > kLastTableType;
    if (!unlimited && !limiter_.pass(record_type_row(kind).message_id, now))
        return 0;
    records_.emit(*record);
    return 0;
}

// The open device, its mapped log area and the event that says records wait. The stop sets the
// reader's own handle of the event: the driver may have removed it from its name by then.
struct DriverLog::Device {
    platform::Device handle;
    std::optional<platform::MappedArea> area;
    std::optional<platform::NamedEvent> event;
    int event_error = 0;  // why the event could not be opened
};

DriverLog::DriverLog(DriverRecordFormatter& formatter, DriverLogReport report, Settings settings)
    : formatter_(formatter), report_(std::move(report)), settings_(std::move(settings)) {
    if (settings_.poll_interval < kMinPoll)
        settings_.poll_interval = kDefaultPoll;
}

DriverLog::~DriverLog() {
    stop();
}

bool DriverLog::start() {
    ticker_ = std::thread([this] { tick_loop(); });
    platform::DeviceStatus status = 0;
    auto handle = platform::Device::open(settings_.device, &status);
    if (!handle)
        return false;
    device_ = std::make_unique<Device>(Device{std::move(*handle), std::nullopt, std::nullopt, 0});
    if (device_->handle.shared_area().valid())
        device_->area = platform::MappedArea::map_readonly(device_->handle.shared_area().get());
    device_->event = platform::NamedEvent::open(settings_.event_name);
    if (!device_->event)
        device_->event_error = errno;
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

void DriverLog::stop() {
    {
        std::lock_guard hold(stop_mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    // The reader sleeps on the driver's event: a set as the driver gives it lets it see the stop.
    if (reader_.joinable() && device_->event)
        device_->event->set();
    // An exit made on one of the two threads (a library call that ends the process) reaches
    // here on that thread: it ends by itself, and is joined by a later stop.
    const auto self = std::this_thread::get_id();
    for (std::thread* thread : {&reader_, &ticker_})
        if (thread->joinable() && thread->get_id() != self)
            thread->join();
}

void DriverLog::tick_loop() {
    while (!stopping_) {
        int wait = formatter_.format(std::nullopt);
        if (wait <= 0 || wait > kMaxTick)
            wait = kDefaultTick;
        std::unique_lock hold(stop_mutex_);
        stop_changed_.wait_for(hold, std::chrono::seconds(wait), [this] { return stopping_.load(); });
    }
}

void DriverLog::read_loop() {
    auto& event = device_->event;
    if (!event) {
        const std::string error = user::error_text(device_->event_error);
        const user::qovl_param text[] = {user::arg::text(p::Action, error)};
        report_(e::DriverLogEventFailed, text);
        return;
    }
    std::vector<std::uint8_t> buffer(kReadBuffer);
    bool after_descriptor = false;
    std::int64_t spin_second = 0;
    int spin_reads = 0;
    const auto pass_on = [this](wire::Bytes record) { formatter_.format(record); };
    while (!stopping_) {
        const auto room = after_descriptor ? kAfterDescriptorRead : kReadBuffer;
        std::size_t got = 0;
        const auto status = device_->handle.read(std::span(buffer).first(room), got);
        if (stopping_)
            break;
        if (status == platform::kDeviceGone)
            return;  // the driver is gone: no more records
        const wire::Bytes answer =
            std::span<const std::uint8_t>(buffer).first(status == platform::kDeviceOk ? got : 0);
        after_descriptor = answer.size() == sizeof(LogBlockDescriptor);
        std::size_t records = 0;
        if (after_descriptor) {
            const auto block = device_->area ? descriptor_block(answer, device_->area->bytes())
                                             : std::optional<wire::Bytes>{};
            if (block) {
                // The driver leaves the block alone until the next read: copy it out first.
                const std::vector<std::uint8_t> copy(block->begin(), block->end());
                records = split_records(copy, pass_on, report_);
            } else {
                split_records(answer, pass_on, report_);  // reported as a malformed record
            }
        } else {
            records = split_records(answer, pass_on, report_);
        }
        if (records > 0)
            continue;

        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (now != spin_second) {
            spin_second = now;
            spin_reads = 0;
        }
        if (++spin_reads > kSpinningReads) {
            std::vector<user::qovl_param> params = {
                user::arg::integer(p::Bytes, static_cast<std::int32_t>(answer.size())),
                user::arg::integer(p::Count, spin_reads),
            };
            if (after_descriptor)
                params.push_back(user::arg::resource(p::Action, msg::res::BlockDescriptor));
            report_(e::DriverLogSpinning, params);
            std::unique_lock hold(stop_mutex_);
            stop_changed_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_.load(); });
            continue;
        }
        // The stop sets the event too.
        if (!stopping_)
            event->wait(std::chrono::seconds(settings_.poll_interval));
    }
}

}  // namespace korvell::logkeeper

namespace korvell::logkeeper {

bool open_driver_log(DriverLogStack& stack, const ConfigReader& config, std::string device_path) {
    FormatSettings settings;
    settings.log_packet_data = config.flag("logkeeperd.log_packet_data", false);
    settings.check_packet_data = config.flag("logkeeperd.check_packet_data", true);
    settings.classify = [](wire::Bytes datagram) {
        constexpr std::uint32_t kIpv4EtherType = 0x800;
        return filterexpr::packet_check_match(kAnnotationMax, kIpv4EtherType, datagram);
    };
    settings.log_names = config.flag("stats.log_names", config.flag("reverse_lookup", true));
    settings.check_all_udp_for_bo = config.flag("logkeeperd.check_all_udp_for_bo", false);
    settings.suppressed = [flag = config.flag](std::string_view name) {
        return flag("logkeeperd.suppress." + std::string(name), false);
    };
    settings.resolve = [](std::uint32_t s_addr) {
        std::array<char, 256> name{};
        return user::cache_gethostbyaddr(&s_addr, name) == 1 ? std::string(name.data()) : std::string();
    };
    const auto send = [](std::uint32_t msgid, user::ParamList params, const user::EventStamp* stamp,
                         std::uint32_t facility) { user::qovl_event_at(msgid, params, stamp, facility); };
    const auto report = [](std::uint32_t msgid, user::ParamList params) { user::qovl_event(msgid, params); };
    stack.records = std::make_unique<RecordFormatter>(std::move(settings), send, system_clock());
    constexpr std::uint8_t kTcpProtocol = 6;
    stack.records->connection_check = [](std::uint32_t key1, std::uint32_t key2, std::uint8_t protocol) {
        if (protocol == kTcpProtocol)
            return user::drv_conn_mark({key1, key2});
        return 0;  // other connections are found by their addresses, which the cache keeps in its key
    };
    stack.records->connection_drop = [](const user::drv_conn_key& key,
                                        const user::drv_connection& connection) {
        if (connection.protocol == kTcpProtocol)
            user::drv_conn_unmark(key);
        else
            user::drv_conn_unmark_other(connection);
    };
    stack.formatter = std::make_unique<DriverRecordFormatter>(*stack.records, read_rate_limits(config.number),
                                                              report, system_clock());
    DriverLog::Settings log_settings;
    log_settings.poll_interval =
        config.number("logkeeperd.poll_interval", DriverLog::Settings{}.poll_interval);
    log_settings.device = std::move(device_path);
    stack.log = std::make_unique<DriverLog>(*stack.formatter, report, std::move(log_settings));
    return stack.log->start();
}

}  // namespace korvell::logkeeper
