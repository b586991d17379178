// Each transform's wire bytes are rebuilt here from the packet formats with OpenSSL's EVP ciphers,
// HMAC and MD5 and zlib used directly, then checked against what the transforms send; the packet is
// then taken back through the receiving side. Faults and truncations must drop with their events.
#include "lib/libvpn/xform.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/report.h"

namespace korvell::vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLocalGateway = 0xC0000201;   // 192.0.2.1
constexpr std::uint32_t kRemoteGateway = 0xC0000202;  // 192.0.2.2
constexpr std::uint32_t kLocalNet = 0x0A010000;       // 10.1.0.0/16
constexpr std::uint32_t kRemoteNet = 0xC6336400;      // 198.51.100.0/24
constexpr std::uint32_t kSpi = 0x1002;
constexpr std::uint32_t kAhSpi = 0x2002;
constexpr std::uint32_t kSequence = 7;
constexpr std::uint16_t kId = 0x0100;
constexpr std::uint16_t kLocalPort = 4500;
constexpr std::size_t kRoom = 0x10400;
constexpr std::size_t kHead = 256;

const Bytes kIv = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Bytes kAuthKey = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                        0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

Bytes key_of(std::size_t n, std::uint8_t seed) {
    Bytes k(n);
    for (std::size_t i = 0; i < n; ++i)
        k[i] = static_cast<std::uint8_t>(seed + 17 * i);
    return k;
}

// ---- independent packet building ------------------------------------------------------------

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void append32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
Bytes ipv4(std::uint8_t tos, std::uint16_t id, std::uint16_t fragment, std::uint8_t ttl,
           std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, const Bytes& payload) {
    Bytes h(20, 0);
    h[0] = 0x45;
    h[1] = tos;
    put16(h, 2, static_cast<std::uint16_t>(20 + payload.size()));
    put16(h, 4, id);
    put16(h, 6, fragment);
    h[8] = ttl;
    h[9] = protocol;
    h.resize(12);
    append32(h, src);
    append32(h, dst);
    put16(h, 10, checksum(h.data(), 20));
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}
Bytes inner_packet(std::size_t payload_size, std::uint32_t src = kLocalNet | 5,
                   std::uint32_t dst = kRemoteNet | 9, std::uint16_t fragment = 0) {
    Bytes payload(payload_size);
    for (std::size_t i = 0; i < payload_size; ++i)
        payload[i] = static_cast<std::uint8_t>("ping payload "[i % 13]);
    return ipv4(0x10, 0x4242, fragment, 64, 17, src, dst, payload);
}

Bytes cbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
    Bytes out(data.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}
Bytes hmac(const EVP_MD* md, const Bytes& key, const Bytes& data, std::size_t keep) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
    return Bytes(out, out + std::min<std::size_t>(keep, n));
}
Bytes md5(const Bytes& data) {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return Bytes(out, out + 16);
}

// ---- the table ------------------------------------------------------------------------------

enum class Cipher { None, Des, TripleDes, Aes128, Aes256 };
enum class Mac { None, Md5, Sha1 };

struct Case {
    const char* name;
    std::uint16_t kind;  // 16, 32, 48 (+256 compressed), or swIPe 0, 1, 3
    TunnelMode mode;
    bool sequence;
    std::uint16_t esp_type;
    Cipher cipher;
    Mac esp_mac;
    std::uint16_t esp_option;
    std::uint16_t ah_type;
    std::uint16_t ah_option;
    std::uint16_t swipe_type = 0;
    std::uint16_t compression = 0;
};

constexpr std::uint16_t kCut = esp_option::IcvCut | esp_option::CheckIcv;
constexpr std::uint16_t kAesOpt = esp_option::Pad16 | kCut;
constexpr std::uint16_t kDesOpt = esp_option::Iv64 | kCut;
constexpr std::uint16_t kAhCutHmac = 0x22;

const Case kCases[] = {
    {"esp_aes128_sha1", 32, TunnelMode::Tunnel, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 0, 0},
    {"esp_aes256_md5", 32, TunnelMode::Tunnel, true, 11, Cipher::Aes256, Mac::Md5, kAesOpt, 0, 0},
    {"esp_aes128_sha1_full_icv", 32, TunnelMode::Tunnel, true, 12, Cipher::Aes128, Mac::Sha1,
     esp_option::Pad16 | esp_option::CheckIcv, 0, 0},
    {"esp_3des_sha1", 32, TunnelMode::Tunnel, true, 6, Cipher::TripleDes, Mac::Sha1, kDesOpt, 0, 0},
    {"esp_3des_md5", 32, TunnelMode::Tunnel, true, 5, Cipher::TripleDes, Mac::Md5, kDesOpt, 0, 0},
    {"esp_des_md5", 32, TunnelMode::Tunnel, true, 2, Cipher::Des, Mac::Md5, kDesOpt, 0, 0},
    {"esp_des_sha1", 32, TunnelMode::Tunnel, true, 4, Cipher::Des, Mac::Sha1, kDesOpt, 0, 0},
    {"esp_null_md5", 32, TunnelMode::Tunnel, true, 8, Cipher::None, Mac::Md5, kCut, 0, 0},
    {"esp_null_sha1", 32, TunnelMode::Tunnel, true, 9, Cipher::None, Mac::Sha1, kCut, 0, 0},
    {"esp_aes128_sha1_transport", 32, TunnelMode::Transport, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 0,
     0},
    {"esp_des_32iv_no_sequence", 32, TunnelMode::Tunnel, false, 1, Cipher::Des, Mac::None, esp_option::Iv32,
     0, 0},
    {"esp_3des_64iv_no_sequence", 32, TunnelMode::Tunnel, false, 3, Cipher::TripleDes, Mac::None,
     esp_option::Iv64, 0, 0},
    {"esp_aes_udp", 32, TunnelMode::Udp, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 0, 0},
    {"ah_md5", 16, TunnelMode::Tunnel, true, 0, Cipher::None, Mac::None, 0, 2, kAhCutHmac},
    {"ah_sha1", 16, TunnelMode::Tunnel, true, 0, Cipher::None, Mac::None, 0, 4, kAhCutHmac},
    {"ah_sha1_transport", 16, TunnelMode::Transport, true, 0, Cipher::None, Mac::None, 0, 4, kAhCutHmac},
    {"ah_hmac_md5_no_sequence", 16, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 2, 0x2},
    {"ah_keyed_md5_no_sequence", 16, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 2, 0x4},
    {"ah_sha1_esp_aes", 48, TunnelMode::Tunnel, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 4, kAhCutHmac},
    {"ah_md5_esp_3des_transport", 48, TunnelMode::Transport, true, 6, Cipher::TripleDes, Mac::Sha1, kDesOpt,
     2, kAhCutHmac},
    {"ipcomp_deflate_esp_aes", 288, TunnelMode::Tunnel, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 0, 0, 0,
     2},
    {"swipe_plain", 0, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 0, 0, 0},
    {"swipe_authenticate", 1, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 0, 0, 1},
    {"swipe_des", 3, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 0, 0, 3},
};

