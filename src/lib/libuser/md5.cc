#include "lib/libuser/md5.h"

#include <cstring>

namespace korvell::user {
namespace {

constexpr std::uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Per-step shift amounts and the sine constants of RFC 1321, round by round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::uint32_t rotate_left(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Input words are little-endian whatever the host's order.
std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void transform(std::uint32_t state[4], const std::uint8_t block[kMd5BlockSize]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t f = 0;
        int g = 0;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        const std::uint32_t next = b + rotate_left(a + f + kSine[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* context) {
    std::memcpy(context->state, kInitialState, sizeof kInitialState);
    context->count[0] = 0;
    context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(MD5_CTX* context, const void* data, std::size_t length) {
    if (length == 0)
        return;
    const auto* input = static_cast<const std::uint8_t*>(data);
    std::size_t used = (context->count[0] >> 3) % kMd5BlockSize;
    const std::uint64_t bits = (static_cast<std::uint64_t>(context->count[1]) << 32 | context->count[0]) +
                               (static_cast<std::uint64_t>(length) << 3);
    context->count[0] = static_cast<std::uint32_t>(bits);
    context->count[1] = static_cast<std::uint32_t>(bits >> 32);
    if (used != 0) {
        const std::size_t take = std::min(length, kMd5BlockSize - used);
        std::memcpy(context->buffer + used, input, take);
        used += take;
        input += take;
        length -= take;
        if (used < kMd5BlockSize)
            return;
        transform(context->state, context->buffer);
    }
    for (; length >= kMd5BlockSize; input += kMd5BlockSize, length -= kMd5BlockSize)
        transform(context->state, input);
    if (length != 0)
        std::memcpy(context->buffer, input, length);
}

void MD5Final(std::uint8_t digest[kMd5DigestSize], MD5_CTX* context) {
    std::uint8_t length_bytes[8];
    store_le32(length_bytes, context->count[0]);
    store_le32(length_bytes + 4, context->count[1]);
    const std::size_t used = (context->count[0] >> 3) % kMd5BlockSize;
    // Pad with 0x80 and zeros up to 56 bytes of the last block, then the bit count.
    constexpr std::uint8_t kPadding[kMd5BlockSize] = {0x80};
    const std::size_t pad = used < 56 ? 56 - used : 120 - used;
    MD5Update(context, kPadding, pad);
    MD5Update(context, length_bytes, sizeof length_bytes);
    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof *context);
}

}  // namespace korvell::user
