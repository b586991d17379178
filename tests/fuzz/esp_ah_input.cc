// Inbound IPsec packets as the transforms take them, on tunnels keyed once: ESP (AES and 3DES,
// tunnel and transport form, in UDP), AH alone and over ESP, IPComp in front of ESP, and swIPe.
//
// The first input byte chooses the tunnel (low three bits) and the form of the rest:
// 0 (raw): the rest is the arriving packet;
// 1 (sealed): the rest is an inner packet, protected by the tunnel's own sending side first, so
//   that the checks after the ICV are reached;
// 2 (ESP plain text): the rest is the ESP payload after its header (inner packet, padding, pad
//   length, next header), encrypted and given its ICV under the tunnel's keys, so that the
//   handling of a decrypted payload of any shape is reached.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib/libvpn/esp_hooks.h"
#include "lib/libvpn/ip.h"
#include "lib/libvpn/keyed_hash.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/xform.h"

namespace vpn = korvell::vpn;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLocalGateway = 0xC0000201;  // 192.0.2.1
constexpr std::uint32_t kRemoteGateway = 0xC0000202;
constexpr std::uint32_t kLocalNet = 0x0A010000;   // 10.1.0.0/16
constexpr std::uint32_t kRemoteNet = 0xC6336400;  // 198.51.100.0/24
constexpr std::uint32_t kSpi = 0x1002, kAhSpi = 0x2002;
constexpr std::uint16_t kLocalPort = 4500;
constexpr std::uint16_t kCut = vpn::esp_option::IcvCut | vpn::esp_option::CheckIcv;
constexpr std::uint16_t kAesOption = vpn::esp_option::Pad16 | kCut;
constexpr std::uint16_t kDesOption = vpn::esp_option::Iv64 | kCut;
constexpr std::uint16_t kAhCutHmac = 0x22;
constexpr std::uint16_t kEspAesSha1 = 12, kEsp3DesMd5 = 5, kAhMd5 = 2, kAhSha1 = 4, kDeflate = 2;
constexpr std::size_t kRoom = 0x10400, kHead = 256;
constexpr std::size_t kIpHeader = 20, kUdpHeader = 8;
constexpr std::size_t kUdpWrap = kUdpHeader + 4;  // the UDP header and four zero bytes before ESP
constexpr std::uint16_t kSwipeSpi = 0x0033;

const Bytes kAuthKey(20, 0x0b);
const Bytes kAesKey(16, 0x5a);
const Bytes kDesKeys(24, 0x3c);
const Bytes kSwipeKey(8, 0x71);

struct Kind {
    std::uint16_t type;
    vpn::TunnelMode mode;
    std::uint16_t esp_type, esp_option, ah_type, compression, swipe_type;
};

const Kind kKinds[] = {
    {32, vpn::TunnelMode::Tunnel, kEspAesSha1, kAesOption, 0, 0, 0},
    {32, vpn::TunnelMode::Transport, kEsp3DesMd5, kDesOption, 0, 0, 0},
    {48, vpn::TunnelMode::Tunnel, kEspAesSha1, kAesOption, kAhSha1, 0, 0},
    {16, vpn::TunnelMode::Tunnel, 0, 0, kAhMd5, 0, 0},
    {288, vpn::TunnelMode::Tunnel, kEspAesSha1, kAesOption, 0, kDeflate, 0},
    {32, vpn::TunnelMode::Udp, kEspAesSha1, kAesOption, 0, 0, 0},
    {1, vpn::TunnelMode::Tunnel, 0, 0, 0, 0, 1},
    {0, vpn::TunnelMode::Tunnel, 0, 0, 0, 0, 0},
};
constexpr std::size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

template <typename F>
void copy_in(F& field, const Bytes& value) {
    std::copy(value.begin(), value.end(), field.begin());
}

Bytes esp_block(const Kind& k) {
    const auto method = static_cast<std::uint16_t>(k.esp_option | 1);
    if (k.esp_type == kEspAesSha1) {
        vpn::EspAesSha1Block b{};
        b.spi = kSpi;
        b.method = method;
        b.key_length = static_cast<std::uint16_t>(kAesKey.size());
        copy_in(b.key, kAesKey);
        b.auth_key_length = static_cast<std::uint16_t>(kAuthKey.size());
        copy_in(b.auth_key, kAuthKey);
        vpn::hmac_sha1_precompute(kAuthKey, b.inner, b.outer);
        return vpn::make_block(b, std::max(vpn::esp_block_size(k.esp_type), sizeof b));
    }
    vpn::Esp3DesMd5Block b{};
    b.spi = kSpi;
    b.method = method;
    for (std::size_t i = 0; i < 3; ++i) {
        b.key_length[i] = 8;
        std::copy_n(kDesKeys.begin() + static_cast<std::ptrdiff_t>(8 * i), 8, b.key[i].begin());
    }
    const Bytes auth(kAuthKey.begin(), kAuthKey.begin() + 16);
    b.auth_key_length = static_cast<std::uint16_t>(auth.size());
    copy_in(b.auth_key, auth);
    vpn::hmac_md5_precompute(auth, b.inner, b.outer);
    return vpn::make_block(b, vpn::esp_block_size(k.esp_type));
}

