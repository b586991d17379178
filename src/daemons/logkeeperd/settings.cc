#include "daemons/logkeeperd/settings.h"

namespace korvell::logkeeper {
namespace {

// A configured number as the unsigned word the service keeps; a negative value is out of every
// range and meets the same limits as a huge one.
std::uint32_t word(const ConfigReader& config, std::string_view key, std::uint32_t fallback) {
    return static_cast<std::uint32_t>(config.number(key, static_cast<int>(fallback)));
}

}  // namespace

SettingValues read_settings(const ConfigReader& config) {
    const SettingValues defaults;
    SettingValues values;
    values.log_system = config.flag("logkeeperd.logsystem", defaults.log_system);
    values.log_text = config.flag("logkeeperd.logtext", defaults.log_text);
    values.max_log_size_kb = word(config, "log.max_log_size", defaults.max_log_size_kb);
    values.max_old_log_files = word(config, "log.max_old_log_files", defaults.max_old_log_files);
    values.window_seconds = word(config, "logkeeperd.windowconsol", defaults.window_seconds);
    values.threshold = word(config, "logkeeperd.thresholdconsol", defaults.threshold);
    values.sleep_seconds = word(config, "logkeeperd.sleeptimedsc", defaults.sleep_seconds);
    values.max_cache = word(config, "logkeeperd.maxcache", defaults.max_cache);
    values.retry_count = word(config, "logkeeperd.monitorRetryCount", defaults.retry_count);
    values.retry_timer_us = word(config, "logkeeperd.monitorRetryTimer", defaults.retry_timer_us);
    values.auto_delete_old_logs = config.flag("log.auto_delete_old_logfiles", defaults.auto_delete_old_logs);
    values.language = config.text("logkeeperd.language", "");
    return limited(values);
}

}  // namespace korvell::logkeeper
