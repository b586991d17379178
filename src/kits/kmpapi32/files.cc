#include "kits/kmpapi32/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kits/kmpapi32/kmpapi32.h"
#include "platform/descriptor.h"

namespace korvell::kmp {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr std::size_t kReadChunk = 4096;

std::atomic<RefusedFileCallback> refused_file_callback{nullptr};

// Opened for reading without following a link and without waiting for a FIFO's writer, then
// judged on the descriptor. Nothing with errno set otherwise (EINVAL: no regular file).
platform::UniqueFd open_regular(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fd;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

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
    const platform::UniqueFd fd = open_regular(path);
    if (!fd) {
        // ELOOP: a link (O_NOFOLLOW); ENXIO: a socket; EINVAL: a FIFO or a device.
        if (errno == ELOOP || errno == ENXIO || errno == EINVAL)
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
    const bool written = ::fchmod(fd.get(), kOwnerOnly) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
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
