#include "platform/shared_area.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace korvell::platform {

std::optional<MappedArea> MappedArea::map_with(int fd, int protection) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return std::nullopt;
    if (status.st_size <= 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* base = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return std::nullopt;
    return MappedArea(base, size);
}

std::optional<MappedArea> MappedArea::map_readonly(int fd) {
    return map_with(fd, PROT_READ);
}

std::optional<MappedArea> MappedArea::map_readwrite(int fd) {
    return map_with(fd, PROT_READ | PROT_WRITE);
}

MappedArea::MappedArea(MappedArea&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedArea& MappedArea::operator=(MappedArea&& other) noexcept {
    if (this != &other) {
        if (base_ != nullptr)
            ::munmap(base_, size_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedArea::~MappedArea() {
    if (base_ != nullptr)
        ::munmap(base_, size_);
}

}  // namespace korvell::platform
