#include "platform/system_version.h"

#include <sys/utsname.h>

#include <charconv>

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

}  // namespace korvell::platform
