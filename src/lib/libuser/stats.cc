#include "lib/libuser/stats.h"

#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include "lib/libuser/clock.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/report.h"
#include "lib/libuser/statsd.h"
#include "messages/catalogue.h"
#include "platform/host.h"

namespace korvell::user {
namespace {

namespace p = msg::param;

constexpr int kDefaultInterval = 3600;
constexpr int kNoReportDue = 86400;
constexpr int kConfigCheckSeconds = 30;
constexpr int kDefaultDecimals = 2;
constexpr int kMaxDecimals = 6;
constexpr std::size_t kMaxReportParams = 40;
constexpr std::string_view kZazoduvodLine = "zazoduvod_msgs";
constexpr std::uint32_t kTunnelIdFlag = 0x80000000;
constexpr std::size_t kReadChunk = 4096;  // bytes read at a time of a small configuration file

// Report sizes of the texts.
constexpr std::size_t kText64 = 64, kText32 = 32, kText128 = 128, kText16 = 16;

int default_send(std::uint32_t msgid, ParamList params, std::uint32_t facility) {
    return qovl_event_from(msgid, params, facility);
}

// The file's text, or nothing. Root reads these files in a directory that the group can write: a
// link planted there is not followed and a FIFO does not hold the reader; either reads as a missing
// file. No event says so: this runs in the log service under its configuration lock.
std::string read_whole(const std::string& path) {
    std::FILE* in = platform::open_regular_file(path);
    if (in == nullptr)
        return {};
    std::string text;
    char buffer[kReadChunk];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, got);
    std::fclose(in);
    return text;
}

// Re-reads stats.cf and tunname.cf when either changed; under the configuration mutex.
void load_config_locked(stats_state& state) {
    const bool stats_changed = file_changed(path_stats_cf(), state.stats_change, kConfigCheckSeconds);
    const bool names_changed = file_changed(path_tunname_cf(), state.tunname_change, kConfigCheckSeconds);
    if (state.loaded && !stats_changed && !names_changed)
        return;
    auto config = parse_stats_cf(read_whole(path_stats_cf()));
    state.intervals = std::move(config.intervals);
    state.zazoduvod_default = config.zazoduvod;
    state.tunnel_names = config_get_flag("stats.log_tunnel_names", true)
                             ? parse_tunname_cf(read_whole(path_tunname_cf()))
                             : std::map<std::uint32_t, std::string>{};
    state.loaded = true;
}

bool names_match(const stats_interval& entry, std::string_view service) {
    if (entry.names.empty())
        return true;
    return !service.empty() &&
           std::find(entry.names.begin(), entry.names.end(), service) != entry.names.end();
}

std::string cut(std::string_view text, std::size_t size) {
    return std::string(text.substr(0, size));
}

std::time_t now_seconds(std::uint32_t* microseconds = nullptr) {
    timeval tv{};
    clock_gettimeofday(&tv);
    if (microseconds != nullptr)
        *microseconds = static_cast<std::uint32_t>(tv.tv_usec);
    return tv.tv_sec;
}

bool only_digits_and_dots(std::string_view name) {
    return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The parameters of one report, with the texts they point at.
class ReportBuilder {
  public:
    void number(std::uint32_t name, ParamType type, std::uint32_t value) {
        if (params_.size() < kMaxReportParams)
            params_.push_back({name, static_cast<std::uint32_t>(type), value});
    }
    void text(std::uint32_t name, std::string value) {
        if (params_.size() >= kMaxReportParams)
            return;
        texts_.push_back(std::move(value));
        params_.push_back(arg::text(name, texts_.back()));
    }
    void absent(std::uint32_t name) { number(name, ParamType::Resource, msg::res::ValueAbsent); }
    void text_or_absent(std::uint32_t name, std::string value) {
        if (value.empty())
            absent(name);
        else
            text(name, std::move(value));
    }
    std::size_t room() const { return kMaxReportParams - params_.size(); }
    ParamList params() const { return params_; }

  private:
    std::vector<qovl_param> params_;
    std::deque<std::string> texts_;
};

void add_endpoint(ReportBuilder& out, const stats_endpoint& at, std::uint32_t address_name,
                  std::uint32_t port_name) {
    if (at.address != 0)
        out.number(address_name, ParamType::Address, at.address);
    else
        out.absent(address_name);
    const auto port = static_cast<std::uint16_t>((at.port >> 8) | (at.port << 8));
    if (port != 0)
        out.number(port_name, ParamType::Integer, port);
    else
        out.absent(port_name);
}

void add_host(ReportBuilder& out, std::uint32_t name_id, const std::string& host, std::uint32_t address) {
    if (config_get_flag("stats.log_names", false) && !host.empty() && !only_digits_and_dots(host))
        out.text(name_id, cut(host, 255));
    else if (address != 0)
        out.number(name_id, ParamType::Address, address);
    else
        out.absent(name_id);
}

void add_handle(ReportBuilder& out, const tunnel_handle& handle, std::uint32_t flags, std::uint32_t text_id,
                std::uint32_t name_id) {
    if ((flags & kStatsHandleReported) == 0)
        return;
    out.text(text_id, tunhndl_to_text(handle));
    if (config_get_flag("stats.log_tunnel_names", true)) {
        std::array<char, kStatsTunnelNameSize> name{};
        stats_tunnel_name(name, handle);
        out.text_or_absent(name_id, name.data());
    }
}

int decimals_setting() {
    const int value = config_get_number("stats.decimal_seconds", kDefaultDecimals);
    if (value < 0)
        return kDefaultDecimals;
    return std::min(value, kMaxDecimals);
}

void exit_handler() {
    stats_end_all(true);
}

}  // namespace

static void name_source(const tunnel_handle& handle, std::span<char> name) {
    stats_tunnel_name(name, handle);
}

stats_state& stats_module() {
    // Reached by the exit handler: never destroyed.
    static auto* state = [] {
        tunhndl_set_name_source(name_source);
        return new stats_state;
    }();
    return *state;
}

void stats_reset() {
    auto& state = stats_module();
    std::scoped_lock lock(state.reports_mutex, state.config_mutex);
    state.reports.clear();
    state.accounted.clear();
    state.intervals.clear();
    state.tunnel_names.clear();
    state.loaded = false;
    state.stats_change = {};
    state.tunname_change = {};
    state.zazoduvod_default = false;
}

stats_config parse_stats_cf(std::string_view contents) {
    stats_config out;
    std::istringstream in{std::string(contents)};
    for (std::string line; std::getline(in, line);) {
        const char* at = skip_whitespace(line.c_str());
        if (std::string_view(at).starts_with(kZazoduvodLine)) {
            out.zazoduvod = true;
            continue;
        }
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        if (end == at)
            continue;  // a line that starts with no number
        stats_interval entry;
        entry.first = static_cast<int>(first);
        entry.repeat = entry.first;
        const char* rest = skip_whitespace(end);
        if (*rest == ':') {
            ++rest;
            char* repeat_end = nullptr;
            const long repeat = std::strtol(rest, &repeat_end, 10);
            if (repeat_end != rest) {
                entry.repeat = static_cast<int>(repeat);
                rest = repeat_end;
            }
            rest = skip_whitespace(rest);
            if (*rest == ':')
                ++rest;
        }
        std::string_view names(rest);
        while (!names.empty()) {
            const auto start = names.find_first_not_of(" \t\r,:");
            if (start == std::string_view::npos)
                break;
            names.remove_prefix(start);
            const auto stop = std::min(names.find_first_of(" \t\r,:"), names.size());
            entry.names.emplace_back(names.substr(0, stop));
            names.remove_prefix(stop);
        }
        out.intervals.push_back(std::move(entry));
    }
    return out;
}

std::map<std::uint32_t, std::string> parse_tunname_cf(std::string_view contents) {
    std::map<std::uint32_t, std::string> names;
    std::istringstream in{std::string(contents)};
    for (std::string line; std::getline(in, line);) {
        const char* at = skip_whitespace(line.c_str());
        char* end = nullptr;
        const unsigned long id = std::strtoul(at, &end, 0);
        if (end == at || (*end != ' ' && *end != '\t'))
            continue;
        std::string name(skip_whitespace(end));
        trim_trailing_whitespace(name.data());
        name.resize(std::strlen(name.c_str()));
        if (!name.empty())
            names[static_cast<std::uint32_t>(id)] = cut(name, kStatsTunnelNameSize - 1);
    }
    return names;
}

std::string stats_base62(std::uint32_t value) {
    constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value % kDigits.size()]);
        value /= kDigits.size();
    } while (value != 0);
    return out;
}

