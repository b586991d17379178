// SHA-1 states and DES schedules are stored in the libraries' own layouts, which only their
// low-level calls expose.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/libvpn/keyed_hash.h"

#include <openssl/des.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/libuser/md5.h"

namespace korvell::vpn {

namespace {

constexpr std::size_t kHashBlock = 64;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5C;
constexpr std::uint8_t kParityBit = 0x80;

static_assert(sizeof(user::MD5_CTX) == kMd5StateSize);
static_assert(sizeof(SHA_CTX) == kSha1StateSize);
static_assert(sizeof(DES_key_schedule) == kScheduleSize);

// MD5Update copies from its input even for no bytes, so an empty span (null data) is skipped.
void md5_update(user::MD5_CTX& context, Bytes data) {
    if (!data.empty())
        user::MD5Update(&context, data.data(), data.size());
}

user::MD5_CTX load_md5(const Md5State& state) {
    user::MD5_CTX context;
    std::memcpy(&context, state.data(), sizeof context);
    return context;
}
void store_md5(const user::MD5_CTX& context, Md5State& state) {
    std::memcpy(state.data(), &context, sizeof context);
}

SHA_CTX load_sha1(const Sha1State& state) {
    SHA_CTX context;
    std::memcpy(&context, state.data(), sizeof context);
    return context;
}
void store_sha1(const SHA_CTX& context, Sha1State& state) {
    std::memcpy(state.data(), &context, sizeof context);
}

// The key padded to one block, a key longer than a block first replaced by its digest.
template <typename Digest>
std::array<std::uint8_t, kHashBlock> block_key(Bytes key, Digest digest) {
    std::array<std::uint8_t, kHashBlock> padded{};
    if (key.size() > kHashBlock) {
        const auto hashed = digest(key);
        std::copy(hashed.begin(), hashed.end(), padded.begin());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    return padded;
}

std::array<std::uint8_t, kHashBlock> xored(std::array<std::uint8_t, kHashBlock> key, std::uint8_t pad) {
    for (auto& byte : key)
        byte ^= pad;
    return key;
}

std::array<std::uint8_t, kSha1Size> sha1_of(Bytes data) {
    std::array<std::uint8_t, kSha1Size> digest{};
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

}  // namespace

void hmac_md5_precompute(Bytes key, Md5State& inner, Md5State& outer) {
    const auto padded = block_key(key, [](Bytes k) { return user::Md5::of(k); });
    for (auto [pad, state] : {std::pair{kInnerPad, &inner}, std::pair{kOuterPad, &outer}}) {
        const auto block = xored(padded, pad);
        user::MD5_CTX context;
        user::MD5Init(&context);
        md5_update(context, block);
        store_md5(context, *state);
    }
}

void hmac_md5(Bytes data, unsigned flags, Bytes key, const Md5State& inner, const Md5State& outer,
              std::span<std::uint8_t, kMd5Size> out) {
    Md5State in = inner;
    Md5State ou = outer;
    if ((flags & kUsePrecomputed) == 0)
        hmac_md5_precompute(key, in, ou);
    auto context = load_md5(in);
    md5_update(context, data);
    std::uint8_t inner_digest[kMd5Size];
    user::MD5Final(inner_digest, &context);
    context = load_md5(ou);
    md5_update(context, inner_digest);
    user::MD5Final(out.data(), &context);
}

void hmac_sha1_precompute(Bytes key, Sha1State& inner, Sha1State& outer) {
    const auto padded = block_key(key, sha1_of);
    for (auto [pad, state] : {std::pair{kInnerPad, &inner}, std::pair{kOuterPad, &outer}}) {
        const auto block = xored(padded, pad);
        SHA_CTX context;
        SHA1_Init(&context);
        SHA1_Update(&context, block.data(), block.size());
        store_sha1(context, *state);
    }
}

void hmac_sha1(Bytes data, unsigned flags, Bytes key, const Sha1State& inner, const Sha1State& outer,
               std::span<std::uint8_t, kSha1Size> out) {
    Sha1State in = inner;
    Sha1State ou = outer;
    if ((flags & kUsePrecomputed) == 0)
        hmac_sha1_precompute(key, in, ou);
    auto context = load_sha1(in);
    SHA1_Update(&context, data.data(), data.size());
    std::uint8_t inner_digest[kSha1Size];
    SHA1_Final(inner_digest, &context);
    context = load_sha1(ou);
    SHA1_Update(&context, inner_digest, sizeof inner_digest);
    SHA1_Final(out.data(), &context);
}

void keyed_md5_precompute(Bytes key, Md5State& state) {
    constexpr std::size_t kLengthField = 8;
    constexpr std::size_t kPadTarget = kHashBlock - kLengthField;
    user::MD5_CTX context;
    user::MD5Init(&context);
    md5_update(context, key);
    // The padding MD5 itself would add to the key: 0x80, zeros to 56 modulo 64, the bit length.
    std::array<std::uint8_t, kHashBlock + kLengthField> pad{};
    pad[0] = 0x80;
    const std::size_t used = key.size() % kHashBlock;
    const std::size_t zeros = (used < kPadTarget ? kPadTarget - used : kHashBlock + kPadTarget - used) - 1;
    std::uint64_t bits = static_cast<std::uint64_t>(key.size()) * 8;
    for (std::size_t i = 0; i < kLengthField; ++i)
        pad[1 + zeros + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    md5_update(context, Bytes(pad).first(1 + zeros + kLengthField));
    store_md5(context, state);
}

void keyed_md5(Bytes data, unsigned flags, Bytes key, const Md5State& state,
               std::span<std::uint8_t, kMd5Size> out) {
    Md5State start = state;
    if ((flags & kUsePrecomputed) == 0)
        keyed_md5_precompute(key, start);
    auto context = load_md5(start);
    md5_update(context, data);
    md5_update(context, key);
    user::MD5Final(out.data(), &context);
}

void md5_key_state(Bytes key, Md5State& state) {
    user::MD5_CTX context;
    user::MD5Init(&context);
    md5_update(context, key);
    store_md5(context, state);
}

void vpn_md5_encode(std::span<std::uint8_t> out, std::span<const std::uint32_t> words) {
    for (std::size_t i = 0; i < words.size() && 4 * i + 3 < out.size(); ++i)
        for (std::size_t b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
}

int des_key_from_bytes(Bytes key, Schedule& schedule) {
    std::array<std::uint8_t, kDesKeyCapacity> bytes{};
    std::copy_n(key.begin(), std::min(key.size(), bytes.size()), bytes.begin());
    for (auto& byte : bytes)
        if (std::popcount(byte) % 2 == 0)
            byte ^= kParityBit;
    DES_cblock block;
    std::memcpy(block, bytes.data(), sizeof block);
    // The parity is odd now, so only a weak key is refused, as the library's checked set-up would.
    constexpr int kWeakKey = -2;
    const int result = DES_is_weak_key(&block) ? kWeakKey : 0;
    DES_key_schedule ks;
    DES_set_key_unchecked(&block, &ks);
    std::memcpy(schedule.data(), &ks, sizeof ks);
    return result;
}

void des_schedule(std::span<const std::uint8_t, kDesKeyCapacity> key, Schedule& schedule) {
    DES_cblock block;
    std::memcpy(block, key.data(), sizeof block);
    DES_key_schedule ks;
    DES_set_key_unchecked(&block, &ks);
    std::memcpy(schedule.data(), &ks, sizeof ks);
}

}  // namespace korvell::vpn
