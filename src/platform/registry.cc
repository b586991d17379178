#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/no_case.h"
#include "platform/regular_file.h"

namespace korvell::platform {
namespace {

constexpr std::string_view kRegistryFile = "registry.cf";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kNewSuffix = ".new";
// The values that the console sets for the machine; they lie where the group may write.
constexpr std::string_view kConsoleValues[] = {"MinOnConnect", "MTUAdj"};
constexpr mode_t kMachineMode = 0644;
constexpr mode_t kGroupMode = 0660;
constexpr mode_t kUserMode = 0600;
constexpr mode_t kUserDirMode = 0700;
constexpr std::size_t kReadChunk = 4096;

bool is_console_value(std::string_view name) {
    return std::any_of(std::begin(kConsoleValues), std::end(kConsoleValues),
                       [name](std::string_view v) { return equal_ignoring_case(v, name); });
}

mode_t file_mode(Hive hive, std::string_view name) {
    if (hive == Hive::User)
        return kUserMode;
    return is_console_value(name) ? kGroupMode : kMachineMode;
}

std::string value_path(std::string_view key, std::string_view name) {
    std::string path(key);
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    path += '\\';
    path += name;
    return path;
}

// An open descriptor that closes itself.
struct descriptor {
    int fd = -1;
    explicit descriptor(int d) : fd(d) {}
    ~descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
};

// The file's lines; empty when it is absent. Only a regular file reached without a link is read:
// the directory may be the group's, and a FIFO there would hold the reader.
std::vector<std::string> read_lines(const std::string& file) {
    std::vector<std::string> lines;
    struct stat info {};
    const UniqueFd in = open_regular(file, info);
    if (!in)
        return lines;
    std::string text;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The value of a "path=value" line for this path, or nullopt when the line is another's.
std::optional<std::string> value_of(std::string_view line, std::string_view path) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !equal_ignoring_case(line.substr(0, equals), path))
        return std::nullopt;
    return std::string(line.substr(equals + 1));
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void make_parent(const std::string& file, Hive hive) {
    if (hive != Hive::User)
        return;
    // Only the user's own directory is made here; the installed ones come with the package.
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string dir;
    for (std::size_t at = 1; at <= slash; ++at) {
        if (file[at] == '/' || at == slash) {
            dir = file.substr(0, at == slash ? slash : at);
            ::mkdir(dir.c_str(), kUserDirMode);
        }
    }
}

// Rewrites the file under its lock: `change` edits the lines and answers false to leave the
// file as it is.
template <typename Change>
bool rewrite(Hive hive, std::string_view name, Change change) {
    const std::string file = registry_file(hive, name);
    make_parent(file, hive);
    const std::string lock_name = file + std::string(kLockSuffix);
    descriptor lock(
        ::open(lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, file_mode(hive, name)));
    if (lock.fd < 0)
        return false;
    // Whoever made the lock file, the others who may write the values must be able to open it.
    [[maybe_unused]] const int shared = ::fchmod(lock.fd, file_mode(hive, name));
    while (::flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    std::vector<std::string> lines = read_lines(file);
    if (!change(lines))
        return true;
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const std::string fresh = file + std::string(kNewSuffix);
    ::unlink(fresh.c_str());
    descriptor out(
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(hive, name)));
    if (out.fd < 0)
        return false;
    // A rewritten file keeps its owner and rights; a new one gets its hive's rights whatever
    // the umask says, so that the group can write the console's values.
    struct stat old {};
    bool kept = true;
    if (::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        [[maybe_unused]] const int owner = ::fchown(out.fd, old.st_uid, old.st_gid);
        kept = ::fchmod(out.fd, old.st_mode & 07777) == 0;
    } else {
        kept = ::fchmod(out.fd, file_mode(hive, name)) == 0;
    }
    const bool written = kept && write_all(out.fd, text) && ::fsync(out.fd) == 0;
    if (!written || ::rename(fresh.c_str(), file.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string registry_file(Hive hive, std::string_view value_name) {
    if (hive == Hive::User)
        return user_config_directory() + "/" + std::string(kRegistryFile);
    const Dir where = is_console_value(value_name) ? Dir::Config : Dir::Machine;
    return directory(where) + "/" + std::string(kRegistryFile);
}

std::optional<std::string> registry_get_string(Hive hive, std::string_view key, std::string_view name) {
    const std::string path = value_path(key, name);
    for (const auto& line : read_lines(registry_file(hive, name))) {
        if (auto value = value_of(line, path))
            return value;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> registry_get_number(Hive hive, std::string_view key, std::string_view name) {
    const auto text = registry_get_string(hive, key, name);
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

bool registry_set_string(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
    // One value a line, and "=" ends the value's path.
    constexpr std::string_view kLineBreaks = "\r\n";
    if (value.find_first_of(kLineBreaks) != std::string_view::npos ||
        key.find_first_of("=\r\n") != std::string_view::npos ||
        name.find_first_of("=\r\n") != std::string_view::npos)
        return false;
    const std::string path = value_path(key, name);
    const std::string line = path + "=" + std::string(value);
    return rewrite(hive, name, [&](std::vector<std::string>& lines) {
        for (auto& existing : lines) {
            if (value_of(existing, path)) {
                existing = line;
                return true;
            }
        }
        lines.push_back(line);
        return true;
    });
}

bool registry_set_number(Hive hive, std::string_view key, std::string_view name, std::uint32_t value) {
    return registry_set_string(hive, key, name, std::to_string(value));
}

bool registry_delete(Hive hive, std::string_view key, std::string_view name) {
    const std::string path = value_path(key, name);
    return rewrite(hive, name, [&](std::vector<std::string>& lines) {
        const auto before = lines.size();
        std::erase_if(lines,
                      [&](const std::string& existing) { return value_of(existing, path).has_value(); });
        return lines.size() != before;
    });
}

}  // namespace korvell::platform