std::string stats_duration(std::uint64_t microseconds, int decimals) {
    decimals = std::min(decimals, kMaxDecimals);
    const auto whole = microseconds / 1000000;
    if (decimals <= 0)
        return std::to_string(whole);
    auto fraction = microseconds % 1000000;
    for (int i = decimals; i < kMaxDecimals; ++i)
        fraction /= 10;
    auto digits = std::to_string(fraction);
    digits.insert(
        0, static_cast<std::size_t>(decimals) - std::min(digits.size(), static_cast<std::size_t>(decimals)),
        '0');
    return std::to_string(whole) + "." + digits + " ";
}

void stats_tunnel_name(std::span<char> buffer, const tunnel_handle& handle) {
    if (buffer.empty())
        return;
    buffer[0] = '\0';
    auto& state = stats_module();
    std::lock_guard lock(state.config_mutex);
    load_config_locked(state);
    const auto found = state.tunnel_names.find(handle.handle & ~kTunnelIdFlag);
    if (found == state.tunnel_names.end())
        return;
    const auto size = std::min(found->second.size(), buffer.size() - 1);
    found->second.copy(buffer.data(), size);
    buffer[size] = '\0';
}

stats_record::~stats_record() {
    statsd_release(*this);
    if ((flags & stats_flag::Accounted) == 0)
        return;
    auto& state = stats_module();
    std::lock_guard lock(state.reports_mutex);
    state.reports.erase(this);
    std::erase(state.accounted, this);
}