Bytes cipher_key(Cipher c) {
    switch (c) {
        case Cipher::Des:
            return key_of(8, 0x31);
        case Cipher::TripleDes:
            return key_of(24, 0x41);
        case Cipher::Aes128:
            return key_of(16, 0x51);
        case Cipher::Aes256:
            return key_of(32, 0x61);
        case Cipher::None:
            break;
    }
    return {};
}
const EVP_CIPHER* evp(Cipher c) {
    switch (c) {
        case Cipher::Des:
            return EVP_des_cbc();
        case Cipher::TripleDes:
            return EVP_des_ede3_cbc();
        case Cipher::Aes128:
            return EVP_aes_128_cbc();
        case Cipher::Aes256:
            return EVP_aes_256_cbc();
        case Cipher::None:
            break;
    }
    return nullptr;
}
std::size_t block_of(Cipher c) {
    return c == Cipher::None ? 0 : (c == Cipher::Aes128 || c == Cipher::Aes256) ? 16 : 8;
}

template <typename B>
void copy_in(B& field, const Bytes& v) {
    std::copy(v.begin(), v.end(), field.begin());
}

// The ESP key block of the table's layout.
Bytes esp_block(const Case& c) {
    const Bytes key = cipher_key(c.cipher);
    const std::uint16_t method = static_cast<std::uint16_t>(c.esp_option | (c.esp_mac != Mac::None ? 1 : 0));
    const std::size_t size = esp_block_size(c.esp_type);
    auto common = [&](auto& b) {
        b.spi = kSpi;
        b.method = method;
    };
    switch (c.esp_type) {
        case 1: {
            EspDesBlock b{};
            common(b);
            b.key_length = 8;
            copy_in(b.key, key);
            return make_block(b, size);
        }
        case 2:
        case 8: {
            EspDesMd5Block b{};
            common(b);
            b.key_length = static_cast<std::uint16_t>(key.size());
            b.auth_key_length = 16;
            copy_in(b.key, key);
            const Bytes auth(kAuthKey.begin(), kAuthKey.begin() + 16);
            copy_in(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b, size);
        }
        case 4:
        case 9: {
            EspDesSha1Block b{};
            common(b);
            b.key_length = static_cast<std::uint16_t>(key.size());
            b.auth_key_length = 20;
            copy_in(b.key, key);
            copy_in(b.auth_key, kAuthKey);
            hmac_sha1_precompute(kAuthKey, b.inner, b.outer);
            return make_block(b, size);
        }
        case 3: {
            Esp3DesBlock b{};
            common(b);
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = 8;
                std::copy_n(key.begin() + 8 * i, 8, b.key[i].begin());
            }
            return make_block(b, size);
        }
        case 5: {
            Esp3DesMd5Block b{};
            common(b);
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = 8;
                std::copy_n(key.begin() + 8 * i, 8, b.key[i].begin());
            }
            const Bytes auth(kAuthKey.begin(), kAuthKey.begin() + 16);
            b.auth_key_length = 16;
            copy_in(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b, size);
        }
        case 6: {
            Esp3DesSha1Block b{};
            common(b);
            for (std::size_t i = 0; i < 3; ++i) {
                b.key_length[i] = 8;
                std::copy_n(key.begin() + 8 * i, 8, b.key[i].begin());
            }
            b.auth_key_length = 20;
            copy_in(b.auth_key, kAuthKey);
            hmac_sha1_precompute(kAuthKey, b.inner, b.outer);
            return make_block(b, size);
        }
        case 11: {
            EspAesMd5Block b{};
            common(b);
            b.key_length = static_cast<std::uint16_t>(key.size());
            copy_in(b.key, key);
            const Bytes auth(kAuthKey.begin(), kAuthKey.begin() + 16);
            b.auth_key_length = 16;
            copy_in(b.auth_key, auth);
            hmac_md5_precompute(auth, b.inner, b.outer);
            return make_block(b, std::max(size, sizeof b));
        }
        case 12: {
            EspAesSha1Block b{};
            common(b);
            b.key_length = static_cast<std::uint16_t>(key.size());
            copy_in(b.key, key);
            b.auth_key_length = 20;
            copy_in(b.auth_key, kAuthKey);
            hmac_sha1_precompute(kAuthKey, b.inner, b.outer);
            return make_block(b, std::max(size, sizeof b));
        }
        default:
            break;
    }
    return {};
}

