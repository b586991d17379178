// Files and directories as every program opens them: a stream opened with the mode letters
// the system uses, a directory listing, a count of entries, a directory made, and a sleep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvell::user {

// Opens `name` with a mode of "r", "w" or "a" followed by any of "+", "b" or "t", "R" or "S",
// "T", "D", "c" or "n", each once (a repeated or unknown letter ends the mode). The stream, and
// its descriptor through `descriptor`; null with errno set on failure or for another first letter.
std::FILE* open_shareall(const std::string& name, std::string_view mode, int* descriptor);

// A directory listing: the names as the system lists them, "." and ".." included.
class DirStream {
  public:
    explicit DirStream(std::vector<std::string> names) : names_(std::move(names)) {}
    // The next name (valid until the next call), or null when none is left.
    const char* next();

  private:
    std::vector<std::string> names_;
    std::size_t position_ = 0;
    std::string current_;
};

inline constexpr std::size_t kDirectoryNameLength = 1013;
inline constexpr std::size_t kEntryNameLength = 255;

// A stream over the directory; one that cannot be read yields no entries. Null only when
// memory runs out.
std::unique_ptr<DirStream> opendir(std::string_view directory);
const char* readdir(DirStream& stream);
int closedir(std::unique_ptr<DirStream> stream);

// The number of entries other than "." and "..", or -1 when the directory cannot be opened.
int count_dir_entries(const std::string& directory);
// 0 when the directory was created, else -1 with errno set (an existing one gives -1).
int make_directory(const std::string& path);
// Sleeps the time rounded up to whole milliseconds; 0 returns at once.
void usleep(std::uint64_t microseconds);

}  // namespace korvell::user
