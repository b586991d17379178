// The version of the running system's kernel, from the release that uname(2) reports.
#pragma once

#include <optional>
#include <string_view>

namespace korvell::platform {

struct SystemVersion {
    unsigned major = 0;
    unsigned minor = 0;
};

// The running kernel's version; nothing when its release cannot be read.
std::optional<SystemVersion> system_version();

// The major and minor numbers that open a release text such as "6.1.0-18-amd64".
std::optional<SystemVersion> parse_system_release(std::string_view release);

}  // namespace korvell::platform
