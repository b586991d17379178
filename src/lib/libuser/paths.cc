#include "lib/libuser/paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"

namespace korvell::user {
namespace {

constexpr char kSeparator = '/';
constexpr std::string_view kTmpName = "tmp";
constexpr std::string_view kLogfileName = "logfile";
constexpr std::string_view kOldLogsName = "OldLogs";
// "/logfile" and "/OldLogs" with their NUL, and a byte to spare.
constexpr std::size_t kLogNameRoom = 10;
constexpr std::uint32_t kTmpMode = 0770;
// Service names make settings "port.<name>" of at most 63 characters.
constexpr std::size_t kServiceNameMax = 58;

[[noreturn]] void out_of_memory() {
    detail::report({.event = msg::event::PathNoMemory,
                    .reason = msg::reason::NoMemory,
                    .text = {},
                    .system_error = -1,
                    .code = msg::reason::Failure,
                    .args = {}});
    end_process(1);
}

// A path kept for the life of the process. Never freed: threads may still read it while the
// process ends.
const std::string& keep(std::string path) {
    try {
        return *new std::string(std::move(path));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

const std::string& keep_directory(platform::Dir which) {
    try {
        return keep(platform::directory(which));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

[[noreturn]] void tmp_dir_failure(msg::Id event, const std::string& path, int error) {
    detail::report({.event = event,
                    .reason = msg::reason::BadValue,
                    .text = path,
                    .system_error = error,
                    .code = msg::reason::Failure,
                    .args = {}});
    end_process(1);
}

char* copy_cut(std::span<char> buffer, std::string_view text, std::size_t keep_at_most) {
    if (buffer.empty())
        return buffer.data();
    const std::size_t n = std::min({text.size(), keep_at_most, buffer.size() - 1});
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

char* log_dir_with(std::span<char> buffer, std::string_view name) {
    if (buffer.empty())
        return buffer.data();
    const std::string& dir = log_dir();
    const std::size_t dir_room = buffer.size() > kLogNameRoom ? buffer.size() - kLogNameRoom : 0;
    std::string path(dir.substr(0, dir_room));
    path += kSeparator;
    path += name;
    return copy_cut(buffer, path, path.size());
}

}  // namespace

std::optional<std::string> install_dir() {
    return platform::install_root();
}

const std::string& config_dir() {
    static const std::string& dir = keep_directory(platform::Dir::Config);
    return dir;
}
const std::string& log_dir() {
    static const std::string& dir = keep_directory(platform::Dir::Logs);
    return dir;
}
const std::string& bin_dir() {
    static const std::string& dir = keep_directory(platform::Dir::Programs);
    return dir;
}
const std::string& install_dir_or_default() {
    static const std::string& dir = keep_directory(platform::Dir::Programs);
    return dir;
}
const std::string& machine_dir() {
    static const std::string& dir = keep_directory(platform::Dir::Machine);
    return dir;
}
const std::string& run_dir() {
    static const std::string& dir = keep_directory(platform::Dir::Run);
    return dir;
}

std::string path_join(std::string_view base, std::string_view name) {
    try {
        std::string path;
        path.reserve(base.size() + name.size() + 1);
        path.append(base);
        path += kSeparator;
        path.append(name);
        return path;
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

#define KORVELL_NAMED_FILE(accessor, base, name)                        \
    const std::string& accessor() {                                     \
        static const std::string& path = keep(path_join(base(), name)); \
        return path;                                                    \
    }

KORVELL_NAMED_FILE(path_config_cf, config_dir, "config.cf")
KORVELL_NAMED_FILE(path_configdir_lck, config_dir, "configdir.lck")
KORVELL_NAMED_FILE(path_keystore_cf, config_dir, "keystore.cf")
KORVELL_NAMED_FILE(path_interfaces_cf, config_dir, "interfaces.cf")
KORVELL_NAMED_FILE(path_natpool_cf, config_dir, "natpool.cf")
KORVELL_NAMED_FILE(path_stats_cf, config_dir, "stats.cf")
KORVELL_NAMED_FILE(path_tunname_cf, config_dir, "tunname.cf")
KORVELL_NAMED_FILE(path_packet_check_cf, config_dir, "packet_check.cf")
KORVELL_NAMED_FILE(path_cluster_cf, config_dir, "cluster.cf")
KORVELL_NAMED_FILE(path_portcontrol_cf, config_dir, "portcontrol.cf")
KORVELL_NAMED_FILE(path_spoof_cf, config_dir, "spoof.cf")
KORVELL_NAMED_FILE(path_filter_cf, config_dir, "filter.cf")
KORVELL_NAMED_FILE(path_entgroup_cf, config_dir, "entgroup.cf")
KORVELL_NAMED_FILE(path_entrust_cf, config_dir, "entrust.cf")
KORVELL_NAMED_FILE(path_isakmp_ini, config_dir, "isakmp.ini")
KORVELL_NAMED_FILE(path_isakmp_epf, config_dir, "isakmp.epf")
KORVELL_NAMED_FILE(path_isakmp_tervane_ini, config_dir, "isakmp_tervane.ini")
KORVELL_NAMED_FILE(path_isakmp_tervane_epf, config_dir, "isakmp_tervane.epf")
KORVELL_NAMED_FILE(path_isakmp_tervane_pas, config_dir, "isakmp_tervane.pas")
KORVELL_NAMED_FILE(path_skeykeys, config_dir, "skeykeys")
KORVELL_NAMED_FILE(path_machine_cf, machine_dir, "machine.cf")
KORVELL_NAMED_FILE(path_logfile, log_dir, kLogfileName)
KORVELL_NAMED_FILE(path_oldlogs, log_dir, kOldLogsName)
KORVELL_NAMED_FILE(path_tunmgrd_tunnel_log, log_dir, "tunmgrd_tunnel.log")
KORVELL_NAMED_FILE(path_statictund_tunnel_log, log_dir, "statictund_tunnel.log")
KORVELL_NAMED_FILE(path_tunmgrd_trace_log, log_dir, "tunmgrd_trace.log")
KORVELL_NAMED_FILE(path_statictund_trace_log, log_dir, "statictund_trace.log")
KORVELL_NAMED_FILE(path_vpnconsoled_trace_log, log_dir, "vpnconsoled_trace.log")
KORVELL_NAMED_FILE(path_startgw_cmd, machine_dir, "startgw.cmd")
KORVELL_NAMED_FILE(path_rstartgw_cmd, machine_dir, "rstartgw.cmd")
// Program names carry no ".exe" here.
KORVELL_NAMED_FILE(path_vpn_exe, bin_dir, "vpn")

#undef KORVELL_NAMED_FILE

const std::string& tmp_dir() {
    static const std::string& path = keep(path_join(config_dir(), kTmpName));
    const auto status = platform::file_status(path);
    if (!status) {
        const int error = errno;
        if (error != ENOENT)
            tmp_dir_failure(msg::event::TmpDirUnreadable, path, error);
        if (!platform::make_directory(path, kTmpMode) && errno != EEXIST)
            tmp_dir_failure(msg::event::TmpDirNotCreated, path, errno);
        return path;
    }
    if (!status->is_directory)
        tmp_dir_failure(msg::event::TmpDirNotDirectory, path, -1);
    return path;
}

char* log_dir_copy(std::span<char> buffer) {
    return copy_cut(buffer, log_dir(), log_dir().size());
}
char* log_file_path(std::span<char> buffer) {
    return log_dir_with(buffer, kLogfileName);
}
char* old_logs_path(std::span<char> buffer) {
    return log_dir_with(buffer, kOldLogsName);
}

std::uint16_t get_service_port(std::string_view name, std::uint16_t fallback, std::uint16_t& cache) {
    if (cache != 0)
        return cache;
    if (name.empty()) {
        cache = fallback;
        return cache;
    }
    const std::string service(name.substr(0, kServiceNameMax));
    int port = platform::service_port(service).value_or(fallback);
    port = config_get_number("port." + service, port);
    cache = static_cast<std::uint16_t>(port);
    return cache;
}

std::uint16_t get_service_port(std::string_view name, std::uint16_t fallback) {
    std::uint16_t cache = 0;
    return get_service_port(name, fallback, cache);
}

}  // namespace korvell::user
