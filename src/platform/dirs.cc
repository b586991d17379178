#include "platform/dirs.h"

#include <cstdlib>
#include <string_view>

namespace korvell::platform {
namespace {

constexpr std::string_view kInstallVariable = "VURIROZOD";
constexpr std::string_view kRunSubdirectory = "run";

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

}  // namespace korvell::platform
