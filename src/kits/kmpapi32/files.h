// The kit's files (the profile, the protected key file) lie in a directory that accounts other
// than root may write: they are read without following a link and only as regular files, and the
// key file is replaced by a fresh file that nothing else can have made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvell::kmp {

// The whole file. Nothing when it cannot be opened or read; a link, a FIFO or a device is also
// handed to the refused-file callback, and otherwise counts as missing.
std::optional<std::string> read_regular_file(const std::string& path);
// Writes `text` to a fresh owner-only file beside `path` and renames it over `path`; false when a
// step fails, with nothing left behind.
bool replace_owner_only_file(const std::string& path, std::string_view text);

}  // namespace korvell::kmp
