// Configuration values: the per-process cache of config.cf with its change detection, the
// getters with their defaults, the direct reader of every other key=value file, the writer of
// one key, and the small string helpers that the parsers share.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace korvell::user {

// The change-check interval of the ordinary getters, in seconds.
inline constexpr int kConfigCheckInterval = 15;
// The getters of numbers and flags read values into a buffer of this size.
inline constexpr std::size_t kConfigValueSize = 64;

// The value of `key` in `file`, NUL-terminated in `buffer`. For config.cf (served by the cache)
// the result is the value's length; for any other file (the direct reader) the length plus one.
// -1 with errno ENOMEM when the value does not fit, EINVAL when the key is absent from a
// directly read file. `interval` is the change-check interval of the cache in seconds.
int inifile_lookup(const std::string& file, std::string_view key, std::span<char> buffer, int interval);
int inifile_get_value(const std::string& file, std::string_view key, std::span<char> buffer);

// The value of `key` in config.cf; the fallback (cut to fit) when there is none or it does not fit.
char* config_get_string(std::string_view key, const char* fallback, std::span<char> buffer);
std::string config_get_string(std::string_view key, std::string_view fallback = {});

// A number with C base prefixes (0x, leading 0), taken modulo 2^32; the default when the key is
// absent, the value is too long, or characters other than blanks follow the number (reported).
int config_get_number(std::string_view key, int fallback);
int config_get_number_ex(std::string_view key, int fallback, int interval);
// config_get_number for a setting that may take only the values least..most: another value
// gives the default and is reported, as a value with trailing characters is.
int config_get_number_within(std::string_view key, int fallback, int least, int most);

// A setting that names a program or a path that root runs or opens. For root it counts in
// config.cf only while root alone can write that file; otherwise it is read from machine.cf,
// so that the group that edits config.cf cannot steer root. Other accounts read config.cf.
std::string config_get_root_string(std::string_view key, std::string_view fallback = {});

// The packet driver that runs, as `corvexsvc.driver_binding` names it: `plmxfuse`, or `plmxvpn`
// for anything else. It names the program that root starts as the driver, so it is read as a
// setting for root.
inline constexpr std::string_view kDriverBindingKey = "corvexsvc.driver_binding";
inline constexpr std::string_view kDriverPlmxvpn = "plmxvpn";
inline constexpr std::string_view kDriverPlmxfuse = "plmxfuse";
std::string_view driver_binding();

// A flag judged by its first character (0 D F N off / 1 E T Y on, either case).
bool config_get_flag(std::string_view key, bool fallback);
bool config_get_flag_ex(std::string_view key, bool fallback, int interval);
// A flag that is on unless set otherwise, checked for changes at most once a second.
bool config_is_enabled(std::string_view key);

// Forgets the cached contents of config.cf; the next lookup reads the file again.
void config_cache_flush();

// Rewrites one key of a file (a key "# name" is matched by the name and written as a comment).
// 0, or -1 when the file or its ".new" copy cannot be opened or the copy cannot replace it.
int inifile_set_value(const std::string& file, std::string_view key, std::string_view value);

// Flushes the cache; called when a library that used it unloads.
void inifile_cleanup();

// True while the file configdir.lck exists: reloads wait while configuration is rewritten.
bool config_dir_locked();

// What change detection remembers of a file: whole nanosecond time and whole inode number, so
// that a rewrite within one second or onto a recycled inode is still seen.
struct file_change_state {
    std::int64_t last_check = 0;  // seconds of the library clock
    std::timespec modified{};
    std::uint64_t serial = 0;
};

// True when the file's time or inode has changed since the last look; the file is looked at only
// when more than `interval` seconds have passed, and a change is held back while configdir.lck
// exists.
bool file_changed(const std::string& file, file_change_state& state, int interval);

// White space is the C space class below 128; bytes of 128 and above never are.
bool is_config_space(char c);
const char* skip_whitespace(const char* text);
char* skip_whitespace(char* text);
// Cuts trailing white space in place and returns the address of the new NUL.
char* trim_trailing_whitespace(char* text);

// Copies `source` into `destination` escaped for a log text (\\ \" \b \t \n \v \f \r, octal for
// the rest); never cuts an escape; always terminated (empty when the destination is below 6).
char* strnsafe(std::span<char> destination, std::string_view source);
char* strnsafe_str(std::span<char> destination, const char* source);

}  // namespace korvell::user
