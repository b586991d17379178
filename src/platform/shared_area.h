// Shared areas mapped into this process: one that a device handed over at open (a memfd), or a
// named one that another process opens by its name (a file in the run directory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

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

// Creates the named area anew with `size` zero bytes, readable and writable by this account
// alone; a leftover of the same name is replaced. Invalid with errno set on failure.
UniqueFd create_named_area(std::string_view name, std::size_t size);
// Opens an existing named area for reading and writing; no link is followed.
UniqueFd open_named_area(std::string_view name);
// Removes the name; areas already open stay usable.
void remove_named_area(std::string_view name);

}  // namespace korvell::platform
