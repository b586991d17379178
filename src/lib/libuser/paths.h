// The install directory, the base directories derived from it and the named files: each
// accessor joins one fixed name to its base directory once and keeps the path for the life of
// the process. Also the temporary directory, the log-file paths and service ports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvell::user {

// VURIROZOD, looked up on every call; nullopt when unset.
std::optional<std::string> install_dir();

// Base directories, fixed at their first use; never empty, never ending in a separator.
const std::string& config_dir();              // config.cf and the other configuration files
const std::string& log_dir();                 // logs
const std::string& bin_dir();                 // programs, dictionaries, help
const std::string& install_dir_or_default();  // the base of bin_dir
const std::string& machine_dir();             // start lists, machine.cf: root's alone
const std::string& run_dir();                 // sockets and events

// base, one separator, name.
std::string path_join(std::string_view base, std::string_view name);

// Named files: the cached full path of each in its base directory.
const std::string& path_config_cf();
const std::string& path_configdir_lck();
const std::string& path_keystore_cf();
const std::string& path_interfaces_cf();
const std::string& path_natpool_cf();
const std::string& path_stats_cf();
const std::string& path_tunname_cf();
const std::string& path_packet_check_cf();
const std::string& path_cluster_cf();
const std::string& path_portcontrol_cf();
const std::string& path_spoof_cf();
const std::string& path_filter_cf();
const std::string& path_entgroup_cf();
const std::string& path_entrust_cf();
const std::string& path_isakmp_ini();
const std::string& path_isakmp_epf();
const std::string& path_isakmp_tervane_ini();
const std::string& path_isakmp_tervane_epf();
const std::string& path_isakmp_tervane_pas();
const std::string& path_skeykeys();
const std::string& path_machine_cf();
const std::string& path_logfile();
const std::string& path_oldlogs();
const std::string& path_tunmgrd_tunnel_log();
const std::string& path_statictund_tunnel_log();
const std::string& path_tunmgrd_trace_log();
const std::string& path_statictund_trace_log();
const std::string& path_vpnconsoled_trace_log();
const std::string& path_startgw_cmd();
const std::string& path_rstartgw_cmd();
const std::string& path_vpn_exe();

// The configuration directory's "tmp", created when missing; ends the process when it cannot
// be examined or created, or is not a directory.
const std::string& tmp_dir();

// The log directory cut to fit; the log directory and "/logfile" or "/OldLogs" (the directory
// cut to the size minus 10). Each returns the buffer.
char* log_dir_copy(std::span<char> buffer);
char* log_file_path(std::span<char> buffer);
char* old_logs_path(std::span<char> buffer);

// The port of a service: the cache when it is set, else the services database (or the
// default), overridden by the setting "port.<name>"; the result is stored in the cache.
std::uint16_t get_service_port(std::string_view name, std::uint16_t fallback, std::uint16_t& cache);
std::uint16_t get_service_port(std::string_view name, std::uint16_t fallback);

}  // namespace korvell::user
