#include "lib/libuser/files.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "platform/descriptor.h"
#include "platform/host.h"

namespace korvell::user {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirectoryMode = 0755;
constexpr std::uint64_t kMicrosecondsPerMillisecond = 1000;

struct OpenMode {
    int flags = 0;
    char stdio[3] = {};  // what fdopen is given
};

std::optional<OpenMode> parse_mode(std::string_view mode) {
    if (mode.empty())
        return std::nullopt;
    OpenMode result;
    switch (mode[0]) {
        case 'r':
            result.flags = O_RDONLY;
            break;
        case 'w':
            result.flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            result.flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            return std::nullopt;
    }
    result.stdio[0] = mode[0];
    bool plus = false, binary_or_text = false, access = false, temporary = false, commit = false,
         short_lived = false;
    for (char letter : mode.substr(1)) {
        bool* seen = nullptr;
        switch (letter) {
            case '+':
                seen = &plus;
                break;
            case 'b':
            case 't':
                seen = &binary_or_text;
                break;
            case 'R':
            case 'S':
                seen = &access;
                break;
            case 'T':
                seen = &short_lived;
                break;
            case 'D':
                seen = &temporary;
                break;
            case 'c':
            case 'n':
                seen = &commit;
                break;
            default:
                break;
        }
        if (seen == nullptr || *seen)
            break;
        *seen = true;
    }
    if (plus) {
        result.flags = (result.flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        result.stdio[1] = '+';
    }
    return result;
}

}  // namespace

std::FILE* open_shareall(const std::string& name, std::string_view mode, int* descriptor) {
    const auto parsed = parse_mode(mode);
    if (!parsed) {
        errno = EINVAL;
        return nullptr;
    }
    // Every file is shared with other programs here; the descriptor is not passed to programs
    // this one starts.
    platform::UniqueFd fd(::open(name.c_str(), parsed->flags | O_CLOEXEC, kNewFileMode));
    if (!fd)
        return nullptr;
    std::FILE* stream = ::fdopen(fd.get(), parsed->stdio);
    if (stream == nullptr)
        return nullptr;
    const int raw = fd.release();
    if (descriptor != nullptr)
        *descriptor = raw;
    return stream;
}

const char* DirStream::next() {
    if (position_ >= names_.size())
        return nullptr;
    current_ = names_[position_++].substr(0, kEntryNameLength);
    return current_.c_str();
}

std::unique_ptr<DirStream> opendir(std::string_view directory) {
    const std::string path(directory.substr(0, kDirectoryNameLength));
    std::vector<std::string> names;
    if (auto entries = platform::list_directory(path)) {
        names = {".", ".."};
        for (auto& entry : *entries)
            names.push_back(std::move(entry.name));
    }
    return std::make_unique<DirStream>(std::move(names));
}

const char* readdir(DirStream& stream) {
    return stream.next();
}

int closedir(std::unique_ptr<DirStream> stream) {
    stream.reset();
    return 0;
}

int count_dir_entries(const std::string& directory) {
    const auto entries = platform::list_directory(directory);
    return entries ? static_cast<int>(entries->size()) : -1;
}

int make_directory(const std::string& path) {
    return platform::create_directory(path, kNewDirectoryMode) ? 0 : -1;
}

void usleep(std::uint64_t microseconds) {
    if (microseconds == 0)
        return;
    platform::sleep_for_milliseconds((microseconds + kMicrosecondsPerMillisecond - 1) /
                                     kMicrosecondsPerMillisecond);
}

}  // namespace korvell::user
