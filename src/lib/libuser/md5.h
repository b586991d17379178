// The MD5 message digest of RFC 1321, in the 88-byte context that the key store and S/Key
// code keep: four state words, the bit count (low word first) and the block buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvell::user {

inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kMd5BlockSize = 64;

struct MD5_CTX {
    std::uint32_t state[4];
    std::uint32_t count[2];  // bits processed, modulo 2^64, low word first
    std::uint8_t buffer[kMd5BlockSize];
};
static_assert(sizeof(MD5_CTX) == 88);

using md5_digest = std::array<std::uint8_t, kMd5DigestSize>;

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const void* data, std::size_t length);
// Writes the digest and clears the whole context.
void MD5Final(std::uint8_t digest[kMd5DigestSize], MD5_CTX* context);

// The same digest as an object: feed it, then take the digest once (which resets it).
class Md5 {
  public:
    Md5() { MD5Init(&context_); }
    Md5& update(std::span<const std::uint8_t> data) {
        MD5Update(&context_, data.data(), data.size());
        return *this;
    }
    Md5& update(std::string_view text) {
        MD5Update(&context_, text.data(), text.size());
        return *this;
    }
    md5_digest finish() {
        md5_digest digest{};
        MD5Final(digest.data(), &context_);
        MD5Init(&context_);
        return digest;
    }
    const MD5_CTX& context() const { return context_; }

    static md5_digest of(std::span<const std::uint8_t> data) { return Md5().update(data).finish(); }

  private:
    MD5_CTX context_;
};

}  // namespace korvell::user
