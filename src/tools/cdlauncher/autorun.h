// The CD's autorun.inf: the product title, the choice of background and up to five entry
// buttons, each a caption with one or two targets on the CD.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::cdlauncher {

inline constexpr std::size_t kTitleMax = 258;
inline constexpr std::size_t kTextMax = 259;  // caption and targets: 260 with the terminator
inline constexpr int kMaxEntries = 5;

struct Entry {
    std::string caption;
    std::string target;
    std::string second_target;
    bool operator==(const Entry&) const = default;
};

struct Autorun {
    std::string title;
    bool firewall = false;  // selects the first background picture
    std::vector<Entry> entries;
};

// "caption,target[,second target]"; a value without a comma is a caption without a target.
Entry parse_entry(std::string_view value);

// The keys of section cdstart, read from text.
Autorun parse_autorun(std::string_view text);

// Where autorun.inf is looked for: beside the launcher, then in the launcher's parent folder,
// then at the root of the launcher's drive. The first that exists, else the last.
std::filesystem::path find_autorun(const std::filesystem::path& launcher_folder,
                                   const std::filesystem::path& drive_root);

struct AutorunRead {
    Autorun autorun;
    int error = 0;  // errno when the file exists but cannot be read; every key is then empty
};
AutorunRead read_autorun(const std::filesystem::path& path);

}  // namespace korvell::cdlauncher
