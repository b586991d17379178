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
    // Maps the whole area for reading and writing (the crypto rings, which both sides change).
    static std::optional<MappedArea> map_readwrite(int fd);

    MappedArea(MappedArea&& other) noexcept;
    MappedArea& operator=(MappedArea&& other) noexcept;
    MappedArea(const MappedArea&) = delete;
    MappedArea& operator=(const MappedArea&) = delete;
    ~MappedArea();

    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }
    // Only for an area mapped with map_readwrite.
    std::span<std::uint8_t> writable_bytes() { return {static_cast<std::uint8_t*>(base_), size_}; }

  private:
    MappedArea(void* base, std::size_t size) : base_(base), size_(size) {}
    static std::optional<MappedArea> map_with(int fd, int protection);
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace korvell::platform
