// The running system: its kernel's version, from the release that uname(2) reports, and the
// names it gives itself.
#pragma once

#include <optional>
#include <string>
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

struct SystemDescription {
    std::string name;  // the distribution's own name for itself, else the kernel's name
    std::string kernel;
    std::string release;
    std::string version;  // the kernel's build
};

// Nothing when the kernel's names cannot be read.
std::optional<SystemDescription> system_description();

}  // namespace korvell::platform