Bytes ah_block(const Kind& k) {
    const auto method = static_cast<std::uint16_t>(kAhCutHmac | 1);
    if (k.ah_type == kAhMd5) {
        const Bytes key(kAuthKey.begin(), kAuthKey.begin() + 16);
        vpn::AhHmacMd5Block b{};
        b.spi = kAhSpi;
        b.method = method;
        b.key_length = static_cast<std::uint16_t>(key.size());
        copy_in(b.key, key);
        vpn::hmac_md5_precompute(key, b.inner, b.outer);
        return vpn::make_block(b);
    }
    vpn::AhSha1Block b{};
    b.spi = kAhSpi;
    b.method = method;
    b.key_length = static_cast<std::uint16_t>(kAuthKey.size());
    copy_in(b.key, kAuthKey);
    vpn::hmac_sha1_precompute(kAuthKey, b.inner, b.outer);
    return vpn::make_block(b);
}

Bytes swipe_block(const Kind& k) {
    vpn::SwipeCipherBlock b{};
    b.auth.spi = kSwipeSpi;
    if (k.swipe_type != 0) {
        b.auth.mode = 1;
        b.auth.key_length = static_cast<std::uint16_t>(kSwipeKey.size());
        copy_in(b.auth.key, kSwipeKey);
        vpn::md5_key_state(kSwipeKey, b.auth.state);
    }
    return vpn::make_block(
        b, std::max<std::size_t>(vpn::swipe_block_size(k.swipe_type), sizeof(vpn::SwipeNoneBlock)));
}

// Slot 0 sends towards the gateway; the packets it makes come back through the same keys.
struct Keyed {
    vpn::Tunnel tunnel;
    vpn::SaCiphers out, in;

    explicit Keyed(const Kind& k) {
        tunnel.record.tunnel_id = 0x03000010;
        tunnel.record.mode = static_cast<std::uint16_t>(k.mode);
        tunnel.record.transform_option = k.swipe_type == 0 && k.type > 1 ? vpn::kOptionSequenceNumbers : 0;
        if (k.mode == vpn::TunnelMode::Udp) {
            vpn::set_local_udp_port(tunnel.record, kLocalPort);
            vpn::set_remote_udp_port(tunnel.record, vpn::kUdpEncapsulationPort);
        }
        for (std::size_t d = 0; d < 2; ++d) {
            auto& sa = tunnel.direction(d);
            sa.local_gateway = d == 0 ? kLocalGateway : kRemoteGateway;
            sa.remote_gateway = d == 0 ? kRemoteGateway : kLocalGateway;
            sa.network = d == 0 ? kLocalNet : kRemoteNet;
            sa.mask = d == 0 ? 0xFFFF0000 : 0xFFFFFF00;
            sa.tunnel_type = k.type;
            sa.ah_type = k.ah_type;
            sa.esp_type = k.esp_type;
            sa.compression = k.compression;
            sa.cpi = k.compression != 0 ? 0x4321 : 0;
            sa.swipe_type = k.swipe_type;
            if (vpn::has_esp(k.type)) {
                const auto layout = vpn::esp_layout(k.esp_type);
                sa.esp_header_length =
                    static_cast<std::uint16_t>(4 + 4 + vpn::esp_iv_length(*layout, k.esp_option));
                tunnel.blocks[d].esp = esp_block(k);
            }
            if (vpn::has_ah(k.type))
                tunnel.blocks[d].ah = ah_block(k);
            if (k.type <= 3) {
                sa.swipe_header_length = k.swipe_type == 0 ? 8 : 12;
                tunnel.blocks[d].swipe = swipe_block(k);
            }
        }
        vpn::xform_prepare(tunnel, 0, korvell::bsafe::Direction::Encrypt, out);
        vpn::xform_prepare(tunnel, 0, korvell::bsafe::Direction::Decrypt, in);
    }
};

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// What the gateway sends back: in UDP mode from its port to ours.
void as_reply(const Kind& k, Bytes& packet) {
    if (k.mode == vpn::TunnelMode::Udp && packet.size() >= kIpHeader + kUdpHeader) {
        put16(packet, kIpHeader, vpn::kUdpEncapsulationPort);
        put16(packet, kIpHeader + 2, kLocalPort);
    }
}

