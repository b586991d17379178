#include "lib/libuser/config.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/libuser/cfgfile.h"
#include "lib/libuser/cfgfile_detail.h"
#include "lib/libuser/clock.h"
#include "lib/libuser/lock.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/rbtree.h"
#include "lib/libuser/runtime_report.h"
#include "messages/catalogue.h"
#include "platform/dirs.h"
#include "platform/host.h"

namespace korvell::user {
namespace {

constexpr int kDefaultInterval = 15;
constexpr int kOpenAttempts = 16;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(10);
constexpr std::size_t kDirectLineSize = 1025;
constexpr std::size_t kWriterPieceSize = 256;
constexpr std::string_view kNewSuffix = ".new";
// strnsafe stops this far before the end so that an escape (at most four bytes) and the NUL fit.
constexpr std::size_t kEscapeRoom = 5;

struct config_record {
    std::string key;  // first: the tree's searches compare a record with a key record
    std::string value;
};

// The per-process cache of config.cf. Never destroyed: threads may still look values up while
// the process ends.
struct config_cache {
    rb_tree* tree = nullptr;
    bool loaded = false;
    std::atomic<bool> loading{false};
    file_change_state change;
    mutex_t mutex;
};

config_cache& cache() {
    static config_cache* the_cache = new config_cache;
    return *the_cache;
}

int compare_ignoring_case(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x - y;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare_records(const void* data, const void* key) {
    return compare_ignoring_case(static_cast<const config_record*>(data)->key,
                                 static_cast<const config_record*>(key)->key);
}

void free_record(void* data) {
    delete static_cast<config_record*>(data);
}

// A parsed "key = value" line; nullopt for comments, headers and lines without "=".
struct key_value {
    std::string_view key;
    std::string_view value;
};

std::optional<key_value> parse_line(const char* line) {
    if (line[0] == '{')
        return std::nullopt;
    const char* start = skip_whitespace(line);
    if (*start == '#')
        return std::nullopt;
    const char* equals = std::strchr(start, '=');
    if (equals == nullptr)
        return std::nullopt;
    std::string_view key(start, static_cast<std::size_t>(equals - start));
    while (!key.empty() && is_config_space(key.back()))
        key.remove_suffix(1);
    std::string_view value(skip_whitespace(equals + 1));
    while (!value.empty() && is_config_space(value.back()))
        value.remove_suffix(1);
    return key_value{key, value};
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// A value in double quotes loses them and has its backslash escapes replaced.
std::string unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return value == "\"" ? std::string{} : std::string(value);
    value = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size())
            break;
        const char c = value[i];
        if (is_octal(c)) {
            unsigned number = 0;
            while (i < value.size() && is_octal(value[i]))
                number = number * 8 + static_cast<unsigned>(value[i++] - '0');
            --i;
            out += static_cast<char>(number & 0xff);
            continue;
        }
        switch (c) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

// A report that the cache found while holding its mutex, made once the mutex is released.
using pending_reports = std::vector<detail::runtime_report>;

void send_reports(const pending_reports& reports) {
    for (const auto& what : reports)
        detail::report(what);
}

// Reads config.cf into a tree of its own. This runs without the cache mutex: the host tests of
// section headers take the interface lock and may ask the resolver, and another thread may hold
// that lock while it looks a setting up. False when the file cannot be opened.
bool read_config(rb_tree*& tree, pending_reports& reports) {
    cfg_file* reader = cfg_open(path_config_cf(), "rt");
    if (reader == nullptr)
        return false;
    const auto no_memory = [&reports] {
        reports.push_back({.event = msg::event::ConfigNoMemory,
                           .reason = msg::reason::NoMemory,
                           .text = {},
                           .system_error = -1,
                           .code = msg::reason::Failure,
                           .args = {}});
    };
    std::array<char, kConfigLineSize> line{};
    while (cfg_gets(line, reader) != nullptr) {
        const auto parsed = parse_line(line.data());
        if (!parsed)
            continue;
        config_record* record = nullptr;
        try {
            record = new config_record{std::string(parsed->key), unquote(parsed->value)};
        } catch (const std::bad_alloc&) {
            no_memory();
            break;
        }
        rb_node* node = rb_insert(record, &tree, compare_records);
        if (node == nullptr) {
            delete record;
            no_memory();
            break;
        }
        if (node->data != record) {
            const auto* kept = static_cast<const config_record*>(node->data);
            reports.push_back({.event = msg::event::ConfigKeyTwice,
                               .reason = msg::reason::BadValue,
                               .text = {},
                               .system_error = -1,
                               .code = msg::reason::Failure,
                               .args = {{msg::param::Key, record->key},
                                        {msg::param::Value, record->value},
                                        {msg::param::Value, kept->value}}});
            delete record;
        }
    }
    bool nothing_applied = false;
    const std::string name = reader->file_name;
    detail::cfg_close_quietly(reader, nothing_applied);
    if (nothing_applied)
        reports.push_back({.event = msg::event::ConfigNoSectionApplies,
                           .reason = msg::reason::BadValue,
                           .text = name,
                           .system_error = -1,
                           .code = msg::reason::Notice,
                           .args = {}});
    return true;
}

void flush_locked(config_cache& c) {
    if (!c.loaded)
        return;
    rb_destroy(&c.tree, free_record);
    c.loaded = false;
}

int copy_out(std::string_view value, std::span<char> buffer, bool with_extra_nul) {
    const std::size_t needed = value.size() + (with_extra_nul ? 1 : 0);
    if (needed >= buffer.size()) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(buffer.data(), value.data(), value.size());
    if (with_extra_nul) {
        buffer[value.size()] = '\0';
        buffer[value.size() + 1] = '\0';
        return static_cast<int>(value.size() + 1);
    }
    std::memset(buffer.data() + value.size(), 0, buffer.size() - value.size());
    return static_cast<int>(value.size());
}

int find_locked(config_cache& c, std::string_view key, std::span<char> buffer) {
    const config_record wanted{std::string(key), {}};
    if (rb_node* node = rb_find(&wanted, &c.tree, compare_records))
        return copy_out(static_cast<const config_record*>(node->data)->value, buffer, false);
    return -1;
}

int lookup_direct(const std::string& file, std::string_view key, std::span<char> buffer);

int lookup_cached(std::string_view key, std::span<char> buffer, int interval) {
    config_cache& c = cache();
    bool must_load = false;
    {
        std::scoped_lock hold(c.mutex);
        if (file_changed(path_config_cf(), c.change, interval))
            flush_locked(c);
        if (c.loaded)
            return find_locked(c, key, buffer);
        must_load = !c.loading.exchange(true);
    }
    // Another thread is loading: read the file directly meanwhile.
    if (!must_load)
        return lookup_direct(path_config_cf(), key, buffer);
    pending_reports reports;
    rb_tree* fresh = nullptr;
    const bool opened = read_config(fresh, reports);
    int result = -1;
    {
        std::scoped_lock hold(c.mutex);
        if (opened && !c.loaded) {
            c.tree = fresh;
            fresh = nullptr;
            c.loaded = true;
        }
        c.loading.store(false);
        if (c.loaded)
            result = find_locked(c, key, buffer);
    }
    if (fresh != nullptr)
        rb_destroy(&fresh, free_record);
    // Reports are made once the cache is free, so that their own lookups find it loaded.
    send_reports(reports);
    return result;
}

// A file that is missing may be in the middle of being replaced: it is tried again. One that is
// there but refused (a link, not a plain file, no right) stays so, and is not.
cfg_file* open_with_retries(const std::string& file) {
    for (int attempt = 1;; ++attempt) {
        if (cfg_file* reader = cfg_open(file, "rt"))
            return reader;
        if (attempt == kOpenAttempts || errno != ENOENT)
            return nullptr;
        std::this_thread::sleep_for(kOpenRetryDelay);
    }
}

int lookup_direct(const std::string& file, std::string_view key, std::span<char> buffer) {
    cfg_file* reader = open_with_retries(file);
    if (reader == nullptr)
        return -1;
    std::array<char, kDirectLineSize> line{};
    while (cfg_gets(line, reader) != nullptr) {
        const auto parsed = parse_line(line.data());
        if (!parsed || compare_ignoring_case(parsed->key, key) != 0)
            continue;
        const std::string value(parsed->value);
        cfg_close(reader);
        return copy_out(value, buffer, true);
    }
    const int error = std::ferror(reader->stream) ? errno : EINVAL;
    cfg_close(reader);
    errno = error;
    return -1;
}

// Reads the value into a small buffer for the number and flag getters.
std::optional<std::string> small_value(std::string_view key, int interval) {
    std::array<char, kConfigValueSize> buffer{};
    if (inifile_lookup(path_config_cf(), key, buffer, interval) < 0)
        return std::nullopt;
    return std::string(buffer.data());
}

// Above every base: ends a run of digits.
constexpr int kNotADigit = 99;

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return kNotADigit;
}

// C's unsigned conversion with base prefixes, modulo 2^32. Answers the number and where it ended.
std::uint32_t parse_number(const char* text, const char** end) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char* digits = p;
    std::uint32_t number = 0;
    while (digit_value(*p) < static_cast<int>(base)) {
        number = number * base + static_cast<std::uint32_t>(digit_value(*p));
        ++p;
    }
    if (p == digits) {
        *end = text;
        return 0;
    }
    *end = p;
    return negative ? 0u - number : number;
}

}  // namespace

