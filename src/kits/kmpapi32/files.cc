#include "kits/kmpapi32/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kits/kmpapi32/kmpapi32.h"
#include "platform/regular_file.h"

namespace korvell::kmp {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr std::size_t kReadChunk = 4096;

std::atomic<RefusedFileCallback> refused_file_callback{nullptr};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

KMP_EXPORT void IKMPSetRefusedFileCallback(RefusedFileCallback callback) {
    refused_file_callback.store(callback);
}

std::optional<std::string> read_regular_file(const std::string& path) {
    struct stat info {};
    const platform::UniqueFd fd = platform::open_regular(path, info);
    if (!fd) {
        if (platform::refused_as_irregular(errno))
            if (const RefusedFileCallback callback = refused_file_callback.load())
                callback(path.c_str());
        return std::nullopt;
    }
    std::string text;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

bool replace_owner_only_file(const std::string& path, std::string_view text) {
    // A temporary left by an earlier run, or whatever another account put there, goes first: the
    // name itself is removed, never what a link names. The exclusive create then fails rather than
    // write through anything that appears meanwhile.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    platform::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
    if (!fd)
        return false;
    const bool written =
        ::fchmod(fd.get(), kOwnerOnly) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace korvell::kmp
