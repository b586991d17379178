// Opening a file for reading only as a regular file, judged on the open descriptor: a link is not
// followed and a FIFO's writer is not waited for. Header-only, so that the kits, which link
// nothing of the layer, make the same check.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/descriptor.h"

namespace korvell::platform {

// The descriptor and its status; nothing with errno set otherwise: ELOOP for a link, ENXIO for a
// socket, EINVAL for a FIFO or a device.
inline UniqueFd open_regular(const std::string& path, struct stat& info) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fd;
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

// Whether open_regular's errno says that something other than a regular file is in the way.
inline bool refused_as_irregular(int error) {
    return error == ELOOP || error == ENXIO || error == EINVAL;
}

}  // namespace korvell::platform