struct World {
    std::vector<std::unique_ptr<Keyed>> tunnels;
    std::vector<Bytes> templates;  // a sealed small packet of each tunnel, for its outer headers
    vpn::Transforms transforms{vpn::XformSettings{}};

    World() {
        vpn::set_report_sink([](std::uint32_t, auto) {});
        Bytes inner(28, 0);
        inner[0] = 0x45;
        put16(inner, 2, static_cast<std::uint16_t>(inner.size()));
        inner[8] = 64;
        inner[9] = vpn::kProtocolIcmp;
        for (std::size_t i = 0; i < 4; ++i) {
            inner[12 + i] = static_cast<std::uint8_t>((kLocalNet | 5) >> (24 - 8 * i));
            inner[16 + i] = static_cast<std::uint8_t>((kRemoteNet | 7) >> (24 - 8 * i));
        }
        vpn::ip::set_header_checksum(std::span(inner).first(kIpHeader));
        for (const Kind& k : kKinds) {
            tunnels.push_back(std::make_unique<Keyed>(k));
            templates.push_back(seal(*tunnels.back(), inner));
            as_reply(k, templates.back());
        }
    }

    Bytes seal(Keyed& keyed, const Bytes& inner) {
        Bytes buffer(kRoom, 0);
        std::copy(inner.begin(), inner.end(), buffer.begin() + kHead);
        vpn::PacketBuffer packet{buffer, kHead, inner.size()};
        vpn::XformCall call{&keyed.tunnel, &keyed.out, 0, 7, 0};
        if (transforms.encapsulate(packet, call) != vpn::XformOutcome::Done)
            return {};
        const auto out = packet.packet();
        return Bytes(out.begin(), out.end());
    }

    // The tunnel's ESP packet around `plain`, encrypted with its ICV, from the template's headers.
    std::optional<Bytes> esp_around(std::size_t index, const std::uint8_t* plain, std::size_t size) {
        const Kind& k = kKinds[index];
        Keyed& keyed = *tunnels[index];
        const Bytes& shape = templates[index];
        if (!vpn::has_esp(k.type) || vpn::has_ah(k.type) || shape.empty())
            return std::nullopt;
        const std::size_t esp_at = kIpHeader + (k.mode == vpn::TunnelMode::Udp ? kUdpWrap : 0);
        const std::size_t header = keyed.tunnel.direction(0).esp_header_length;
        const auto layout = vpn::esp_layout(k.esp_type);
        const std::size_t icv = vpn::esp_icv_length(*layout, k.esp_option);
        Bytes packet(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(esp_at + header));
        packet.insert(packet.end(), plain, plain + size);
        const std::size_t length = packet.size() - esp_at;
        packet.resize(packet.size() + icv, 0);
        const std::span<const std::uint8_t> iv(shape.data() + esp_at + 8, header - 8);
        Bytes full_iv(iv.begin(), iv.end());
        full_iv.resize(vpn::esp_cipher_block(layout->cipher), 0);
        const auto& block = keyed.tunnel.blocks[0].esp;
        if (vpn::esp_encrypt(k.esp_type, block, keyed.out.esp.get(), full_iv,
                             std::span(packet).subspan(esp_at), length, header) < 0)
            return std::nullopt;
        put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
        if (k.mode == vpn::TunnelMode::Udp)
            put16(packet, kIpHeader + 4, static_cast<std::uint16_t>(packet.size() - kIpHeader));
        packet[10] = packet[11] = 0;
        vpn::ip::set_header_checksum(std::span(packet).first(kIpHeader));
        return packet;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1 || size > kRoom - 2 * kHead)
        return 0;
    const std::size_t index = (data[0] & 0x07) % kKindCount;
    const int form = (data[0] >> 3) % 3;
    Keyed& keyed = *world.tunnels[index];
    Bytes packet;
    if (form == 0) {
        packet.assign(data + 1, data + size);
    } else if (form == 1) {
        packet = world.seal(keyed, Bytes(data + 1, data + size));
        if (packet.empty())
            return 0;
        as_reply(kKinds[index], packet);
    } else {
        auto built = world.esp_around(index, data + 1, size - 1);
        if (!built)
            return 0;
        packet = std::move(*built);
    }
    Bytes buffer(kRoom, 0xCC);
    std::copy(packet.begin(), packet.end(), buffer.begin() + kHead);
    vpn::PacketBuffer in{buffer, kHead, packet.size()};
    // A copy per input, so that what one packet leaves in the tunnel does not steer the next.
    vpn::Tunnel tunnel = keyed.tunnel;
    vpn::XformCall call{&tunnel, &keyed.in, 0, 0, 0};
    world.transforms.decapsulate(in, call);
    return 0;
}