std::unique_ptr<stats_record> stats_alloc() {
    auto record = std::make_unique<stats_record>();
    record->slot = statsd_alloc_slot(false);
    if (record->slot != nullptr)
        record->connection_id = statsd_next_id();
    return record;
}

void stats_begin(stats_record& record) {
    if (record.start_microseconds == 0)
        record.start_seconds = static_cast<std::uint32_t>(now_seconds(&record.start_microseconds));
    if ((record.flags & stats_flag::Accounted) != 0)
        return;
    auto& state = stats_module();
    stats_interval chosen{kDefaultInterval, kDefaultInterval, {}};
    {
        std::lock_guard lock(state.config_mutex);
        load_config_locked(state);
        if (config_get_flag("stats.log_zazoduvod", state.zazoduvod_default))
            record.flags |= stats_flag::Zazoduvod;
        for (const auto& entry : state.intervals) {
            if (names_match(entry, record.service)) {
                chosen = entry;
                break;
            }
        }
    }
    std::lock_guard lock(state.reports_mutex);
    if (!state.exit_handler) {
        state.exit_handler = true;
        at_process_end(exit_handler);
    }
    stats_state::report_state report;
    report.off = (record.flags & stats_flag::NoPeriodic) != 0;
    report.intervals = true;
    report.last_seconds = record.start_seconds;
    report.last_microseconds = record.start_microseconds;
    if (chosen.first < 0) {
        record.flags |= stats_flag::NoPeriodic;
        report.off = true;
    }
    report.next = record.start_seconds + std::abs(chosen.first);
    report.repeat = std::abs(chosen.repeat);
    state.reports[&record] = report;
    state.accounted.push_back(&record);
    record.flags |= stats_flag::Accounted;
    statsd_activate(record);
    statsd_publish_names(record);
}

