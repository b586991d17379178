#include "platform/dirs.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvell::platform {
namespace {

constexpr std::string_view kInstallVariable = "VURIROZOD";
constexpr std::string_view kRunSubdirectory = "run";
constexpr std::size_t kServicesBufferSize = 1024;

std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::optional<std::string> install_root() {
    const char* value = std::getenv(kInstallVariable.data());
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return without_trailing_separators(value);
}

std::string installed_directory(Dir which) {
    switch (which) {
        case Dir::Programs:
            return "/usr/lib/korvell-vpn";
        case Dir::Machine:
            return "/etc/korvell-vpn";
        case Dir::Config:
            return "/var/lib/korvell-vpn";
        case Dir::Logs:
            return "/var/log/korvell-vpn";
        case Dir::Run:
            return "/run/korvell-vpn";
    }
    return "/var/lib/korvell-vpn";
}

std::string directory(Dir which) {
    auto root = install_root();
    if (!root)
        return installed_directory(which);
    if (which == Dir::Run)
        return *root + "/" + std::string(kRunSubdirectory);
    return *root;
}

std::string user_config_directory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/')
        return without_trailing_separators(xdg) + "/korvell-vpn";
    const char* home = std::getenv("HOME");
    std::string base = (home != nullptr && *home != '\0') ? without_trailing_separators(home) : std::string{};
    return base + "/.config/korvell-vpn";
}

std::optional<FileStatus> file_status(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileStatus{.is_directory = S_ISDIR(status.st_mode),
                      .modified = status.st_mtim,
                      .serial = static_cast<std::uint64_t>(status.st_ino)};
}

bool make_directory(const std::string& path, std::uint32_t mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::FILE* create_fresh_file(const std::string& path) {
    constexpr mode_t kFreshFileMode = 0600;  // replace_file gives it the rights of the file it replaces
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFreshFileMode);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

bool replace_file(const std::string& fresh, const std::string& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        // The owner first: a change of owner clears the set-id bits that the mode then restores.
        [[maybe_unused]] const int owner = ::chown(fresh.c_str(), old.st_uid, old.st_gid);
        if (::chmod(fresh.c_str(), old.st_mode & 07777) != 0)
            return false;
    }
    return std::rename(fresh.c_str(), target.c_str()) == 0;
}

bool place_new_file(const std::string& fresh, const std::string& target) {
    return ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
}

std::optional<std::uint16_t> service_port(std::string_view name) {
    const std::string service(name);
    servent entry{};
    servent* found = nullptr;
    std::array<char, kServicesBufferSize> scratch{};
    if (::getservbyname_r(service.c_str(), nullptr, &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::optional<ServiceEntry> lookup_service(std::string_view name, std::string_view protocol) {
    const std::string service(name);
    const std::string proto(protocol);
    servent entry{};
    servent* found = nullptr;
    std::array<char, kServicesBufferSize> scratch{};
    if (::getservbyname_r(service.c_str(), proto.empty() ? nullptr : proto.c_str(), &entry, scratch.data(),
                          scratch.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return ServiceEntry{ntohs(static_cast<std::uint16_t>(found->s_port)),
                        found->s_proto ? found->s_proto : ""};
}

}  // namespace korvell::platform
