// The ESP payload cipher and ICV by `esp_type`: encrypt the bytes after the ESP header and append
// the ICV, or check the ICV and decrypt. Both the tunnel daemon and the driver's kernel path call
// these on a direction's ESP key block and the cipher object made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/libbsafe/cipher.h"

namespace korvell::vpn {

enum class EspCipher { None, Des, TripleDes, Aes };
enum class EspMac { None, Md5, Sha1 };

// Where an ESP key block of one type keeps its keys and precomputed digest states.
struct EspLayout {
    EspCipher cipher;
    EspMac mac;
    std::size_t cipher_key_at;
    std::size_t cipher_key_length;  // 0: the u16 at kAesKeyLengthAt says
    std::size_t mac_key_at;
    std::size_t mac_key_length_at;
    std::size_t inner_at;
    std::size_t outer_at;
};

inline constexpr std::size_t kEspSpiAt = 0;
inline constexpr std::size_t kEspOptionAt = 4;
inline constexpr std::size_t kAesKeyLengthAt = 12;

// ESP block option bits.
namespace esp_option {
inline constexpr std::uint16_t StateFilled = 0x1;
inline constexpr std::uint16_t CheckIcv = 0x2;
inline constexpr std::uint16_t IcvCut = 0x20;
inline constexpr std::uint16_t Iv32 = 0x200;
inline constexpr std::uint16_t Iv64 = 0x400;
inline constexpr std::uint16_t Pad16 = 0x800;
}  // namespace esp_option

inline constexpr std::size_t kIcvCut = 12;

// Nothing for a type without a rule.
std::optional<EspLayout> esp_layout(std::uint16_t esp_type);
std::size_t esp_cipher_block(EspCipher cipher);  // 0 for none
// ICV bytes that a packet of this type and option word carries.
std::size_t esp_icv_length(const EspLayout& layout, std::uint16_t option);
// IV bytes in the ESP header: 0 without a cipher, else 4, 8 or 16 by the option word.
std::size_t esp_iv_length(const EspLayout& layout, std::uint16_t option);

// The cipher object of one direction from the block's key; 0, or a bsafe result.
int esp_cipher_setup(const EspLayout& layout, std::span<const std::uint8_t> block, bsafe::Direction direction,
                     std::unique_ptr<bsafe::CipherObject>& slot);

enum class EspHookError : int { NoRule = -1, IcvMismatch = -2, CipherFailed = -3 };

// `esp` runs from the ESP header to the end of the trailer and must have room for the ICV after
// it. Encrypts after `header_length` bytes with `iv` (the cipher's full IV) and appends the ICV.
// The ICV length, or a negative EspHookError.
int esp_encrypt(std::uint16_t esp_type, std::span<const std::uint8_t> block, bsafe::CipherObject* cipher,
                std::span<const std::uint8_t> iv, std::span<std::uint8_t> esp, std::size_t length,
                std::size_t header_length);

// `esp` runs from the ESP header to the end of the ICV. Checks the ICV (every byte), then decrypts
// in place after `header_length`. The ICV length, or a negative EspHookError.
int esp_decrypt(std::uint16_t esp_type, std::span<const std::uint8_t> block, bsafe::CipherObject* cipher,
                std::span<const std::uint8_t> iv, std::span<std::uint8_t> esp, std::size_t header_length);

}  // namespace korvell::vpn
