#include "lib/libvpn/key_blocks.h"

#include <algorithm>

#include "lib/libvpn/keyed_hash.h"

namespace korvell::vpn {

namespace {

template <std::size_t N>
void put_key(std::array<std::uint8_t, N>& field, const std::vector<std::uint8_t>& key) {
    std::copy_n(key.begin(), std::min(N, key.size()), field.begin());
}

DesKey des_key(const std::vector<std::uint8_t>& key) {
    DesKey out{};
    put_key(out, key);
    return out;
}

std::uint16_t aes_length(std::size_t length) {
    return static_cast<std::uint16_t>(length <= 16 ? 16 : length <= 24 ? 24 : 32);
}

// The inner and outer states of an HMAC, for either hash.
void hmac_precompute(std::span<const std::uint8_t> key, Md5State& inner, Md5State& outer) {
    hmac_md5_precompute(key, inner, outer);
}
void hmac_precompute(std::span<const std::uint8_t> key, Sha1State& inner, Sha1State& outer) {
    hmac_sha1_precompute(key, inner, outer);
}

// An HMAC block of AH with the precomputed states of its hash.
template <typename Block>
std::vector<std::uint8_t> hmac_ah_block(std::uint32_t spi, std::uint16_t method,
                                        const std::vector<std::uint8_t>& key) {
    Block b{};
    b.spi = spi;
    b.method = method;
    b.key_length = static_cast<std::uint16_t>(key.size());
    put_key(b.key, key);
    hmac_precompute(key, b.inner, b.outer);
    return make_block(b);
}

// The parts of an ESP block, each filled by one rule; a block type has the parts its members show.
template <typename Block>
void put_cipher_keys(Block& b, const std::vector<std::vector<std::uint8_t>>& ciphers) {
    auto len = [&](std::size_t i) { return static_cast<std::uint16_t>(ciphers[i].size()); };
    if constexpr (requires { b.key_length[2]; }) {
        for (std::size_t i = 0; i < b.key.size(); ++i) {
            b.key_length[i] = len(i);
            b.key[i] = des_key(ciphers[i]);
            des_schedule(b.key[i], b.schedule[i]);
        }
    } else if constexpr (requires { b.schedule; }) {
        b.key_length = len(0);
        b.key = des_key(ciphers[0]);
        des_schedule(b.key, b.schedule);
    } else {
        b.key_length = aes_length(ciphers[0].size());
        put_key(b.key, ciphers[0]);
    }
}

template <typename Block>
void put_auth_key(Block& b, const std::vector<std::uint8_t>& auth) {
    b.auth_key_length = static_cast<std::uint16_t>(auth.size());
    put_key(b.auth_key, auth);
    hmac_precompute(auth, b.inner, b.outer);
}

// An ESP block of one type; `keyed` is false for the NULL ciphers that share a DES block type.
template <typename Block>
std::vector<std::uint8_t> esp_block(std::uint32_t spi, std::uint16_t method, bool keyed,
                                    const std::vector<std::vector<std::uint8_t>>& ciphers,
                                    const std::vector<std::uint8_t>& auth) {
    Block b{};
    b.spi = spi;
    b.method = method;
    if (keyed)
        put_cipher_keys(b, ciphers);
    if constexpr (requires { b.auth_key; })
        put_auth_key(b, auth);
    return make_block(b);
}

}  // namespace

std::vector<std::uint8_t> build_ah_block(AhType type, std::uint16_t method_word, std::uint32_t spi,
                                         const std::vector<std::uint8_t>& key) {
    const std::uint16_t filled = method_word | kMethodStateFilled;
    if (type == AhType::Sha1)
        return hmac_ah_block<AhSha1Block>(spi, filled, key);
    return hmac_ah_block<AhHmacMd5Block>(spi, filled, key);
}

std::vector<std::uint8_t> build_esp_block(EspType type, std::uint16_t method_word, std::uint32_t spi,
                                          const std::vector<std::vector<std::uint8_t>>& ciphers,
                                          const std::vector<std::uint8_t>& auth) {
    const bool authenticated = (method_word & method::Authenticated) == method::Authenticated;
    const std::uint16_t method =
        static_cast<std::uint16_t>(method_word | (authenticated ? kMethodStateFilled : 0));
    const bool keyed = type != EspType::NullMd5 && type != EspType::NullSha1;
    switch (type) {
        case EspType::Des:
            return esp_block<EspDesBlock>(spi, method, keyed, ciphers, auth);
        case EspType::TripleDes:
            return esp_block<Esp3DesBlock>(spi, method, keyed, ciphers, auth);
        case EspType::DesMd5:
        case EspType::NullMd5:
            return esp_block<EspDesMd5Block>(spi, method, keyed, ciphers, auth);
        case EspType::DesSha1:
        case EspType::NullSha1:
            return esp_block<EspDesSha1Block>(spi, method, keyed, ciphers, auth);
        case EspType::TripleDesMd5:
            return esp_block<Esp3DesMd5Block>(spi, method, keyed, ciphers, auth);
        case EspType::TripleDesSha1:
            return esp_block<Esp3DesSha1Block>(spi, method, keyed, ciphers, auth);
        case EspType::Aes:
            return esp_block<EspAesBlock>(spi, method, keyed, ciphers, auth);
        case EspType::AesMd5:
            return esp_block<EspAesMd5Block>(spi, method, keyed, ciphers, auth);
        case EspType::AesSha1:
            return esp_block<EspAesSha1Block>(spi, method, keyed, ciphers, auth);
        case EspType::None:
            break;
    }
    EspNoneBlock b{};
    b.spi = spi;
    return make_block(b);
}

}  // namespace korvell::vpn
