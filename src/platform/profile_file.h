// Profile files ("name.inf", "name.ini"): [section] headers and key=value lines. Section and key
// names are matched without regard to case, values are taken without surrounding blanks, and a
// line that is neither (a comment, junk) is skipped, so that any file reads without failing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvell::platform {

struct NoCaseLess {
    bool operator()(std::string_view a, std::string_view b) const;
};

using ProfileSection = std::map<std::string, std::string, NoCaseLess>;

// The keys of one section as the first occurrence of each gives them. Nothing with errno set
// when the file cannot be read; a file without the section gives an empty one. Files larger
// than kProfileMaxBytes are read up to that size.
inline constexpr std::size_t kProfileMaxBytes = 1 << 20;
std::optional<ProfileSection> read_profile_section(const std::string& path, std::string_view section);

// The same over text already read.
ProfileSection parse_profile_section(std::string_view text, std::string_view section);

}  // namespace korvell::platform