int stats_report_due(stats_record& record, bool force) {
    auto& state = stats_module();
    statsd_publish_names(record);
    std::time_t next = 0;
    {
        std::lock_guard lock(state.reports_mutex);
        const auto found = state.reports.find(&record);
        if ((record.flags & stats_flag::Accounted) == 0 || found == state.reports.end())
            return kNoReportDue;
        next = found->second.next;
        if (next == 0 && !force)
            return kNoReportDue;
    }
    const auto now = now_seconds();
    if (force || now >= next) {
        stats_report(record, false);
        std::lock_guard lock(state.reports_mutex);
        auto& report = state.reports[&record];
        report.next = report.repeat >= 1 ? now + report.repeat : 0;
        next = report.next;
    }
    if (next == 0)
        return kNoReportDue;
    return static_cast<int>(std::max<std::time_t>(next - now, 0));
}

void stats_report(stats_record& record, bool final_report, const EventStamp* stamp) {
    auto& state = stats_module();
    if ((record.flags & stats_flag::NoPeriodic) != 0 && record.text187.empty())
        return;
    stats_state::report_state last;
    {
        std::lock_guard lock(state.reports_mutex);
        if (const auto found = state.reports.find(&record); found != state.reports.end())
            last = found->second;
    }
    if (final_report) {
        // The final report counts from the start.
        last.last_a = last.last_b = last.last_c = last.last_d = 0;
        last.last_seconds = record.start_seconds;
        last.last_microseconds = record.start_microseconds;
    }
    std::uint32_t now_us = 0;
    std::time_t now = now_seconds(&now_us);
    if (stamp != nullptr) {
        now = stamp->seconds;
        now_us = stamp->microseconds;
    }

    const std::uint64_t out_now = std::max(record.counter_a, record.counter_d);
    const std::uint64_t out_then = std::max(last.last_a, last.last_d);
    const std::uint64_t in_now = std::max(record.counter_c, record.counter_b);
    const std::uint64_t in_then = std::max(last.last_c, last.last_b);
    const std::uint64_t out_bytes = out_now > out_then ? out_now - out_then : 0;
    const std::uint64_t in_bytes = in_now > in_then ? in_now - in_then : 0;
    if (!final_report && out_bytes == 0 && in_bytes == 0)
        return;

    ReportBuilder out;
    // 1. Duration.
    const std::uint32_t duration_name = final_report ? p::DurationTotal : p::Period;
    if (final_report && record.start_seconds == 0) {
        out.absent(duration_name);
    } else {
        const auto then_us = static_cast<std::int64_t>(last.last_seconds) * 1000000 + last.last_microseconds;
        const auto now_total = static_cast<std::int64_t>(now) * 1000000 + now_us;
        const auto elapsed = now_total > then_us ? static_cast<std::uint64_t>(now_total - then_us) : 0;
        out.text(duration_name, stats_duration(elapsed, decimals_setting()));
    }
    // 2. Texts and connection ids.
    if (!record.text.empty())
        out.text(p::CfgText1, cut(record.text, kText64));
    out.text_or_absent(p::Note, cut(record.text172, kText64));
    if (record.connection_id != 0)
        out.text(p::ConnectionId, stats_base62(record.connection_id));
    else
        out.absent(p::ConnectionId);
    if (record.connection_id2 != 0)
        out.text(p::ConnectionId2, stats_base62(record.connection_id2));
    // 3. Bytes: a 64-bit total.
    const auto bytes_text = [&](std::uint32_t name, std::uint64_t value) {
        if (value == 0)
            out.absent(name);
        else
            out.text(name, std::to_string(value));
    };
    bytes_text(p::BytesOut, out_bytes);
    bytes_text(p::BytesIn, in_bytes);
    bytes_text(p::Bytes, out_bytes + in_bytes);
    // 4. The first text and tunnel.
    out.text_or_absent(p::Label1, cut(record.text96, kText32));
    add_handle(out, record.handle, record.handle_flags, p::TunnelHandle, p::TunnelName);
    // 5. Source.
    add_endpoint(out, record.source, p::Address, p::Port);
    add_host(out, p::HostName, record.source_name, record.source.address);
    // 6. Second endpoints.
    if ((record.source2.address != 0 || record.source2.port != 0) &&
        (record.source2.address != record.destination.address ||
         record.source2.port != record.destination.port))
        add_endpoint(out, record.source2, p::Source2, p::Source2Port);
    if (record.destination2.address != 0 || record.destination2.port != 0)
        add_endpoint(out, record.destination2, p::Destination2, p::Destination2Port);
    // 7. The second text and tunnel.
    out.text_or_absent(p::Label2, cut(record.text97, kText32));
    add_handle(out, record.handle2, record.handle2_flags, p::TunnelHandle2, p::TunnelName2);
    // 8. Destination.
    add_endpoint(out, record.destination, p::Destination, p::ServicePort);
    add_host(out, p::DestinationHost, record.destination_name, record.destination.address);
    // 9. The rest.
    out.text_or_absent(p::Reason, cut(record.text100, kText32));
    if (!record.text87.empty())
        out.text(p::Key, cut(record.text87, kText64));
    if (!record.text47.empty())
        out.text(p::Details, cut(record.text47, kText128));
    out.text_or_absent(p::Reporter, cut(record.service, kText16));
    if (!record.text60.empty())
        out.text(p::SecondCode, cut(record.text60, kText32));
    if (record.number != 0)
        out.number(p::Number3, ParamType::Integer, record.number);
    else
        out.absent(p::Number3);
    if ((record.flags & stats_flag::MarkOn185) != 0)
        out.text(p::Mark185, "on");
    if ((record.flags & stats_flag::MarkOn229) != 0)
        out.text(p::Mark229, "on");
    // Listed texts take what room the parenthesised text leaves.
    const std::size_t keep_for_paren = record.text187.empty() ? 0 : 1;
    for (const auto& listed : record.listed) {
        if (out.room() <= keep_for_paren)
            break;
        out.text(p::Listed, cut(listed, kText64));
    }
    if (!record.text187.empty())
        out.text(p::Parenthesised, "(" + cut(record.text187, kText128) + ")");

    // 10. Send.
    const auto facility = (record.flags & stats_flag::KernelFacility) != 0
                              ? std::uint32_t{msg::facility::Kernel}
                              : qovl_facility();
    (state.send != nullptr ? state.send : default_send)(msg::event::StatisticsReport, out.params(), facility);

    std::lock_guard lock(state.reports_mutex);
    if (const auto found = state.reports.find(&record); found != state.reports.end()) {
        found->second.last_seconds = now;
        found->second.last_microseconds = now_us;
        found->second.last_a = record.counter_a;
        found->second.last_b = record.counter_b;
        found->second.last_c = record.counter_c;
        found->second.last_d = record.counter_d;
    }
}

void stats_end(stats_record& record, bool final_report) {
    auto& state = stats_module();
    statsd_publish_names(record);
    EventStamp ended;
    statsd_end_time(record, ended);
    if (final_report)
        stats_report(record, true);
    else
        record.flags |= stats_flag::EndedUnreported;
    std::lock_guard lock(state.reports_mutex);
    state.reports.erase(&record);
    std::erase(state.accounted, &record);
    record.flags &= ~stats_flag::Accounted;
}

void stats_free(std::unique_ptr<stats_record> record) {
    if (record && (record->flags & stats_flag::Accounted) != 0)
        stats_end(*record, true);
}

void stats_end_all(bool final_report) {
    auto& state = stats_module();
    std::vector<stats_record*> all;
    {
        std::lock_guard lock(state.reports_mutex);
        all = state.accounted;
    }
    for (auto* record : all)
        stats_end(*record, final_report);
}

}  // namespace korvell::user
