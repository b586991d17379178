// The launcher's column of buttons: the entries of autorun.inf, then Browse and Exit, laid out
// by their count; which button a point or an accelerator names; and what a button does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/cdlauncher/autorun.h"

namespace korvell::cdlauncher {

// Resource strings of the launcher.
enum class Text : int {
    Welcome = 1,
    ErrorCaption = 2,
    Browse = 3,
    Exit = 4,
    Failed = 5,
    NoPrivileges = 6,
    NoViewer = 7,
    FaceName = 20,
    PointSize = 21,
};
std::string text(Text id);
std::string text_by_id(int id);  // empty for an unknown id
// The first "%s" of a resource string replaced by `value`, the "%u" by `code`.
std::string fill(Text id, const std::string& value, unsigned code = 0);

struct Button {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    int text_id = 0;  // shown when the caption is empty
    std::string caption;
    std::string target;
    std::string second_target;
    bool contains(int px, int py) const { return px >= x && px <= x + width && py >= y && py <= y + height; }
    std::string label() const { return caption.empty() ? text_by_id(text_id) : caption; }
};

inline constexpr int kButtonX = 33;
inline constexpr int kButtonWidth = 428;
inline constexpr int kButtonHeight = 23;

// Entries (at most five used), then Browse and Exit, each at its place in the column.
std::vector<Button> build_buttons(const std::vector<Entry>& entries);

// The button under a point, edges included.
std::optional<std::size_t> button_at(const std::vector<Button>& buttons, int x, int y);

enum class Accelerator { AltI, AltB, AltX };
// Alt+I, Alt+B and Alt+X run the buttons 0, 1 and 2, whatever they are; a key whose button
// does not exist does nothing.
std::optional<std::size_t> accelerator_button(const std::vector<Button>& buttons, Accelerator key);

enum class ButtonKind { Entry, Browse, Exit };
ButtonKind kind_of(const std::vector<Button>& buttons, std::size_t index);

// A target whose '.' lies within its last four characters is a document; any other a folder
// holding a setup program.
bool is_document(const std::string& target);

// The folder a target is taken from: the launcher's parent folder, or the drive root when the
// target is not there. An empty target names the parent folder itself.
std::filesystem::path base_folder(const std::filesystem::path& launcher_folder,
                                  const std::filesystem::path& drive_root, const std::string& target);

// xdg-open's exit codes: 3 when it has no way at all to open the file, 4 when the desktop's own
// opener failed, which is also how a desktop says that no program takes the file's type.
inline constexpr int kOpenerNoMethod = 3;
inline constexpr int kOpenerFailed = 4;

// What a failed open of a document shows: the viewer message when no program takes the file,
// else the error with the opener's exit code. `has_viewer`: the desktop names a program for
// the file's type.
enum class OpenFailure { NoViewer, Failed };
OpenFailure open_failure(int opener_code, bool has_viewer);

// The setup program of a folder target: the first program ("name.exe", or an executable
// "name") beside which "name.ini" lies, in name order. Nothing when there is none.
std::optional<std::filesystem::path> setup_program(const std::filesystem::path& folder);

// The caption font's height in pixels: its point size (string 21) at 96 pixels an inch,
// rounded to the nearest pixel as the system's MulDiv rounds.
int caption_font_pixels();

// The mount point that holds a path: the launcher's "drive root".
std::filesystem::path mount_point(const std::filesystem::path& path);

}  // namespace korvell::cdlauncher