Bytes ah_key(const Case& c) {
    return c.ah_type == 2 ? Bytes(kAuthKey.begin(), kAuthKey.begin() + 16) : kAuthKey;
}

Bytes ah_block(const Case& c) {
    const Bytes key = ah_key(c);
    const std::uint16_t method = static_cast<std::uint16_t>(c.ah_option | 1);
    if (c.ah_option == 0x4) {
        AhKeyedMd5Block b{};
        b.spi = kAhSpi;
        b.method = method;
        b.key_length = static_cast<std::uint16_t>(key.size());
        copy_in(b.key, key);
        keyed_md5_precompute(key, b.state);
        return make_block(b, kAhKeyedMd5BlockSize);
    }
    if (c.ah_type == 2) {
        AhHmacMd5Block b{};
        b.spi = kAhSpi;
        b.method = method;
        b.key_length = static_cast<std::uint16_t>(key.size());
        copy_in(b.key, key);
        hmac_md5_precompute(key, b.inner, b.outer);
        return make_block(b);
    }
    AhSha1Block b{};
    b.spi = kAhSpi;
    b.method = method;
    b.key_length = static_cast<std::uint16_t>(key.size());
    copy_in(b.key, key);
    hmac_sha1_precompute(key, b.inner, b.outer);
    return make_block(b);
}

const Bytes kSwipeKey = key_of(8, 0x71);

Bytes swipe_block(const Case& c) {
    SwipeCipherBlock b{};
    b.auth.spi = 0x0033;
    if (c.swipe_type != 0) {
        b.auth.mode = 1;
        b.auth.key_length = static_cast<std::uint16_t>(kSwipeKey.size());
        copy_in(b.auth.key, kSwipeKey);
        md5_key_state(kSwipeKey, b.auth.state);
    }
    if (c.swipe_type == 2) {
        Rc2Schedule s;
        rc2_key_from_bytes(kSwipeKey, s);
        std::copy(s.bytes.begin(), s.bytes.end(), b.schedule.begin());
    }
    return make_block(b, std::max<std::size_t>(swipe_block_size(c.swipe_type), 12));
}

Tunnel make_tunnel(const Case& c) {
    Tunnel t;
    t.record.tunnel_id = 0x03000010;
    t.record.mode = static_cast<std::uint16_t>(c.mode);
    t.record.transform_option = c.sequence ? kOptionSequenceNumbers : 0;
    if (c.mode == TunnelMode::Udp) {
        set_local_udp_port(t.record, kLocalPort);
        set_remote_udp_port(t.record, kUdpEncapsulationPort);
    }
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = t.direction(d);
        // Slot 0 sends towards the gateway; slot 1 is what arrives from it.
        sa.local_gateway = d == 0 ? kLocalGateway : kRemoteGateway;
        sa.remote_gateway = d == 0 ? kRemoteGateway : kLocalGateway;
        sa.network = d == 0 ? kLocalNet : kRemoteNet;
        sa.mask = d == 0 ? 0xFFFF0000 : 0xFFFFFF00;
        sa.tunnel_type = c.kind;
        sa.ah_type = c.ah_type;
        sa.esp_type = c.esp_type;
        sa.compression = c.compression;
        sa.cpi = c.compression != 0 ? 0x4321 : 0;
        sa.swipe_type = c.swipe_type;
        if (has_esp(c.kind)) {
            const auto layout = esp_layout(c.esp_type);
            sa.esp_header_length =
                static_cast<std::uint16_t>(4 + (c.sequence ? 4 : 0) + esp_iv_length(*layout, c.esp_option));
            t.blocks[d].esp = esp_block(c);
        }
        if (has_ah(c.kind))
            t.blocks[d].ah = ah_block(c);
        if (c.kind <= 3) {
            sa.swipe_header_length = c.swipe_type == 0 ? 8 : 12;
            t.blocks[d].swipe = swipe_block(c);
        }
    }
    return t;
}

// ---- the reference encoder ------------------------------------------------------------------

std::size_t icv_length(Mac mac, std::uint16_t option) {
    if (mac == Mac::None)
        return 0;
    if ((option & esp_option::IcvCut) != 0)
        return 12;
    return mac == Mac::Md5 ? 16 : 20;
}

struct EspReference {
    Bytes esp;   // from the SPI to the end of the ICV
    Bytes last;  // last ciphertext block
};

