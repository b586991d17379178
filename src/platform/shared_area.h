// A shared area that a device handed over at open (a memfd), mapped into this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvell::platform {

class MappedArea {
  public:
    // Maps the whole area for reading; nothing with errno set when it cannot be mapped.
    static std::optional<MappedArea> map_readonly(int fd);

    MappedArea(MappedArea&& other) noexcept;
    MappedArea& operator=(MappedArea&& other) noexcept;
    MappedArea(const MappedArea&) = delete;
    MappedArea& operator=(const MappedArea&) = delete;
    ~MappedArea();

    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }

  private:
    MappedArea(void* base, std::size_t size) : base_(base), size_(size) {}
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace korvell::platform
