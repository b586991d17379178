// The encryption of the user database and of the caller's preferences: a pad count, the bytes and
// their padding behind an MD5 of them, all under triple DES in CBC mode with keys derived from a
// pass phrase. Blobs of single DES ("D") are still read.
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "lib/libbsafe/cipher.h"
#include "lib/libuser/md5.h"
#include "lib/libuser/random.h"
#include "mobile/vantaapi/vantaapi.h"
#include "platform/wire.h"

namespace korvell::vantaapi {

namespace {

constexpr std::uint8_t kTripleDes = '3';
constexpr std::uint8_t kSingleDes = 'D';
constexpr std::uint8_t kMarkM = 'M';
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kIvOffset = 8;
constexpr std::size_t kDigestOffset = 16;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMinimumSize = 40;
constexpr std::size_t kPassphraseMax = 64;
constexpr std::size_t kHalfArea = 32;
constexpr std::uint32_t kStirMask = 1023;
constexpr int kStrength = 1;

// The fixed texts of the key derivation; every build that is to read the same files keeps them.
constexpr std::string_view kText1 = "Korvell client data: the first key half";    // 39
constexpr std::string_view kText2 = "closes the first digest of the key.";        // 35
constexpr std::string_view kText3 = "Korvell client data, second key half made";  // 41
constexpr std::string_view kText4 = "and this closes the second digest.";         // 34
static_assert(kText1.size() == 39 && kText2.size() == 35 && kText3.size() == 41 && kText4.size() == 34);
constexpr std::size_t kText3Used = 40;

using Keys = std::array<std::uint8_t, bsafe::kTripleDesKeySize>;

void odd_parity(std::span<std::uint8_t> key) {
    for (auto& byte : key) {
        const int ones = __builtin_popcount(byte & 0xFE);
        byte = static_cast<std::uint8_t>((byte & 0xFE) | ((ones % 2 == 0) ? 1 : 0));
    }
}

Keys derive_keys(const char* passphrase) {
    const std::size_t length = passphrase != nullptr ? strnlen(passphrase, kPassphraseMax) : 0;
    // Two 32-byte halves side by side, and zeros behind them for the second digest's run.
    std::array<std::uint8_t, 3 * kHalfArea> areas{};
    std::size_t even = 0;
    std::size_t odd = kHalfArea;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<std::uint8_t>(passphrase[i]);
        if (i % 2 == 0)
            areas[even++] = c;
        else
            areas[odd++] = c;
    }
    if (length % 2 == 1) {
        // The last even character keeps its high nibble; its low nibble moves to the second half.
        const std::uint8_t last = areas[even - 1];
        areas[even - 1] = static_cast<std::uint8_t>(last & 0xF0);
        areas[odd] = static_cast<std::uint8_t>((last & 0x0F) << 4);
    }
    const auto with_nul = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size() + 1);
    };
    user::Md5 first;
    first.update(with_nul(kText1))
        .update(std::span<const std::uint8_t>(areas.data(), length))
        .update(with_nul(kText2));
    const auto d1 = first.finish();
    user::Md5 second;
    second
        .update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kText3.data()), kText3Used))
        .update(std::span<const std::uint8_t>(areas.data() + kHalfArea, length))
        .update(with_nul(kText4));
    const auto d2 = second.finish();
    Keys keys{};
    std::memcpy(keys.data(), d1.data(), 8);
    std::memcpy(keys.data() + 8, d1.data() + 8, 4);
    std::memcpy(keys.data() + 12, d2.data(), 4);
    std::memcpy(keys.data() + 16, d2.data() + 4, 8);
    odd_parity(keys);
    return keys;
}

int run_cipher(std::uint8_t kind, std::uint8_t* bytes, std::size_t length, const Keys& keys,
               const std::uint8_t* iv, bsafe::Direction direction) {
    const std::span<const std::uint8_t, kBlock> vector(iv, kBlock);
    if (kind == kSingleDes)
        return bsafe::bsafe_des_cbc(bytes, bytes, length, std::span<const std::uint8_t, 8>(keys.data(), 8),
                                    vector, direction);
    return bsafe::bsafe_3des_cbc(bytes, bytes, length, std::span<const std::uint8_t, 24>(keys), vector,
                                 direction);
}

}  // namespace

unsigned VantaData::VantaEncrypt(const char* passphrase) {
    const std::size_t n = data_ != nullptr ? length_ : 0;
    const std::size_t pad = kBlock - 1 - n % kBlock;
    const std::size_t total = kHeaderSize + 1 + n + pad;
    auto* out = static_cast<std::uint8_t*>(VantaAllocate(static_cast<unsigned>(total)));
    if (out == nullptr)
        return rc::NoMemory;
    std::memset(out, 0, total);
    out[0] = kTripleDes;
    out[1] = kMarkM;
    for (std::size_t word = 0; word < 2; ++word) {
        const wire::le32 value = user::crypt_random(kStirMask, kStrength);
        std::memcpy(out + kIvOffset + 4 * word, &value, sizeof(value));
    }
    out[kHeaderSize] = static_cast<std::uint8_t>(pad);
    if (n != 0)
        std::memcpy(out + kHeaderSize + 1, data_, n);
    const auto digest = user::Md5::of(std::span<const std::uint8_t>(out + kHeaderSize, total - kHeaderSize));
    std::memcpy(out + kDigestOffset, digest.data(), digest.size());
    const Keys keys = derive_keys(passphrase);
    if (run_cipher(kTripleDes, out + kDigestOffset, total - kDigestOffset, keys, out + kIvOffset,
                   bsafe::Direction::Encrypt) != 0) {
        VantaDeallocate(out);
        return rc::NoMemory;
    }
    VantaDeallocate(data_);
    data_ = out;
    length_ = static_cast<std::uint32_t>(total);
    return rc::Success;
}

unsigned VantaData::VantaDecrypt(const char* passphrase) {
    if (data_ == nullptr || length_ % kBlock != 0 || length_ < kMinimumSize)
        return rc::TamperedData;
    if ((data_[0] != kTripleDes && data_[0] != kSingleDes) || data_[1] != kMarkM)
        return rc::UnsupportedEncryption;
    std::vector<std::uint8_t> work(data_, data_ + length_);
    const Keys keys = derive_keys(passphrase);
    if (run_cipher(work[0], work.data() + kDigestOffset, work.size() - kDigestOffset, keys,
                   work.data() + kIvOffset, bsafe::Direction::Decrypt) != 0)
        return rc::BadKey;
    const auto digest =
        user::Md5::of(std::span<const std::uint8_t>(work.data() + kHeaderSize, work.size() - kHeaderSize));
    const std::size_t pad = work[kHeaderSize];
    if (std::memcmp(digest.data(), work.data() + kDigestOffset, digest.size()) != 0 || pad >= kBlock)
        return rc::BadKey;
    const std::size_t n = work.size() - kHeaderSize - 1 - pad;
    auto* plain = static_cast<std::uint8_t*>(VantaAllocate(static_cast<unsigned>(n + 1)));
    if (plain == nullptr)
        return rc::NoMemory;
    if (n != 0)
        std::memcpy(plain, work.data() + kHeaderSize + 1, n);
    plain[n] = 0;
    VantaDeallocate(data_);
    data_ = plain;
    length_ = static_cast<std::uint32_t>(n);
    return rc::Success;
}

}  // namespace korvell::vantaapi
