#include "platform/shared_area.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/named_event.h"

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

namespace {

constexpr mode_t kNamedAreaMode = 0600;

// Names are single components of the run directory.
std::string named_area_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return {};
    const std::string directory = run_directory();
    if (directory.empty())
        return {};
    return directory + "/" + std::string(name);
}

}  // namespace

UniqueFd create_named_area(std::string_view name, std::size_t size) {
    const std::string path = named_area_path(name);
    if (path.empty() || size == 0) {
        errno = EINVAL;
        return UniqueFd();
    }
    (void)::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNamedAreaMode));
    if (!fd)
        return fd;
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const int saved = errno;
        (void)::unlink(path.c_str());
        errno = saved;
        return UniqueFd();
    }
    return fd;
}

UniqueFd open_named_area(std::string_view name) {
    const std::string path = named_area_path(name);
    if (path.empty()) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
}

void remove_named_area(std::string_view name) {
    if (const std::string path = named_area_path(name); !path.empty())
        (void)::unlink(path.c_str());
}

}  // namespace korvell::platform