bool is_config_space(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 128 && std::isspace(byte) != 0;
}

const char* skip_whitespace(const char* text) {
    while (is_config_space(*text))
        ++text;
    return text;
}

char* skip_whitespace(char* text) {
    while (is_config_space(*text))
        ++text;
    return text;
}

char* trim_trailing_whitespace(char* text) {
    char* end = text + std::strlen(text);
    while (end > text && is_config_space(end[-1]))
        --end;
    *end = '\0';
    return end;
}

int inifile_lookup(const std::string& file, std::string_view key, std::span<char> buffer, int interval) {
    if (buffer.empty()) {
        errno = ENOMEM;
        return -1;
    }
    // A lookup made while a header's host names are tested answers its default: the host test
    // reads settings itself, and reading a header again would never end.
    if (detail::in_header_test())
        return -1;
    if (file == path_config_cf() && !cache().loading.load())
        return lookup_cached(key, buffer, interval);
    return lookup_direct(file, key, buffer);
}

int inifile_get_value(const std::string& file, std::string_view key, std::span<char> buffer) {
    return inifile_lookup(file, key, buffer, kDefaultInterval);
}

char* config_get_string(std::string_view key, const char* fallback, std::span<char> buffer) {
    if (buffer.empty())
        return buffer.data();
    if (inifile_get_value(path_config_cf(), key, buffer) >= 0)
        return buffer.data();
    const std::string_view text = fallback != nullptr ? fallback : "";
    const std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

std::string config_get_string(std::string_view key, std::string_view fallback) {
    std::array<char, kConfigLineSize + 1> buffer{};
    if (inifile_get_value(path_config_cf(), key, buffer) >= 0)
        return std::string(buffer.data());
    return std::string(fallback);
}

std::string config_get_root_string(std::string_view key, std::string_view fallback) {
    if (!platform::running_as_root())
        return config_get_string(key, fallback);
    // Root reads config.cf itself, from the very file it checked: the cache may hold what the
    // group wrote before it put a file of root's back in place.
    if (std::FILE* stream = platform::open_if_only_root_writes(path_config_cf())) {
        auto* reader = new (std::nothrow) cfg_file;
        if (reader == nullptr) {
            std::fclose(stream);
            return std::string(fallback);
        }
        reader->stream = stream;
        reader->file_name = path_config_cf();
        std::optional<std::string> value;
        std::array<char, kConfigLineSize> line{};
        while (!value && cfg_gets(line, reader) != nullptr) {
            const auto parsed = parse_line(line.data());
            if (parsed && compare_ignoring_case(parsed->key, key) == 0)
                value = unquote(parsed->value);
        }
        cfg_close(reader);
        return value.value_or(std::string(fallback));
    }
    std::array<char, kConfigLineSize + 1> buffer{};
    if (inifile_get_value(path_machine_cf(), key, buffer) >= 0)
        return std::string(buffer.data());
    return std::string(fallback);
}

std::string_view driver_binding() {
    return config_get_root_string(kDriverBindingKey, kDriverPlmxvpn) == kDriverPlmxfuse ? kDriverPlmxfuse
                                                                                        : kDriverPlmxvpn;
}

int config_get_number_ex(std::string_view key, int fallback, int interval) {
    const auto value = small_value(key, interval);
    if (!value)
        return fallback;
    const char* end = nullptr;
    const std::uint32_t number = parse_number(value->c_str(), &end);
    const bool has_number = end != value->c_str();
    if (*skip_whitespace(end) != '\0') {
        detail::report({.event = msg::event::ConfigNumberInvalid,
                        .reason = msg::reason::BadValue,
                        .text = {},
                        .system_error = -1,
                        .code = msg::reason::Failure,
                        .args = {{msg::param::Key, std::string(key)}, {msg::param::Value, *value}}});
        return fallback;
    }
    if (!has_number)
        return fallback;
    return static_cast<int>(number);
}

int config_get_number(std::string_view key, int fallback) {
    return config_get_number_ex(key, fallback, kDefaultInterval);
}

int config_get_number_within(std::string_view key, int fallback, int least, int most) {
    const int number = config_get_number(key, fallback);
    if (number == fallback || (number >= least && number <= most))
        return number;
    detail::report(
        {.event = msg::event::ConfigNumberOutOfRange,
         .reason = msg::reason::BadValue,
         .text = {},
         .system_error = -1,
         .code = msg::reason::Failure,
         .args = {{msg::param::Key, std::string(key)}, {msg::param::Value, std::to_string(number)}}});
    return fallback;
}

bool config_get_flag_ex(std::string_view key, bool fallback, int interval) {
    const auto value = small_value(key, interval);
    if (!value || value->empty())
        return fallback;
    switch ((*value)[0]) {
        case '0':
        case 'D':
        case 'F':
        case 'N':
        case 'd':
        case 'f':
        case 'n':
            return false;
        case '1':
        case 'E':
        case 'T':
        case 'Y':
        case 'e':
        case 't':
        case 'y':
            return true;
        case 'O':
        case 'o':
            if (value->size() > 1 && ((*value)[1] == 'n' || (*value)[1] == 'N'))
                return true;
            if (value->size() > 1 && ((*value)[1] == 'f' || (*value)[1] == 'F'))
                return false;
            return fallback;
        default:
            return fallback;
    }
}

bool config_get_flag(std::string_view key, bool fallback) {
    return config_get_flag_ex(key, fallback, kDefaultInterval);
}

bool config_is_enabled(std::string_view key) {
    return config_get_flag_ex(key, true, 0);
}

void config_cache_flush() {
    config_cache& c = cache();
    std::scoped_lock hold(c.mutex);
    flush_locked(c);
}

void inifile_cleanup() {
    // Paths and locks are kept for the life of the process, since other threads may still use
    // them; what can be given back is the cached contents.
    config_cache_flush();
}

bool config_dir_locked() {
    return platform::file_status(path_configdir_lck()).has_value();
}

bool file_changed(const std::string& file, file_change_state& state, int interval) {
    const std::int64_t now = clock_time();
    if (now - state.last_check <= interval)
        return false;
    state.last_check = now;
    const auto status = platform::file_status(file);
    if (!status) {
        if (state.serial != 0 && !config_dir_locked()) {
            state.modified = {};
            state.serial = 0;
            return true;
        }
        return false;
    }
    if (status->modified.tv_sec == state.modified.tv_sec &&
        status->modified.tv_nsec == state.modified.tv_nsec && status->serial == state.serial)
        return false;
    if (config_dir_locked())
        return false;
    state.modified = status->modified;
    state.serial = status->serial;
    return true;
}

namespace {

// Does this line set `name` (or hold it commented out)? The whole key is compared, in any case.
bool line_sets(std::string_view line, std::string_view name) {
    std::size_t i = 0;
    while (i < line.size() && is_config_space(line[i]))
        ++i;
    if (i < line.size() && line[i] == '#') {
        ++i;
        while (i < line.size() && is_config_space(line[i]))
            ++i;
    }
    const std::size_t equals = line.find('=', i);
    if (equals == std::string_view::npos)
        return false;
    std::string_view key = line.substr(i, equals - i);
    while (!key.empty() && is_config_space(key.back()))
        key.remove_suffix(1);
    return compare_ignoring_case(key, name) == 0;
}

bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    std::array<char, kWriterPieceSize + 1> piece{};
    while (std::fgets(piece.data(), static_cast<int>(piece.size()), in) != nullptr) {
        line += piece.data();
        if (!line.empty() && line.back() == '\n')
            return true;
    }
    return !line.empty();
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace

int inifile_set_value(const std::string& file, std::string_view key, std::string_view value) {
    std::string_view name = key;
    if (!name.empty() && name.front() == '#')
        name.remove_prefix(std::min<std::size_t>(2, name.size()));
    const std::string fresh_name = file + std::string(kNewSuffix);
    file_ptr in(std::fopen(file.c_str(), "r"));
    if (!in)
        return -1;
    file_ptr out(platform::create_fresh_file(fresh_name));
    if (!out)
        return -1;
    const std::string replacement = std::string(key) + "=" + std::string(value) + "\n";
    bool replaced = false;
    bool ok = true;
    std::string line;
    bool at_line_start = true;
    while (read_line(in.get(), line)) {
        if (!replaced && line_sets(line, name)) {
            line = replacement;
            replaced = true;
        }
        ok = ok && std::fputs(line.c_str(), out.get()) >= 0;
        at_line_start = line.back() == '\n';
    }
    if (!replaced) {
        if (!at_line_start)
            ok = ok && std::fputs("\n", out.get()) >= 0;
        ok = ok && std::fputs(replacement.c_str(), out.get()) >= 0;
    }
    in.reset();
    ok = std::fflush(out.get()) == 0 && ok;
    ok = std::fclose(out.release()) == 0 && ok;
    // The new file takes the old one's rights and owner, so that the group can still write it.
    if (!ok || !platform::replace_file(fresh_name, file)) {
        std::fputs("CopyFile failed\n", stdout);
        return -1;
    }
    return 0;
}

char* strnsafe(std::span<char> destination, std::string_view source) {
    if (destination.empty())
        return destination.data();
    std::size_t out = 0;
    auto put = [&](char c) { destination[out++] = c; };
    if (destination.size() >= 6) {
        for (const char ch : source) {
            if (out >= destination.size() - kEscapeRoom)
                break;
            const auto byte = static_cast<unsigned char>(ch);
            switch (byte) {
                case '\\':
                    put('\\');
                    put('\\');
                    continue;
                case '"':
                    put('\\');
                    put('"');
                    continue;
                case '\b':
                    put('\\');
                    put('b');
                    continue;
                case '\t':
                    put('\\');
                    put('t');
                    continue;
                case '\n':
                    put('\\');
                    put('n');
                    continue;
                case '\v':
                    put('\\');
                    put('v');
                    continue;
                case '\f':
                    put('\\');
                    put('f');
                    continue;
                case '\r':
                    put('\\');
                    put('r');
                    continue;
                default:
                    break;
            }
            if (byte >= 32 && byte < 127) {
                put(ch);
            } else {
                put('\\');
                put(static_cast<char>('0' + ((byte >> 6) & 7)));
                put(static_cast<char>('0' + ((byte >> 3) & 7)));
                put(static_cast<char>('0' + (byte & 7)));
            }
        }
    }
    destination[out] = '\0';
    return destination.data();
}

char* strnsafe_str(std::span<char> destination, const char* source) {
    return strnsafe(destination, source != nullptr ? std::string_view(source) : std::string_view{});
}

}  // namespace korvell::user
