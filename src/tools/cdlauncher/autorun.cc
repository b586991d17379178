#include "tools/cdlauncher/autorun.h"

#include <cerrno>
#include <string>

#include "platform/profile_file.h"

namespace korvell::cdlauncher {

namespace {

constexpr std::string_view kSection = "cdstart";
constexpr std::string_view kEntryKey = "HOTKEYTITLE";

std::string bounded(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, limit));
}

Autorun from_section(const platform::ProfileSection& keys) {
    Autorun autorun;
    const auto value = [&](const std::string& key) -> std::string_view {
        const auto found = keys.find(key);
        return found == keys.end() ? std::string_view() : std::string_view(found->second);
    };
    autorun.title = bounded(value("TITLE"), kTitleMax);
    autorun.firewall = !value("FIREWALL").empty();
    for (int number = 1; number <= kMaxEntries; ++number) {
        const auto key = std::string(kEntryKey) + std::to_string(number);
        if (keys.contains(key))
            autorun.entries.push_back(parse_entry(value(key)));
    }
    return autorun;
}

}  // namespace

Entry parse_entry(std::string_view value) {
    Entry entry;
    const auto first = value.find(',');
    entry.caption = bounded(value.substr(0, first), kTextMax);
    if (first == std::string_view::npos)
        return entry;
    const auto rest = value.substr(first + 1);
    const auto second = rest.find(',');
    entry.target = bounded(rest.substr(0, second), kTextMax);
    if (second != std::string_view::npos)
        entry.second_target = bounded(rest.substr(second + 1), kTextMax);
    return entry;
}

Autorun parse_autorun(std::string_view text) {
    return from_section(platform::parse_profile_section(text, kSection));
}

std::filesystem::path find_autorun(const std::filesystem::path& launcher_folder,
                                   const std::filesystem::path& drive_root) {
    constexpr const char* kName = "autorun.inf";
    std::error_code error;
    for (const auto& folder : {launcher_folder, launcher_folder.parent_path()})
        if (std::filesystem::exists(folder / kName, error))
            return folder / kName;
    return drive_root / kName;
}

AutorunRead read_autorun(const std::filesystem::path& path) {
    errno = 0;
    const auto keys = platform::read_profile_section(path.string(), kSection);
    if (!keys)
        // A missing file leaves every key empty without a word; any other failure is shown.
        return {{}, errno == ENOENT ? 0 : (errno != 0 ? errno : EIO)};
    return {from_section(*keys), 0};
}

}  // namespace korvell::cdlauncher
