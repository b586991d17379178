// MD4 (RFC 1320), the digest of S/Key one-time passwords.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvell::skey {

inline constexpr std::size_t kMd4DigestSize = 16;
using Md4Digest = std::array<std::uint8_t, kMd4DigestSize>;

class Md4 {
  public:
    Md4() { begin(); }
    void begin();
    void update(std::span<const std::uint8_t> data);
    Md4Digest finish();

  private:
    void transform(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_{};
    std::uint64_t bytes_ = 0;
    std::array<std::uint8_t, 64> pending_{};
};

Md4Digest md4(std::span<const std::uint8_t> data);

}  // namespace korvell::skey