// `payload` is what ESP protects: the whole inner packet in tunnel form, the IP payload in transport form.
EspReference esp_reference(const Case& c, const Bytes& payload, std::uint8_t next, const Bytes& iv_bytes,
                           int pad_count_override = -1, std::size_t pad_value_fault = 0) {
    const std::size_t block = (c.esp_option & esp_option::Pad16) != 0 ? 16 : 8;
    const std::size_t pad = (block - (payload.size() + 2) % block) % block;
    Bytes plain = payload;
    for (std::size_t i = 1; i <= pad; ++i)
        plain.push_back(static_cast<std::uint8_t>(i == pad_value_fault ? 0xEE : i));
    plain.push_back(static_cast<std::uint8_t>(pad_count_override >= 0 ? pad_count_override : pad));
    plain.push_back(next);
    Bytes head;
    append32(head, kSpi);
    if (c.sequence)
        append32(head, kSequence);
    Bytes iv;
    std::size_t iv_in_header = 0;
    if (c.cipher != Cipher::None) {
        iv_in_header = (c.esp_option & esp_option::Iv32) ? 4 : (c.esp_option & esp_option::Iv64) ? 8 : 16;
        head.insert(head.end(), iv_bytes.begin(),
                    iv_bytes.begin() + static_cast<std::ptrdiff_t>(iv_in_header));
        iv.assign(iv_bytes.begin(), iv_bytes.begin() + static_cast<std::ptrdiff_t>(block_of(c.cipher)));
        if (iv_in_header == 4)
            for (std::size_t i = 0; i < 4; ++i)
                iv[4 + i] = static_cast<std::uint8_t>(~iv_bytes[i]);
    }
    const Bytes ciphertext =
        c.cipher == Cipher::None ? plain : cbc(evp(c.cipher), cipher_key(c.cipher), iv, plain);
    EspReference r;
    r.esp = head;
    r.esp.insert(r.esp.end(), ciphertext.begin(), ciphertext.end());
    if (c.cipher != Cipher::None)
        r.last.assign(ciphertext.end() - static_cast<std::ptrdiff_t>(block_of(c.cipher)), ciphertext.end());
    if (c.esp_mac != Mac::None) {
        const Bytes key = c.esp_mac == Mac::Md5 ? Bytes(kAuthKey.begin(), kAuthKey.begin() + 16) : kAuthKey;
        const Bytes icv = hmac(c.esp_mac == Mac::Md5 ? EVP_md5() : EVP_sha1(), key, r.esp,
                               icv_length(c.esp_mac, c.esp_option));
        r.esp.insert(r.esp.end(), icv.begin(), icv.end());
    }
    return r;
}

// AH over `packet` (its IP header first; protocol already 51 and total length final, AH zeroed).
Bytes ah_apply(const Case& c, Bytes packet) {
    Bytes mutable_zero = packet;
    mutable_zero[1] = 0;
    mutable_zero[6] = mutable_zero[7] = 0;
    mutable_zero[8] = 0;
    mutable_zero[10] = mutable_zero[11] = 0;
    const bool cut = (c.ah_option & 0x20) != 0;
    const std::size_t icv = cut ? 12 : c.ah_type == 2 ? 16 : 20;
    Bytes digest;
    if (c.ah_option == 0x4) {
        // RFC 1828: MD5 of key, key padding, data, key.
        const Bytes key = ah_key(c);
        Bytes env = key;
        const std::size_t used = key.size() % 64;
        env.push_back(0x80);
        env.insert(env.end(), (used < 56 ? 56 - used : 120 - used) - 1, 0);
        const std::uint64_t bits = key.size() * 8;
        for (int i = 0; i < 8; ++i)
            env.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        env.insert(env.end(), mutable_zero.begin(), mutable_zero.end());
        env.insert(env.end(), key.begin(), key.end());
        digest = md5(env);
    } else {
        digest = hmac(c.ah_type == 2 ? EVP_md5() : EVP_sha1(), ah_key(c), mutable_zero, icv);
    }
    const std::size_t hl = (packet[0] & 0xF) * 4;
    const std::size_t ah_len = 8 + (c.sequence ? 4 : 0) + icv;
    std::copy_n(digest.begin(), icv, packet.begin() + static_cast<std::ptrdiff_t>(hl + ah_len - icv));
    return packet;
}

Bytes ah_header(const Case& c, std::uint8_t next) {
    const bool cut = (c.ah_option & 0x20) != 0;
    const std::size_t icv = cut ? 12 : c.ah_type == 2 ? 16 : 20;
    const std::size_t len = 8 + (c.sequence ? 4 : 0) + icv;
    Bytes ah = {next, static_cast<std::uint8_t>(len / 4 - 2), 0, 0};
    append32(ah, kAhSpi);
    if (c.sequence)
        append32(ah, kSequence);
    ah.insert(ah.end(), icv, 0);
    return ah;
}

Bytes swipe_reference(const Case& c, const Bytes& inner) {
    const std::size_t sh = c.swipe_type == 0 ? 8 : 12;
    Bytes sw = {static_cast<std::uint8_t>(c.kind), static_cast<std::uint8_t>(sh / 4), 0x00, 0x33};
    append32(sw, 1);  // the first packet's sequence
    if (sh == 12)
        append32(sw, 0);
    if (c.swipe_type != 0) {
        Bytes data = kSwipeKey;
        data.insert(data.end(), sw.begin(), sw.end());
        data.insert(data.end(), inner.begin(), inner.end());
        const Bytes d = md5(data);
        std::uint32_t folded = 0;
        for (int w = 0; w < 4; ++w)
            folded ^= static_cast<std::uint32_t>(d[4 * w] << 24 | d[4 * w + 1] << 16 | d[4 * w + 2] << 8 |
                                                 d[4 * w + 3]);
        sw.resize(8);
        append32(sw, folded);
    }
    sw.insert(sw.end(), inner.begin(), inner.end());
    if (c.swipe_type == 3) {
        Bytes range(sw.begin() + 4, sw.end());
        range.resize(range.size() + (8 - range.size() % 8) % 8, 0);
        Bytes key = kSwipeKey;
        for (auto& b : key)
            if (__builtin_popcount(b) % 2 == 0)
                b ^= 0x80;
        const Bytes enc = cbc(EVP_des_cbc(), key, Bytes(8, 0), range);
        sw.resize(4);
        sw.insert(sw.end(), enc.begin(), enc.end());
    }
    return ipv4(0, kId, 0, 255, 94, kLocalGateway, kRemoteGateway, sw);
}

