#include "lib/libvpn/esp_hooks.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/libvpn/keyed_hash.h"

namespace korvell::vpn {

namespace {

constexpr std::size_t kDesKeyAt = 14;
constexpr std::size_t kDesAuthKeyAt = 16;
constexpr std::size_t kTripleDesKeyAt = 18;
constexpr std::size_t kTripleDesAuthKeyAt = 20;
constexpr std::size_t kAesKeyAt = 14;
constexpr std::size_t kAesAuthKeyAt = 16;

constexpr std::size_t kMacKeyLengthShort = 14;
constexpr std::size_t kMacKeyLengthTriple = 18;

struct Row {
    std::uint16_t type;
    EspLayout layout;
};

constexpr Row kRows[] = {
    {1, {EspCipher::Des, EspMac::None, kDesKeyAt, bsafe::kDesKeySize, 0, 0, 0, 0}},
    {2, {EspCipher::Des, EspMac::Md5, kDesAuthKeyAt, bsafe::kDesKeySize, 24, kMacKeyLengthShort, 184, 272}},
    {3, {EspCipher::TripleDes, EspMac::None, kTripleDesKeyAt, bsafe::kTripleDesKeySize, 0, 0, 0, 0}},
    {4, {EspCipher::Des, EspMac::Sha1, kDesAuthKeyAt, bsafe::kDesKeySize, 24, kMacKeyLengthShort, 184, 280}},
    {5,
     {EspCipher::TripleDes, EspMac::Md5, kTripleDesAuthKeyAt, bsafe::kTripleDesKeySize, 44,
      kMacKeyLengthTriple, 460, 548}},
    {6,
     {EspCipher::TripleDes, EspMac::Sha1, kTripleDesAuthKeyAt, bsafe::kTripleDesKeySize, 44,
      kMacKeyLengthTriple, 460, 556}},
    {8, {EspCipher::None, EspMac::Md5, 0, 0, 24, kMacKeyLengthShort, 184, 272}},
    {9, {EspCipher::None, EspMac::Sha1, 0, 0, 24, kMacKeyLengthShort, 184, 280}},
    {10, {EspCipher::Aes, EspMac::None, kAesKeyAt, 0, 0, 0, 0, 0}},
    {11, {EspCipher::Aes, EspMac::Md5, kAesAuthKeyAt, 0, 48, kMacKeyLengthShort, 80, 168}},
    {12, {EspCipher::Aes, EspMac::Sha1, kAesAuthKeyAt, 0, 48, kMacKeyLengthShort, 80, 176}},
};

std::uint16_t le16_at(std::span<const std::uint8_t> block, std::size_t at) {
    return static_cast<std::uint16_t>(block[at] | block[at + 1] << 8);
}

std::size_t cipher_key_length(const EspLayout& layout, std::span<const std::uint8_t> block) {
    return layout.cipher_key_length != 0 ? layout.cipher_key_length : le16_at(block, kAesKeyLengthAt);
}

// The MAC of `data` by the block's key and states into `out` (16 or 20 bytes); false when the
// block is too short for its layout.
bool mac(const EspLayout& layout, std::span<const std::uint8_t> block, std::span<const std::uint8_t> data,
         std::span<std::uint8_t, kSha1Size> out) {
    const std::size_t state = layout.mac == EspMac::Md5 ? kMd5StateSize : kSha1StateSize;
    if (block.size() < layout.outer_at + state || block.size() < layout.mac_key_length_at + 2)
        return false;
    const std::size_t key_length = le16_at(block, layout.mac_key_length_at);
    if (key_length > kKeyCapacity || layout.mac_key_at + key_length > block.size())
        return false;
    const auto key = block.subspan(layout.mac_key_at, key_length);
    const unsigned flags =
        (le16_at(block, kEspOptionAt) & esp_option::StateFilled) != 0 ? kUsePrecomputed : 0;
    if (layout.mac == EspMac::Md5) {
        Md5State inner, outer;
        std::memcpy(inner.data(), block.data() + layout.inner_at, inner.size());
        std::memcpy(outer.data(), block.data() + layout.outer_at, outer.size());
        hmac_md5(data, flags, key, inner, outer, out.first<kMd5Size>());
    } else {
        Sha1State inner, outer;
        std::memcpy(inner.data(), block.data() + layout.inner_at, inner.size());
        std::memcpy(outer.data(), block.data() + layout.outer_at, outer.size());
        hmac_sha1(data, flags, key, inner, outer, out);
    }
    return true;
}

}  // namespace

std::optional<EspLayout> esp_layout(std::uint16_t esp_type) {
    for (const auto& row : kRows)
        if (row.type == esp_type)
            return row.layout;
    return std::nullopt;
}

std::size_t esp_cipher_block(EspCipher cipher) {
    switch (cipher) {
        case EspCipher::Des:
        case EspCipher::TripleDes:
            return bsafe::kDesBlock;
        case EspCipher::Aes:
            return bsafe::kAesBlock;
        case EspCipher::None:
            break;
    }
    return 0;
}

std::size_t esp_icv_length(const EspLayout& layout, std::uint16_t option) {
    if (layout.mac == EspMac::None)
        return 0;
    if ((option & esp_option::IcvCut) != 0)
        return kIcvCut;
    return layout.mac == EspMac::Md5 ? kMd5Size : kSha1Size;
}

std::size_t esp_iv_length(const EspLayout& layout, std::uint16_t option) {
    if (layout.cipher == EspCipher::None)
        return 0;
    if ((option & esp_option::Iv32) != 0)
        return 4;
    if ((option & esp_option::Iv64) != 0)
        return 8;
    return 16;
}

int esp_cipher_setup(const EspLayout& layout, std::span<const std::uint8_t> block, bsafe::Direction direction,
                     std::unique_ptr<bsafe::CipherObject>& slot) {
    slot.reset();
    if (layout.cipher == EspCipher::None)
        return bsafe::Ok;
    if (block.size() < kAesKeyLengthAt + 2)
        return bsafe::BadKey;
    const std::size_t length = cipher_key_length(layout, block);
    if (length > kKeyCapacity || layout.cipher_key_at + length > block.size())
        return bsafe::BadKey;
    const auto key = block.subspan(layout.cipher_key_at, length);
    switch (layout.cipher) {
        case EspCipher::Des:
            return bsafe::des_setup(key, direction, slot);
        case EspCipher::TripleDes:
            return bsafe::triple_des_setup(key, direction, slot);
        case EspCipher::Aes:
            return bsafe::aes_setup(key, direction, slot);
        case EspCipher::None:
            break;
    }
    return bsafe::Ok;
}

int esp_encrypt(std::uint16_t esp_type, std::span<const std::uint8_t> block, bsafe::CipherObject* cipher,
                std::span<const std::uint8_t> iv, std::span<std::uint8_t> esp, std::size_t length,
                std::size_t header_length) {
    const auto layout = esp_layout(esp_type);
    if (!layout || header_length > length)
        return static_cast<int>(EspHookError::NoRule);
    const std::uint16_t option = le16_at(block, kEspOptionAt);
    const std::size_t icv = esp_icv_length(*layout, option);
    if (length + icv > esp.size())
        return static_cast<int>(EspHookError::NoRule);
    if (layout->cipher != EspCipher::None) {
        if (cipher == nullptr)
            return static_cast<int>(EspHookError::CipherFailed);
        std::uint8_t* data = esp.data() + header_length;
        if (cipher->cbc(data, data, length - header_length, iv) != bsafe::Ok)
            return static_cast<int>(EspHookError::CipherFailed);
    }
    if (icv == 0)
        return 0;
    std::array<std::uint8_t, kSha1Size> digest{};
    if (!mac(*layout, block, esp.first(length), digest))
        return static_cast<int>(EspHookError::NoRule);
    std::copy_n(digest.begin(), icv, esp.begin() + static_cast<std::ptrdiff_t>(length));
    return static_cast<int>(icv);
}

int esp_decrypt(std::uint16_t esp_type, std::span<const std::uint8_t> block, bsafe::CipherObject* cipher,
                std::span<const std::uint8_t> iv, std::span<std::uint8_t> esp, std::size_t header_length) {
    const auto layout = esp_layout(esp_type);
    if (!layout)
        return static_cast<int>(EspHookError::NoRule);
    const std::uint16_t option = le16_at(block, kEspOptionAt);
    const std::size_t icv = esp_icv_length(*layout, option);
    if (esp.size() < header_length + icv)
        return static_cast<int>(EspHookError::NoRule);
    const std::size_t covered = esp.size() - icv;
    // An ICV that the type carries is always checked: a packet accepted unchecked could be anyone's.
    if (icv != 0) {
        std::array<std::uint8_t, kSha1Size> digest{};
        if (!mac(*layout, block, esp.first(covered), digest))
            return static_cast<int>(EspHookError::NoRule);
        if (CRYPTO_memcmp(digest.data(), esp.data() + covered, icv) != 0)
            return static_cast<int>(EspHookError::IcvMismatch);
    }
    if (layout->cipher != EspCipher::None) {
        if (cipher == nullptr)
            return static_cast<int>(EspHookError::CipherFailed);
        std::uint8_t* data = esp.data() + header_length;
        if (cipher->cbc(data, data, covered - header_length, iv) != bsafe::Ok)
            return static_cast<int>(EspHookError::CipherFailed);
    }
    return static_cast<int>(icv);
}

}  // namespace korvell::vpn
