#include "lib/skey/skey.h"

#include <cctype>
#include <cstdio>
#include <span>

#include "lib/libuser/md5.h"
#include "lib/skey/md4.h"

namespace korvell::skey {

namespace {

constexpr std::string_view kWords[kDictionarySize] = {
#include "skey/words.inc"
};

constexpr std::uint8_t kSevenBits = 0x7F;
constexpr int kWordBits = 11;
constexpr int kWordsPerPassword = 6;

using Digest16 = std::array<std::uint8_t, 16>;

Digest16 digest(std::span<const std::uint8_t> data, Hash hash) {
    return hash == Hash::Md5 ? user::Md5::of(data) : md4(data);
}

// RFC 1760 fold: the digest's four little-endian words w0..w3 become w0^w2, w1^w3, bytewise the same.
Otp fold(const Digest16& d) {
    Otp out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = d[i] ^ d[i + 8];
    return out;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bits [start, start + count) of the 66-bit value, most significant first.
unsigned extract(const std::array<std::uint8_t, 9>& bits, int start, int count) {
    unsigned value = 0;
    for (int i = start; i < start + count; ++i)
        value = (value << 1) | ((bits[i / 8] >> (7 - i % 8)) & 1U);
    return value;
}

}  // namespace

std::string_view dictionary_word(std::size_t index) {
    return index < kDictionarySize ? kWords[index] : "";
}

Otp key_crunch(std::string_view seed, std::string_view passphrase, Hash hash) {
    std::string joined;
    joined.reserve(seed.size() + passphrase.size());
    for (const char c : seed)
        joined += hash == Hash::Default ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    joined += passphrase;
    for (char& c : joined)
        c = static_cast<char>(static_cast<std::uint8_t>(c) & kSevenBits);
    return fold(digest(bytes(joined), hash));
}

void one_way_step(Otp& value, Hash hash) {
    value = fold(digest(value, hash));
}

Otp one_time_password(std::string_view seed, std::string_view passphrase, std::uint32_t n, Hash hash) {
    Otp value = key_crunch(seed, passphrase, hash);
    for (std::uint32_t i = 0; i < n; ++i)
        one_way_step(value, hash);
    return value;
}

std::string hex_form(const Otp& value) {
    std::string text;
    char pair[3];
    for (const std::uint8_t b : value) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

std::string six_word_form(const Otp& value) {
    std::array<std::uint8_t, 9> bits{};
    std::copy(value.begin(), value.end(), bits.begin());
    unsigned parity = 0;
    for (int i = 0; i < 64; i += 2)
        parity += extract(bits, i, 2);
    bits[8] = static_cast<std::uint8_t>((parity & 3U) << 6);
    std::string text;
    for (int w = 0; w < kWordsPerPassword; ++w) {
        if (w != 0)
            text += ' ';
        text += kWords[extract(bits, w * kWordBits, kWordBits)];
    }
    return text;
}

std::string challenge_answer(std::uint32_t n, std::string_view seed, std::string_view passphrase) {
    std::string joined{seed};
    joined += passphrase;
    Otp value = fold(md4(bytes(joined)));
    for (std::uint32_t i = 0; i < n; ++i)
        value = fold(md4(value));
    return six_word_form(value);
}

}  // namespace korvell::skey
