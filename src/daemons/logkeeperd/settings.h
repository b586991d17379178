// The log service's settings from config.cf, with their limits. The notify listener reads them
// again while the other threads use them, so each value is a word of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvell::logkeeper {

struct SettingValues {
    bool log_system = false;
    bool log_text = true;
    std::uint32_t max_log_size_kb = 2048;
    std::uint32_t max_old_log_files = 7;
    std::uint32_t window_seconds = 5;
    std::uint32_t threshold = 30;
    std::uint32_t sleep_seconds = 60;
    std::uint32_t max_cache = 20000;
    std::uint32_t retry_count = 4;
    std::uint32_t retry_timer_us = 250000;
    bool auto_delete_old_logs = true;
    std::string language;
};

// The getters of config.cf as the service reads it; the program hands in the runtime library's,
// a test its own table.
struct ConfigReader {
    std::function<int(std::string_view key, int fallback)> number;
    std::function<bool(std::string_view key, bool fallback)> flag;
    std::function<std::string(std::string_view key, std::string_view fallback)> text;
};

inline constexpr std::uint32_t kMaxLogSizeKb = 5242880;
// Offsets in the log file and its index are 32-bit: the size that asks for a rollover stays
// far enough below 4 GiB that the batches written until it happens still fit.
inline constexpr std::uint32_t kOffsetSafeLogSizeKb = 4194304 - 65536;
inline constexpr std::uint32_t kMinCache = 20000;
inline constexpr std::uint32_t kMinRetryCount = 1;
inline constexpr std::uint32_t kMaxRetryCount = 10;
inline constexpr std::uint32_t kDefaultRetryCount = 4;
inline constexpr std::uint32_t kMinRetryTimerUs = 1000;
inline constexpr std::uint32_t kMaxRetryTimerUs = 30000000;
inline constexpr std::uint32_t kDefaultRetryTimerUs = 250000;
inline constexpr std::size_t kLanguageSize = 64;

// The values as the service uses them.
inline SettingValues limited(SettingValues values) {
    if (values.max_log_size_kb > kMaxLogSizeKb)
        values.max_log_size_kb = kMaxLogSizeKb;
    if (values.max_cache < kMinCache)
        values.max_cache = kMinCache;
    if (values.retry_count < kMinRetryCount || values.retry_count > kMaxRetryCount)
        values.retry_count = kDefaultRetryCount;
    if (values.retry_timer_us < kMinRetryTimerUs || values.retry_timer_us > kMaxRetryTimerUs)
        values.retry_timer_us = kDefaultRetryTimerUs;
    if (values.language.size() >= kLanguageSize)
        values.language.resize(kLanguageSize - 1);
    return values;
}

// Every key of the service's own table, read and limited.
SettingValues read_settings(const ConfigReader& config);

// The size in kilobytes at which the write thread asks for a rollover.
inline std::uint32_t rollover_size_kb(std::uint32_t configured) {
    return configured < kOffsetSafeLogSizeKb ? configured : kOffsetSafeLogSizeKb;
}

struct Settings {
    std::atomic<bool> log_system{false};
    std::atomic<bool> log_text{true};
    std::atomic<std::uint32_t> max_log_size_kb{2048};
    std::atomic<std::uint32_t> max_old_log_files{7};
    std::atomic<std::uint32_t> window_seconds{5};
    std::atomic<std::uint32_t> threshold{30};
    std::atomic<std::uint32_t> sleep_seconds{60};
    std::atomic<std::uint32_t> max_cache{20000};
    std::atomic<std::uint32_t> retry_count{4};
    std::atomic<std::uint32_t> retry_timer_us{250000};
    std::atomic<bool> auto_delete_old_logs{true};

    void store(const SettingValues& values) {
        log_system = values.log_system;
        log_text = values.log_text;
        max_log_size_kb = values.max_log_size_kb;
        max_old_log_files = values.max_old_log_files;
        window_seconds = values.window_seconds;
        threshold = values.threshold;
        sleep_seconds = values.sleep_seconds;
        max_cache = values.max_cache;
        retry_count = values.retry_count;
        retry_timer_us = values.retry_timer_us;
        auto_delete_old_logs = values.auto_delete_old_logs;
    }
};

}  // namespace korvell::logkeeper
