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

}  // namespace

// An HMAC AH block (MD5 or SHA-1).
std::vector<std::uint8_t> build_ah_block(AhType type, std::uint16_t method_word, std::uint32_t spi,
                                         const std::vector<std::uint8_t>& key) {
    const auto length = static_cast<std::uint16_t>(key.size());
    const std::uint16_t filled = method_word | kMethodStateFilled;
    if (type == AhType::Sha1) {
        AhSha1Block b{};
        b.spi = spi;
        b.method = filled;
        b.key_length = length;
        put_key(b.key, key);
        hmac_sha1_precompute(key, b.inner, b.outer);
        return make_block(b);
    }
    AhHmacMd5Block b{};
    b.spi = spi;
    b.method = filled;
    b.key_length = length;
    put_key(b.key, key);
    hmac_md5_precompute(key, b.inner, b.outer);
    return make_block(b);
}

// The ESP block of a direction from its cipher keys and the authentication key.
std::vector<std::uint8_t> build_esp_block(EspType type, std::uint16_t method_word, std::uint32_t spi,
                                          const std::vector<std::vector<std::uint8_t>>& ciphers,
                                          const std::vector<std::uint8_t>& auth) {
    const auto auth_length = static_cast<std::uint16_t>(auth.size());
    const bool authenticated = (method_word & method::Authenticated) == method::Authenticated;
    const std::uint16_t method =
        static_cast<std::uint16_t>(method_word | (authenticated ? kMethodStateFilled : 0));
    auto len = [&](std::size_t i) { return static_cast<std::uint16_t>(ciphers[i].size()); };
    switch (type) {
        case EspType::Des: {
            EspDesBlock b{};
            b.spi = spi;
            b.method = method;
            b.key_length = len(0);
            b.key = des_key(ciphers[0]);
            des_schedule(b.key, b.schedule);
            return make_block(b);
        }
        case EspType::TripleDes: {
            Esp3DesBlock b{};
            b.spi = spi;
            b.method = method;
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = len(i);
                b.key[i] = des_key(ciphers[i]);
                des_schedule(b.key[i], b.schedule[i]);
            }
            return make_block(b);
        }
        case EspType::DesMd5:
        case EspType::NullMd5: {
            EspDesMd5Block b{};
            b.spi = spi;
            b.method = method;
            if (type == EspType::DesMd5) {
                b.key_length = len(0);
                b.key = des_key(ciphers[0]);
                des_schedule(b.key, b.schedule);
            }
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::DesSha1:
        case EspType::NullSha1: {
            EspDesSha1Block b{};
            b.spi = spi;
            b.method = method;
            if (type == EspType::DesSha1) {
                b.key_length = len(0);
                b.key = des_key(ciphers[0]);
                des_schedule(b.key, b.schedule);
            }
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_sha1_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::TripleDesMd5: {
            Esp3DesMd5Block b{};
            b.spi = spi;
            b.method = method;
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = len(i);
                b.key[i] = des_key(ciphers[i]);
                des_schedule(b.key[i], b.schedule[i]);
            }
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::TripleDesSha1: {
            Esp3DesSha1Block b{};
            b.spi = spi;
            b.method = method;
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = len(i);
                b.key[i] = des_key(ciphers[i]);
                des_schedule(b.key[i], b.schedule[i]);
            }
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_sha1_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::Aes: {
            EspAesBlock b{};
            b.spi = spi;
            b.method = method;
            b.key_length = aes_length(ciphers[0].size());
            put_key(b.key, ciphers[0]);
            return make_block(b);
        }
        case EspType::AesMd5: {
            EspAesMd5Block b{};
            b.spi = spi;
            b.method = method;
            b.key_length = aes_length(ciphers[0].size());
            put_key(b.key, ciphers[0]);
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::AesSha1: {
            EspAesSha1Block b{};
            b.spi = spi;
            b.method = method;
            b.key_length = aes_length(ciphers[0].size());
            put_key(b.key, ciphers[0]);
            b.auth_key_length = auth_length;
            put_key(b.auth_key, auth);
            hmac_sha1_precompute(auth, b.inner, b.outer);
            return make_block(b);
        }
        case EspType::None:
            break;
    }
    EspNoneBlock b{};
    b.spi = spi;
    return make_block(b);
}

}  // namespace korvell::vpn