Bytes compressed_inner(const Bytes& inner, std::uint16_t cpi) {
    Bytes payload(inner.begin() + 20, inner.end());
    uLongf size = compressBound(payload.size());
    Bytes out(size);
    compress2(out.data(), &size, payload.data(), payload.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    Bytes body = {inner[9], 0, static_cast<std::uint8_t>(cpi >> 8), static_cast<std::uint8_t>(cpi)};
    body.insert(body.end(), out.begin(), out.end());
    std::uint32_t src = 0, dst = 0;
    for (int i = 0; i < 4; ++i) {
        src = src << 8 | inner[12 + i];
        dst = dst << 8 | inner[16 + i];
    }
    return ipv4(inner[1], 0x4242, 0, 64, 108, src, dst, body);
}

Bytes reference(const Case& c, const Bytes& inner) {
    if (c.kind <= 3)
        return swipe_reference(c, inner);
    const std::uint16_t kind = c.kind & 0xFF;
    const bool tunnel_form = c.mode != TunnelMode::Transport;
    const Bytes source = c.compression == 2 ? compressed_inner(inner, 0x4321) : inner;
    const Bytes ip_payload(source.begin() + 20, source.end());
    if (kind == 16) {
        if (tunnel_form) {
            Bytes body = ah_header(c, 4);
            body.insert(body.end(), source.begin(), source.end());
            return ah_apply(c, ipv4(0, kId, 0, 255, 51, kLocalGateway, kRemoteGateway, body));
        }
        Bytes body = ah_header(c, source[9]);
        body.insert(body.end(), ip_payload.begin(), ip_payload.end());
        return ah_apply(c, ipv4(source[1], 0x4242, 0, 64, 51, kLocalNet | 5, kRemoteNet | 9, body));
    }
    Bytes esp_packet;
    if (tunnel_form) {
        const auto r = esp_reference(c, source, 4, kIv);
        esp_packet = ipv4(source[1], kId, 0, 255, 50, kLocalGateway, kRemoteGateway, r.esp);
    } else {
        const auto r = esp_reference(c, ip_payload, source[9], kIv);
        esp_packet = ipv4(source[1], 0x4242, 0, 64, 50, kLocalNet | 5, kRemoteNet | 9, r.esp);
    }
    if (c.mode == TunnelMode::Udp) {
        Bytes udp;
        udp.push_back(kLocalPort >> 8);
        udp.push_back(kLocalPort & 0xFF);
        udp.push_back(kUdpEncapsulationPort >> 8);
        udp.push_back(kUdpEncapsulationPort & 0xFF);
        const std::size_t esp_len = esp_packet.size() - 20;
        udp.push_back(static_cast<std::uint8_t>((esp_len + 12) >> 8));
        udp.push_back(static_cast<std::uint8_t>(esp_len + 12));
        udp.insert(udp.end(), 6, 0);
        udp.insert(udp.end(), esp_packet.begin() + 20, esp_packet.end());
        return ipv4(source[1], kId, 0, 255, 17, kLocalGateway, kRemoteGateway, udp);
    }
    if (kind == 48) {
        // AH in transport form over the ESP packet.
        Bytes body = ah_header(c, 50);
        body.insert(body.end(), esp_packet.begin() + 20, esp_packet.end());
        Bytes p = ipv4(esp_packet[1], static_cast<std::uint16_t>(esp_packet[4] << 8 | esp_packet[5]), 0,
                       esp_packet[8], 51, 0, 0, body);
        std::copy_n(esp_packet.begin() + 12, 8, p.begin() + 12);
        p[10] = p[11] = 0;
        put16(p, 10, checksum(p.data(), 20));
        return ah_apply(c, p);
    }
    return esp_packet;
}

// ---- harness --------------------------------------------------------------------------------

struct Events {
    std::vector<std::uint32_t> seen;
    ReportSink previous;
    Events() {
        previous = set_report_sink(
            [this](std::uint32_t id, std::span<const user::qovl_param>) { seen.push_back(id); });
    }
    ~Events() { set_report_sink(previous); }
    bool saw(msg::Id id) const { return std::find(seen.begin(), seen.end(), id.value) != seen.end(); }
};

struct Side {
    Tunnel tunnel;
    SaCiphers out, in;
    explicit Side(const Case& c) : tunnel(make_tunnel(c)) {
        EXPECT_TRUE(xform_prepare(tunnel, 0, bsafe::Direction::Encrypt, out));
        EXPECT_TRUE(xform_prepare(tunnel, 1, bsafe::Direction::Decrypt, in));
        // The receiving slot holds the same keys: the packets come back to the sender's keys.
        in = {};
        EXPECT_TRUE(xform_prepare(tunnel, 0, bsafe::Direction::Decrypt, in));
    }
};

Bytes run(Transforms& x, Side& side, const Bytes& packet, bool out,
          XformOutcome expected = XformOutcome::Done, std::size_t slot = 0) {
    std::vector<std::uint8_t> buffer(kRoom, 0xCC);
    std::copy(packet.begin(), packet.end(), buffer.begin() + kHead);
    PacketBuffer pb{buffer, kHead, packet.size()};
    XformCall call{&side.tunnel, out ? &side.out : &side.in, slot, kSequence, 0};
    const auto outcome = out ? x.encapsulate(pb, call) : x.decapsulate(pb, call);
    EXPECT_EQ(outcome, expected);
    if (outcome == XformOutcome::Dropped)
        return {};
    const auto result = pb.packet();
    return Bytes(result.begin(), result.end());
}

std::unique_ptr<Transforms> fresh(XformSettings settings = {}) {
    auto x = std::make_unique<Transforms>(settings);
    x->set_iv(std::span<const std::uint8_t, 16>(kIv.data(), 16));
    x->set_identification(kId);
    return x;
}

// What the gateway sends back: in UDP mode from its port to ours.
Bytes as_reply(const Case& c, Bytes sent) {
    if (c.mode == TunnelMode::Udp && sent.size() >= 24) {
        put16(sent, 20, kUdpEncapsulationPort);
        put16(sent, 22, kLocalPort);
    }
    return sent;
}

class EveryTransform : public testing::TestWithParam<Case> {};

TEST_P(EveryTransform, SendsTheReferenceBytesAndTakesThemBack) {
    const Case& c = GetParam();
    Events events;
    auto x = fresh();
    Side side(c);
    const Bytes inner = inner_packet(c.compression != 0 ? 400 : 37);
    const Bytes sent = run(*x, side, inner, true);
    const Bytes expected = reference(c, inner);
    EXPECT_EQ(sent, expected);
    const Bytes back = run(*x, side, as_reply(c, sent), false);
    EXPECT_EQ(back, inner);
    EXPECT_TRUE(events.seen.empty());
}

// The forms that put the packet whole behind a new outer header: tunnel mode, no compression.
std::vector<Case> whole_packet_cases() {
    std::vector<Case> cases;
    for (const auto& c : kCases)
        if (c.mode != TunnelMode::Transport && c.compression == 0)
            cases.push_back(c);
    return cases;
}

class WholePacketTransform : public testing::TestWithParam<Case> {};

TEST_P(WholePacketTransform, CarriesAFragmentInAWholeOuterPacket) {
    const Case& c = GetParam();
    auto x = fresh();
    Side side(c);
    // More fragments, at offset 1480: one piece of a datagram the host split itself.
    const Bytes inner = inner_packet(37, kLocalNet | 5, kRemoteNet | 9, 0x2000 | 185);
    const Bytes sent = run(*x, side, inner, true);
    EXPECT_EQ(sent, reference(c, inner));
    ASSERT_GE(sent.size(), 20u);
    EXPECT_EQ(sent[6] & 0xBF, 0);
    EXPECT_EQ(sent[7], 0);
    EXPECT_EQ(run(*x, side, as_reply(c, sent), false), inner);
}

INSTANTIATE_TEST_SUITE_P(Table, WholePacketTransform, testing::ValuesIn(whole_packet_cases()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_P(EveryTransform, DropsEveryTruncationWithAnEvent) {
    const Case& c = GetParam();
    auto x = fresh();
    Side side(c);
    const Bytes sent = as_reply(c, run(*x, side, inner_packet(c.compression != 0 ? 400 : 37), true));
    for (std::size_t n = 0; n < sent.size(); ++n) {
        Bytes cut(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(n));
        if (n >= 20) {
            put16(cut, 2, static_cast<std::uint16_t>(n));
            cut[10] = cut[11] = 0;
            put16(cut, 10, checksum(cut.data(), 20));
        }
        Events events;
        run(*x, side, cut, false, XformOutcome::Dropped);
        EXPECT_FALSE(events.seen.empty()) << "length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryTransform, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The forms that carry an authenticator.
std::vector<Case> authenticated_cases() {
    std::vector<Case> cases;
    for (const auto& c : kCases)
        if (c.esp_mac != Mac::None || c.ah_type != 0 || c.swipe_type != 0)
            cases.push_back(c);
    return cases;
}

class AuthenticatedTransform : public testing::TestWithParam<Case> {};

TEST_P(AuthenticatedTransform, DropsAFlippedAuthenticationBit) {
    const Case& c = GetParam();
    auto x = fresh();
    Side side(c);
    Bytes sent = as_reply(c, run(*x, side, inner_packet(c.compression != 0 ? 400 : 37), true));
    // ESP and swIPe authenticators cover the packet's last byte; AH's ICV sits in its header.
    std::size_t at = sent.size() - 1;
    if ((c.kind & 0xFF) == 16 || (c.kind & 0xFF) == 48)
        at = 20 + (c.sequence ? 12 : 8);
    sent[at] ^= 0x01;
    Events events;
    run(*x, side, sent, false, XformOutcome::Dropped);
    EXPECT_TRUE(events.saw(msg::event::XformIcvMismatch));
}

INSTANTIATE_TEST_SUITE_P(Table, AuthenticatedTransform, testing::ValuesIn(authenticated_cases()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The ciphers whose reference is our own tested code (RC2) or a round trip (LZS).
TEST(Transforms, SwipeRc2PadsWithTheCountAndComesBack) {
    const Case c{"swipe_rc2", 3, TunnelMode::Tunnel, false, 0, Cipher::None, Mac::None, 0, 0, 0, 2};
    auto x = fresh();
    Side side(c);
    const Bytes inner = inner_packet(12);  // 8 + 32 bytes from the sequence on: 8 pad bytes of 8
    const Bytes sent = run(*x, side, inner, true);
    ASSERT_EQ(sent.size(), 20u + 12 + inner.size() + 8);
    Bytes range(sent.begin() + 24, sent.end());
    std::array<std::uint8_t, 8> iv{};
    Rc2Schedule s;
    rc2_key_from_bytes(kSwipeKey, s);
    rc2_cbc(range, range, s, iv, Rc2Direction::Decrypt);
    EXPECT_EQ(Bytes(range.end() - 8, range.end()), Bytes(8, 8));
    EXPECT_EQ(run(*x, side, sent, false), inner);
}

TEST(Transforms, LzsCompressedEspComesBack) {
    const Case c{"lzs", 288, TunnelMode::Tunnel, true, 12, Cipher::Aes128, Mac::Sha1, kAesOpt, 0, 0, 0, 3};
    auto x = fresh();
    Side side(c);
    const Bytes inner = inner_packet(600);
    const Bytes sent = run(*x, side, inner, true);
    EXPECT_LT(sent.size(), inner.size());
    EXPECT_EQ(run(*x, side, sent, false), inner);
}

TEST(Transforms, ChainsTheLastCipherBlockIntoTheNextIv) {
    const Case& c = kCases[5];  // DES with HMAC-MD5
    auto x = fresh();
    Side side(c);
    const Bytes sent = run(*x, side, inner_packet(37), true);
    const auto iv = x->iv();
    EXPECT_TRUE(std::equal(iv.begin(), iv.begin() + 8, sent.end() - 12 - 8));
}

// ESP NULL with HMAC-SHA-1 shows its trailer, so faults in it can be written by hand.
TEST(Transforms, RefusesBadPaddingAndPadCounts) {
    const Case& c = kCases[8];
    const Bytes inner = inner_packet(37);  // 57 + 2 -> 5 pad bytes
    struct Row {
        const char* name;
        int count;
        std::size_t wrong_byte;
        int check;
        bool dropped;
    } rows[] = {
        {"count beyond payload", 250, 0, 0, true},
        {"count one past the payload", 63, 0, 0, true},
        {"wrong pad byte, checked", -1, 3, 1, true},
        {"wrong pad byte, unchecked", -1, 3, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        XformSettings settings;
        settings.check_esp_padding = row.check;
        auto x = fresh(settings);
        Side side(c);
        const auto r = esp_reference(c, inner, 4, kIv, row.count, row.wrong_byte);
        const Bytes packet = ipv4(0, kId, 0, 255, 50, kRemoteGateway, kLocalGateway, r.esp);
        Events events;
        const Bytes back =
            run(*x, side, packet, false, row.dropped ? XformOutcome::Dropped : XformOutcome::Done);
        if (row.dropped)
            EXPECT_TRUE(events.saw(msg::event::XformBadPadding));
        else
            EXPECT_EQ(Bytes(back.begin(), back.begin() + 20), Bytes(inner.begin(), inner.begin() + 20));
    }
}

TEST(Transforms, RefusesWrongSpiProtocolAndNextHeader) {
    const Case& c = kCases[8];
    auto x = fresh();
    Side side(c);
    const Bytes inner = inner_packet(37);
    Bytes sent = run(*x, side, inner, true);
    Bytes wrong_spi = sent;
    wrong_spi[23] ^= 1;
    Events a;
    run(*x, side, wrong_spi, false, XformOutcome::Dropped);
    EXPECT_TRUE(a.saw(msg::event::XformSpiMismatch));

    Bytes wrong_protocol = sent;
    wrong_protocol[9] = 51;
    Events b;
    run(*x, side, wrong_protocol, false, XformOutcome::Dropped);
    EXPECT_TRUE(b.saw(msg::event::XformWrongProtocol));

    const auto r = esp_reference(c, inner, 17, kIv);  // tunnel form must carry IP in IP
    Events d;
    run(*x, side, ipv4(0, kId, 0, 255, 50, kRemoteGateway, kLocalGateway, r.esp), false,
        XformOutcome::Dropped);
    EXPECT_TRUE(d.saw(msg::event::XformWrongNextHeader));
}

TEST(Transforms, ExitCheckRefusesAWrongInnerSource) {
    const Case& c = kCases[0];
    Side side(c);
    // Slot 0 receives into the local network: what leaves it must come from the remote one.
    EXPECT_TRUE(exit_check(inner_packet(20, kRemoteNet | 9, kLocalNet | 5), side.tunnel, 0, false));
    EXPECT_FALSE(exit_check(inner_packet(20, 0x08080808, kLocalNet | 5), side.tunnel, 0, false));
    EXPECT_FALSE(exit_check(inner_packet(20, kRemoteNet | 9, 0x08080808), side.tunnel, 0, false));
    // An ICMP error about a packet the local network sent through the tunnel.
    Bytes quoted = inner_packet(8, kLocalNet | 5, kRemoteNet | 9);
    Bytes icmp = {3, 1, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), quoted.begin(), quoted.begin() + 28);
    const Bytes error = ipv4(0, 1, 0, 64, 1, 0x08080808, kLocalNet | 5, icmp);
    EXPECT_FALSE(exit_check(error, side.tunnel, 0, false));
    EXPECT_TRUE(exit_check(error, side.tunnel, 0, true));
}

TEST(Transforms, AnswersTooLargeDontFragmentPacketsWithTheNextHopMtu) {
    const Case& c = kCases[0];
    XformSettings settings;
    settings.disable_path_mtu = false;
    auto x = fresh(settings);
    Side side(c);
    const Bytes big = inner_packet(1480, kLocalNet | 5, kRemoteNet | 9, 0x4000);
    std::vector<std::uint8_t> buffer(kRoom);
    std::copy(big.begin(), big.end(), buffer.begin() + kHead);
    PacketBuffer pb{buffer, kHead, big.size()};
    XformCall call{&side.tunnel, &side.out, 0, kSequence, 0x0100000A, 1400};
    ASSERT_EQ(x->encapsulate(pb, call), XformOutcome::FragmentationNeeded);
    const auto icmp = pb.packet();
    const std::size_t grow = x->growth(side.tunnel, 0, big.size());
    EXPECT_EQ(grow, 20u + 24 + 2 + 2 + 12);  // outer, SPI+sequence+IV, 2 pad bytes, trailer, ICV
    ASSERT_EQ(icmp.size(), 20u + 36);
    EXPECT_EQ(icmp[9], 1);
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
    EXPECT_EQ(icmp[26] << 8 | icmp[27], static_cast<int>(1400 - grow));
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 28, icmp.begin() + 28));
    EXPECT_EQ(checksum(icmp.data() + 20, 36), 0);
    EXPECT_EQ(checksum(icmp.data(), 20), 0);

    // Under the path MTU the packet goes out, its don't-fragment bit kept.
    call.path_mtu = 1600;
    PacketBuffer again{buffer, kHead, big.size()};
    std::copy(big.begin(), big.end(), buffer.begin() + kHead);
    ASSERT_EQ(x->encapsulate(again, call), XformOutcome::Done);
    EXPECT_EQ(again.length, big.size() + grow);
    EXPECT_NE(again.packet()[6] & 0x40, 0);
}

TEST(Transforms, RefusesPacketsThatWouldReach65536AndFragmentsForAhTransport) {
    const Case& c = kCases[0];
    auto x = fresh();
    Side side(c);
    Bytes huge = inner_packet(65535 - 20 - 40);
    Events events;
    run(*x, side, huge, true, XformOutcome::Dropped);
    EXPECT_TRUE(events.saw(msg::event::XformTooLarge));

    const Case& ah = kCases[15];  // AH SHA-1 transport
    Side ah_side(ah);
    Events fragment;
    run(*x, ah_side, inner_packet(37, kLocalNet | 5, kRemoteNet | 9, 0x2000), true, XformOutcome::Dropped);
    EXPECT_TRUE(fragment.saw(msg::event::XformAhFragment));
}

TEST(Transforms, UdpModeLearnsTheGatewayPortAndChecksItAfterwards) {
    const Case& c = kCases[12];
    auto x = fresh();
    Side side(c);
    const Bytes inner = inner_packet(37);
    const Bytes sent = run(*x, side, inner, true);
    // The gateway answers from a port of its own; the tunnel does not know it yet.
    set_remote_udp_port(side.tunnel.record, 0);
    Events none;
    run(*x, side, inner, true, XformOutcome::Dropped);
    EXPECT_TRUE(none.saw(msg::event::XformNoUdpPort));
    Bytes reply = sent;
    put16(reply, 20, 40000);
    put16(reply, 22, kLocalPort);
    EXPECT_EQ(run(*x, side, reply, false), inner);
    EXPECT_EQ(remote_udp_port(side.tunnel.record), 40000);
    Bytes other = reply;
    put16(other, 20, 40001);
    Events events;
    run(*x, side, other, false, XformOutcome::Dropped);
    EXPECT_TRUE(events.saw(msg::event::XformUnsupported));
}

TEST(Transforms, MarksTheTunnelExpiredAtTheLastSequenceNumber) {
    const Case& c = kCases[0];
    auto x = fresh();
    Side side(c);
    side.tunnel.record.transform_option = side.tunnel.record.transform_option | kOptionExpireAtWrap;
    const Bytes inner = inner_packet(37);
    std::vector<std::uint8_t> buffer(kRoom);
    for (const std::uint32_t sequence : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        std::copy(inner.begin(), inner.end(), buffer.begin() + kHead);
        PacketBuffer pb{buffer, kHead, inner.size()};
        XformCall call{&side.tunnel, &side.out, 0, sequence, 0};
        ASSERT_EQ(x->encapsulate(pb, call), XformOutcome::Done);
        EXPECT_EQ(call.expired, sequence == 0xFFFFFFFF);
    }
}

TEST(Transforms, RefusesADirectionWhoseHeaderLengthDoesNotFitItsTransform) {
    Tunnel t = make_tunnel(kCases[0]);
    t.direction(0).esp_header_length = 8;
    SaCiphers ciphers;
    Events events;
    EXPECT_FALSE(xform_prepare(t, 0, bsafe::Direction::Encrypt, ciphers));
    EXPECT_TRUE(events.saw(msg::event::XformCipherSetupFailed));
}

TEST(Transforms, RefusesAnEspTypeItDoesNotKnowWithItsOwnEvent) {
    for (const std::uint16_t unknown : {0, 7, 13, 40}) {
        Tunnel t = make_tunnel(kCases[0]);
        t.direction(0).esp_type = unknown;
        SaCiphers ciphers;
        Events events;
        EXPECT_FALSE(xform_prepare(t, 0, bsafe::Direction::Encrypt, ciphers)) << unknown;
        EXPECT_TRUE(events.saw(msg::event::XformUnknownEspType)) << unknown;
    }
}

}  // namespace
}  // namespace korvell::vpn

namespace korvell::vpn {
namespace {

// The lengths the lab gateway's kernel sees for an 84-byte ping.
TEST(Transforms, An84BytePingIs152BytesOfAesAnd136Of3Des) {
    auto x = fresh();
    Side aes(kCases[0]);
    Side des3(kCases[3]);
    const Bytes ping = inner_packet(84 - 20);
    EXPECT_EQ(run(*x, aes, ping, true).size(), 152u);
    EXPECT_EQ(run(*x, des3, ping, true).size(), 136u);
}

}  // namespace
}  // namespace korvell::vpn
