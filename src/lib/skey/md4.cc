#include "lib/skey/md4.h"

#include <algorithm>
#include <cstring>

namespace korvell::skey {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kLengthOffset = 56;
constexpr std::uint32_t kRound2 = 0x5A827999;
constexpr std::uint32_t kRound3 = 0x6ED9EBA1;

std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (~x & z);
}
std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}
std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}

std::uint32_t load_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void Md4::begin() {
    state_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    bytes_ = 0;
}

void Md4::transform(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le(block + 4 * i);
    auto [a, b, c, d] = state_;

    static constexpr int kShift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + f(b, c, d) + x[i], kShift1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kShift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + g(b, c, d) + x[kOrder2[i]] + kRound2, kShift2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kShift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + kRound3, kShift3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md4::update(std::span<const std::uint8_t> data) {
    std::size_t fill = bytes_ % kBlock;
    bytes_ += data.size();
    std::size_t i = 0;
    if (fill != 0) {
        const std::size_t take = std::min(kBlock - fill, data.size());
        std::memcpy(pending_.data() + fill, data.data(), take);
        i = take;
        fill += take;
        if (fill < kBlock)
            return;
        transform(pending_.data());
    }
    for (; i + kBlock <= data.size(); i += kBlock)
        transform(data.data() + i);
    if (i < data.size())
        std::memcpy(pending_.data(), data.data() + i, data.size() - i);
}

Md4Digest Md4::finish() {
    const std::uint64_t bits = bytes_ * 8;
    const std::size_t fill = bytes_ % kBlock;
    std::array<std::uint8_t, 2 * kBlock> tail{};
    std::memcpy(tail.data(), pending_.data(), fill);
    tail[fill] = 0x80;
    const std::size_t end = fill < kLengthOffset ? kBlock : 2 * kBlock;
    for (int i = 0; i < 8; ++i)
        tail[end - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    transform(tail.data());
    if (end == 2 * kBlock)
        transform(tail.data() + kBlock);
    Md4Digest digest{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
    return digest;
}

Md4Digest md4(std::span<const std::uint8_t> data) {
    Md4 hash;
    hash.update(data);
    return hash.finish();
}

}  // namespace korvell::skey
