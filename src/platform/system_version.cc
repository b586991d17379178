#include "platform/system_version.h"

#include <sys/utsname.h>

#include <charconv>
#include <fstream>

namespace korvell::platform {

namespace {

// A decimal number at the front of `text`, which is advanced past it.
std::optional<unsigned> take_number(std::string_view& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{})
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// The operating system's identification file; its PRETTY_NAME is the name shown to people.
constexpr const char* kOsRelease = "/etc/os-release";
constexpr std::string_view kPrettyName = "PRETTY_NAME=";

}  // namespace

std::optional<SystemVersion> parse_system_release(std::string_view release) {
    const auto major = take_number(release);
    if (!major || release.empty() || release.front() != '.')
        return std::nullopt;
    release.remove_prefix(1);
    const auto minor = take_number(release);
    if (!minor)
        return std::nullopt;
    return SystemVersion{*major, *minor};
}

std::optional<SystemVersion> system_version() {
    utsname names{};
    if (::uname(&names) != 0)
        return std::nullopt;
    return parse_system_release(names.release);
}

std::optional<SystemDescription> system_description() {
    utsname names{};
    if (::uname(&names) != 0)
        return std::nullopt;
    SystemDescription description{names.sysname, names.sysname, names.release, names.version};
    std::ifstream release(kOsRelease);
    for (std::string line; std::getline(release, line);) {
        if (!line.starts_with(kPrettyName))
            continue;
        // Quoted or not; a quote inside the name is dropped with the rest.
        description.name = line.substr(kPrettyName.size());
        std::erase(description.name, '"');
    }
    return description;
}

}  // namespace korvell::platform
