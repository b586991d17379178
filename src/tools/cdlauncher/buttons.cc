#include "tools/cdlauncher/buttons.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace korvell::cdlauncher {

namespace {

struct StringRow {
    Text id;
    const char* text;
};
constexpr StringRow kStrings[] = {
    {Text::Welcome, "Welcome to %s"},
    {Text::ErrorCaption, "%s Error"},
    {Text::Browse, "&Browse the CD"},
    {Text::Exit, "E&xit"},
    {Text::Failed, "An error occured trying to %s.\n\nReturned error code is %u."},
    {Text::NoPrivileges,
     "You do not have sufficient privileges to %s.\n\nPlease log in as an administrator to complete the "
     "installation."},
    {Text::NoViewer, "A viewer must be installed to read this file."},
    {Text::FaceName, "Arial Bold"},
    {Text::PointSize, "11"},
};

// First button's y and the step to the next, by the number of buttons.
struct ColumnLayout {
    int count, first_y, step;
};
constexpr ColumnLayout kLayouts[] = {
    {3, 154, 60}, {4, 138, 50}, {5, 129, 42}, {6, 119, 37}, {7, 114, 32}, {2, 114, 32},
};

constexpr std::size_t kAcceleratorButton[] = {0, 1, 2};  // Alt+I, Alt+B, Alt+X

constexpr int kPointsPerInch = 72;
constexpr int kPixelsPerInch = 96;
constexpr int kDefaultPoints = 11;

Button fixed_button(Text id) {
    Button button;
    button.text_id = static_cast<int>(id);
    return button;
}

}  // namespace

std::string text_by_id(int id) {
    for (const auto& row : kStrings)
        if (static_cast<int>(row.id) == id)
            return row.text;
    return {};
}

std::string text(Text id) {
    return text_by_id(static_cast<int>(id));
}

std::string fill(Text id, const std::string& value, unsigned code) {
    auto result = text(id);
    if (const auto at = result.find("%s"); at != std::string::npos)
        result.replace(at, 2, value);
    if (const auto at = result.find("%u"); at != std::string::npos)
        result.replace(at, 2, std::to_string(code));
    return result;
}

std::vector<Button> build_buttons(const std::vector<Entry>& entries) {
    std::vector<Button> buttons;
    for (const auto& entry : entries) {
        if (buttons.size() == static_cast<std::size_t>(kMaxEntries))
            break;
        Button button;
        button.caption = entry.caption;
        button.target = entry.target;
        button.second_target = entry.second_target;
        buttons.push_back(std::move(button));
    }
    buttons.push_back(fixed_button(Text::Browse));
    buttons.push_back(fixed_button(Text::Exit));
    const auto* layout = std::find_if(std::begin(kLayouts), std::end(kLayouts), [&](const ColumnLayout& row) {
        return row.count == static_cast<int>(buttons.size());
    });
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i].x = kButtonX;
        buttons[i].y = layout->first_y + static_cast<int>(i) * layout->step;
        buttons[i].width = kButtonWidth;
        buttons[i].height = kButtonHeight;
    }
    return buttons;
}

std::optional<std::size_t> button_at(const std::vector<Button>& buttons, int x, int y) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i].contains(x, y))
            return i;
    return std::nullopt;
}

std::optional<std::size_t> accelerator_button(const std::vector<Button>& buttons, Accelerator key) {
    const auto index = kAcceleratorButton[static_cast<std::size_t>(key)];
    if (index >= buttons.size())
        return std::nullopt;
    return index;
}

ButtonKind kind_of(const std::vector<Button>& buttons, std::size_t index) {
    if (index + 1 == buttons.size())
        return ButtonKind::Exit;
    if (index + 2 == buttons.size())
        return ButtonKind::Browse;
    return ButtonKind::Entry;
}

bool is_document(const std::string& target) {
    const auto dot = target.rfind('.');
    return dot != std::string::npos && target.size() - dot <= 4;
}

std::filesystem::path base_folder(const std::filesystem::path& launcher_folder,
                                  const std::filesystem::path& drive_root, const std::string& target) {
    auto parent = launcher_folder.parent_path();
    std::error_code error;
    if (std::filesystem::exists(parent / target, error))
        return parent;
    return drive_root;
}

OpenFailure open_failure(int opener_code, bool has_viewer) {
    if (opener_code == kOpenerNoMethod || (opener_code == kOpenerFailed && !has_viewer))
        return OpenFailure::NoViewer;
    return OpenFailure::Failed;
}

std::optional<std::filesystem::path> setup_program(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> candidates;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
        if (item.is_regular_file(error))
            candidates.push_back(item.path());
    std::sort(candidates.begin(), candidates.end());
    for (const auto& path : candidates) {
        auto stem = path.filename().string();
        const bool exe = path.extension() == ".exe";
        if (exe)
            stem = path.stem().string();
        else if (path.has_extension() || ::access(path.c_str(), X_OK) != 0)
            continue;
        if (std::filesystem::is_regular_file(folder / (stem + ".ini"), error))
            return path;
    }
    return std::nullopt;
}

int caption_font_pixels() {
    const auto size = text(Text::PointSize);
    int points = kDefaultPoints;
    std::from_chars(size.data(), size.data() + size.size(), points);
    return (points * kPixelsPerInch + kPointsPerInch / 2) / kPointsPerInch;
}

std::filesystem::path mount_point(const std::filesystem::path& path) {
    std::error_code error;
    auto current = std::filesystem::weakly_canonical(path, error);
    if (error)
        current = path;
    struct stat status {};
    if (::stat(current.c_str(), &status) != 0)
        return current.root_path();
    const auto device = status.st_dev;
    while (current.has_parent_path() && current != current.parent_path()) {
        struct stat above {};
        if (::stat(current.parent_path().c_str(), &above) != 0 || above.st_dev != device)
            break;
        current = current.parent_path();
    }
    return current;
}

}  // namespace korvell::cdlauncher
