// The RC2 block cipher of RFC 2268, whose key schedule travels inside swIPe-style key blocks:
// 64 16-bit words stored little-endian, 128 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvell::vpn {

inline constexpr std::size_t kRc2Block = 8;
inline constexpr unsigned kRc2MaxEffectiveBits = 40;
inline constexpr std::size_t kRc2KeyBytes = 5;  // 40 effective bits

struct Rc2Schedule {
    std::array<std::uint8_t, 128> bytes{};
    std::uint16_t word(std::size_t i) const {
        return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
};
static_assert(sizeof(Rc2Schedule) == 128);

// The key expansion of RFC 2268 for any effective key size from 1 to 1024 bits.
void rc2_expand_key(Rc2Schedule& schedule, std::span<const std::uint8_t> key, unsigned effective_bits);
// The expansion as the tunnels use it: 0 or anything above 40 effective bits is taken as 40.
void rc2_set_key(Rc2Schedule& schedule, std::span<const std::uint8_t> key, unsigned effective_bits);
// Takes up to five key bytes (the rest zero) and expands them with 40 effective bits.
void rc2_key_from_bytes(std::span<const std::uint8_t> key, Rc2Schedule& schedule);

void rc2_encrypt(const Rc2Schedule& schedule, std::span<std::uint8_t, kRc2Block> out,
                 std::span<const std::uint8_t, kRc2Block> in);
void rc2_decrypt(const Rc2Schedule& schedule, std::span<std::uint8_t, kRc2Block> out,
                 std::span<const std::uint8_t, kRc2Block> in);

enum class Rc2Direction { Decrypt = 0, Encrypt = 1 };

// CBC over whole 8-byte blocks; a trailing partial block is left as it is. `iv` is updated in place
// to the last ciphertext block, and `in` and `out` may be the same bytes.
void rc2_cbc(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const Rc2Schedule& schedule,
             std::span<std::uint8_t, kRc2Block> iv, Rc2Direction direction);

}  // namespace korvell::vpn
