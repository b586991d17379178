// Files that one process writes whole and others read whole, in directories that other
// accounts may write: no link is followed, and a reader never sees half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvell::platform {

// The contents of a regular file of at most `limit` bytes; nothing with errno set when it is
// missing, a link, not a regular file (EINVAL), larger (EFBIG) or unreadable.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::size_t limit);

// Writes the bytes to a fresh file beside `path` and renames it over `path`; false with errno
// set, leaving whatever was there.
bool write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace korvell::platform
