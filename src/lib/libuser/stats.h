// Statistics records: one connection or tunnel accounted from its start to its end, reported
// as event 4610487 at the intervals that stats.cf sets and once at the end. Records live on the
// heap; when the statistics daemon is used, each also has a shared slot that the daemon reads.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/libuser/config.h"
#include "lib/libuser/event.h"
#include "lib/libuser/tunhndl.h"

namespace korvell::user {

// An IPv4 endpoint as a socket address holds it: both in network byte order; 0 is unset.
struct stats_endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Flags of a record.
namespace stats_flag {
inline constexpr std::uint32_t Zazoduvod = 0x01;
inline constexpr std::uint32_t Accounted = 0x02;
inline constexpr std::uint32_t NoPeriodic = 0x04;
inline constexpr std::uint32_t EndedUnreported = 0x10;
inline constexpr std::uint32_t MarkOn185 = 0x20;
inline constexpr std::uint32_t KernelFacility = 0x40;
inline constexpr std::uint32_t MarkOn229 = 0x80;
}  // namespace stats_flag
inline constexpr std::uint32_t kStatsHandleReported = 0x04;

// A record's texts are empty when unset; each is cut to its size when reported.
struct stats_record {
    std::uint32_t start_seconds = 0;
    std::uint32_t start_microseconds = 0;
    std::string text;     // 4606003
    std::string service;  // 4606057, matched against stats.cf
    stats_endpoint source, destination, source2, destination2;
    std::string text96, text97;
    std::uint64_t counter_a = 0, counter_b = 0, counter_c = 0, counter_d = 0;
    std::string text100, text87, text47, text60;
    std::string text187;  // shown in parentheses; keeps a record reported when periodic reports are off
    std::string text172;
    std::uint32_t number = 0;  // 4606030
    std::uint32_t flags = 0;
    std::uint32_t connection_id = 0, connection_id2 = 0;
    tunnel_handle handle{}, handle2{};
    std::uint32_t handle_flags = 0, handle2_flags = 0;
    std::string source_name, destination_name;
    std::vector<std::string> listed;  // 4606186 each
    // The record's shared slot when the statistics daemon is used, else null; kept current at
    // the start, at every due-report check and at the end.
    std::uint8_t* slot = nullptr;

    stats_record() = default;
    stats_record(const stats_record&) = delete;
    stats_record& operator=(const stats_record&) = delete;
    // A record that goes while still accounted leaves the reports without a final one.
    ~stats_record();
};

// One stats.cf entry.
struct stats_interval {
    int first = 3600;
    int repeat = 3600;
    std::vector<std::string> names;  // empty: every service
};

// Sends a report; the program's is the log connection.
using stats_sender = int (*)(std::uint32_t msgid, ParamList params, std::uint32_t facility);

// The module's state, one per process; a test makes a fresh one with stats_reset().
struct stats_state {
    struct report_state {
        std::time_t last_seconds = 0;
        std::uint32_t last_microseconds = 0;
        std::uint64_t last_a = 0, last_b = 0, last_c = 0, last_d = 0;
        bool intervals = false;
        bool off = false;
        int repeat = 0;
        std::time_t next = 0;  // 0 none
    };
    std::mutex reports_mutex;
    std::map<const stats_record*, report_state> reports;
    std::vector<stats_record*> accounted;

    std::mutex config_mutex;
    std::vector<stats_interval> intervals;
    bool zazoduvod_default = false;
    std::map<std::uint32_t, std::string> tunnel_names;
    bool loaded = false;
    file_change_state stats_change, tunname_change;

    stats_sender send = nullptr;
    bool exit_handler = false;
};
stats_state& stats_module();
void stats_reset();

// Lines of stats.cf and tunname.cf as they read.
struct stats_config {
    std::vector<stats_interval> intervals;
    bool zazoduvod = false;
};
stats_config parse_stats_cf(std::string_view contents);
std::map<std::uint32_t, std::string> parse_tunname_cf(std::string_view contents);

std::unique_ptr<stats_record> stats_alloc();
void stats_begin(stats_record& record);
int stats_report_due(stats_record& record, bool force);
void stats_end(stats_record& record, bool final_report);
void stats_free(std::unique_ptr<stats_record> record);
// The report of a record: interim against its state's last values, or the final one.
void stats_report(stats_record& record, bool final_report, const EventStamp* stamp = nullptr);
void stats_end_all(bool final_report);

inline constexpr std::size_t kStatsTunnelNameSize = 64;
// The configured name of the handle's tunnel, or the empty text.
void stats_tunnel_name(std::span<char> buffer, const tunnel_handle& handle);

// Connection ids in base 62: 0-9, a-z, A-Z.
std::string stats_base62(std::uint32_t value);
// Whole seconds, a point, `decimals` digits and a blank; the seconds alone for 0 decimals.
std::string stats_duration(std::uint64_t microseconds, int decimals);

}  // namespace korvell::user
