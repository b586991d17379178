#include "daemons/ikehostd/tunnel.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "daemons/ikehostd/callbacks.h"
#include "lib/libvpn/key_blocks.h"
#include "lib/libvpn/report.h"
#include "lib/libvpn/xform.h"

namespace korvell::ikehostd {

namespace {

constexpr std::uint16_t kAhHeaderLength = 24;
constexpr std::uint16_t kEspDesOverhead = 16;
constexpr std::uint16_t kEspNullOverhead = 8;
constexpr std::uint16_t kEspAesOverhead = 24;
constexpr std::uint32_t kInstancePolicyBit = 0x80000000;
constexpr std::uint32_t kPercent = 100;
// A record with an AH or ESP key block counts sequence numbers and expires when they run out.
constexpr std::uint32_t kKeyedOptions = vpn::kOptionSequenceNumbers | vpn::kOptionExpireAtWrap;
constexpr std::size_t kDesKey = 8;
constexpr std::size_t kMd5Key = 16;
constexpr std::size_t kSha1Key = 20;
constexpr std::uint8_t kEspTransformDes = 2, kEspTransformTripleDes = 3, kEspTransformAes = 12;
constexpr std::uint8_t kAhTransformMd5 = 2;
constexpr std::uint8_t kAuthMd5 = 1, kAuthSha1 = 2;

// The record's types from the negotiated transforms, through the daemon's transform codes (whose
// failures are reported there); none when a transform has no tunnel form.
struct RecordTypes {
    vpn::AhType ah = vpn::AhType::None;
    vpn::EspType esp = vpn::EspType::None;
    std::uint8_t compression = 0;
};

std::optional<RecordTypes> record_types(const PsaRecord& psa) {
    using vpn::EspType;
    using namespace xform_code;
    static constexpr std::pair<std::uint8_t, EspType> kEspTypes[] = {
        {kNone, EspType::None},
        {kEspDes, EspType::Des},
        {kEspTripleDes, EspType::TripleDes},
        {kEspDesMd5, EspType::DesMd5},
        {kEspTripleDesMd5, EspType::TripleDesMd5},
        {kEspDesSha1, EspType::DesSha1},
        {kEspTripleDesSha1, EspType::TripleDesSha1},
        {kEspNullSha1, EspType::NullSha1},
        {kEspNullMd5, EspType::NullMd5},
        {kEspAes, EspType::Aes},
        {kEspAesSha1, EspType::AesSha1},
        {kEspAesMd5, EspType::AesMd5}};
    RecordTypes types;
    std::uint8_t code = 0;
    if (ah_code(psa.ah_code, code) != 0)
        return std::nullopt;
    if (code != kNone)
        types.ah = code == kAhMd5 ? vpn::AhType::Md5 : vpn::AhType::Sha1;
    if (esp_code(psa.esp_code, psa.auth_code, code) != 0)
        return std::nullopt;
    const auto esp = std::ranges::find(kEspTypes, code, &std::pair<std::uint8_t, EspType>::first);
    if (esp == std::end(kEspTypes))
        return std::nullopt;
    types.esp = esp->second;
    if (ipcomp_code(psa.ipcomp_code, code) != 0)
        return std::nullopt;
    types.compression = code;
    return types;
}

std::uint16_t esp_overhead(std::uint8_t id) {
    return id == 11 ? kEspNullOverhead : id == 12 ? kEspAesOverhead : kEspDesOverhead;
}

// The policy's limits, the soft ones the settings' thresholds below the hard ones; `cap` (the
// ISAKMP policy's lifetime) shortens the lifetime.
void set_limits(vpn::TunnelRecord& r, const VpnPolicy& vpn, std::uint32_t cap,
                const InstanceOptions& options) {
    r.hard_volume_kb = vpn.volume;
    const auto soft =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(vpn.volume) *
                                   static_cast<std::uint32_t>(options.bytecount_threshold) / kPercent);
    r.soft_volume_kb = std::min(soft, vpn.volume.get());
    std::uint32_t hard = vpn.life;
    if (cap && (hard == 0 || cap < hard))
        hard = cap;
    r.hard_lifetime_minutes = hard;
    const auto threshold = static_cast<std::uint32_t>(options.lifetime_threshold);
    r.soft_lifetime_minutes = hard > threshold ? hard - threshold : hard;
}

}  // namespace

void set_ownership(vpn::TunnelRecord& r, const PsaRecord& psa) {
    const auto set = [&r](std::uint32_t bit, bool on) { r.flags = on ? (r.flags | bit) : (r.flags & ~bit); };
    set(tunflag::OwnedHere, psa.owned_here != 0);
    set(tunflag::Primary, psa.primary != 0);
    r.owner = static_cast<std::uint32_t>(psa.node_index);
}

vpn::Tunnel make_template(const PsaRecord& record, const InstanceOptions& options) {
    // A template carries the policy's first choices, so that its key blocks have their sizes.
    PsaRecord psa = record;
    if (!psa.ah_code && !psa.esp_code && !psa.ipcomp_code)
        psa_codes_from_policy(psa);
    vpn::Tunnel t;
    auto& r = t.record;
    const VpnPolicy* vpn = psa.vpn.get();
    // 0x200 on every template that the database makes, and no UDP encapsulation until the
    // instance settles it: nothing reads either on a template.
    std::uint32_t flags = tunflag::Template | tunflag::Always | tunflag::Suspended;
    if (psa.kind == SaKind::Dynamic)
        flags |= tunflag::Dynamic;
    if (psa.udp_encap)
        flags |= tunflag::KeepAlive;
    if (vpn && vpn->redirect)
        flags |= tunflag::PassThrough;
    r.flags = flags;
    set_ownership(r, psa);
    r.tunnel_id = psa.tunnel_id;
    r.handle = psa.sp ? psa.sp->handle : 0;
    r.peer = psa.remote_gw;
    r.udp_port_client = psa.remote_port;
    r.udp_port_gateway = psa.local_port;
    if (vpn) {
        set_limits(r, *vpn, psa.lifetime_minutes, options);
        r.hard_idle_minutes = vpn->inactivity;
        r.soft_idle_minutes = vpn->inactivity;
        r.minute_stamp = vpn->inactivity;
        r.filter_set = static_cast<std::uint16_t>(vpn->filter);
        r.mode = static_cast<std::uint16_t>(vpn->mode != VpnMode::Tunnel ? vpn::TunnelMode::Transport
                                                                         : vpn::TunnelMode::Tunnel);
    }
    std::uint16_t type = 0;
    if (vpn && vpn->esp)
        type |= kTunnelTypeEsp;
    if (vpn && vpn->ah)
        type |= kTunnelTypeAh;
    if (vpn && vpn->compression)
        type |= kTunnelTypeCompression;
    const auto types = record_types(psa).value_or(RecordTypes{});
    for (auto& sa : r.sa) {
        sa.tunnel_type = type;
        if (psa.ah_code) {
            sa.ah_type = static_cast<std::uint16_t>(types.ah);
            sa.ah_header_length = kAhHeaderLength;
        }
        if (psa.esp_code) {
            sa.esp_type = static_cast<std::uint16_t>(types.esp);
            sa.esp_header_length = esp_overhead(psa.esp_code);
        }
        sa.compression = types.compression;
    }
    for (std::size_t d = 0; d < t.blocks.size(); ++d) {
        if (type & kTunnelTypeAh)
            t.blocks[d].ah.assign(vpn::ah_block_size(r.sa[d].ah_type.get()), 0);
        if (type & kTunnelTypeEsp)
            t.blocks[d].esp.assign(vpn::esp_block_size(r.sa[d].esp_type.get()), 0);
    }
    if (type & (kTunnelTypeAh | kTunnelTypeEsp))
        r.transform_option = kKeyedOptions;
    auto& out = r.sa[0];
    out.local_gateway = psa.local_gw;
    out.remote_gateway = psa.remote_gw;
    out.network = psa.remote_net;
    out.mask = psa.remote_mask;
    auto& in = r.sa[1];
    in.local_gateway = psa.remote_gw;
    in.remote_gateway = psa.local_gw;
    in.network = psa.local_net;
    in.mask = psa.local_mask;
    return t;
}

namespace {

std::size_t auth_key_size(std::uint8_t auth) {
    return auth == kAuthMd5 ? kMd5Key : auth == kAuthSha1 ? kSha1Key : 0;
}

// The ESP method word by cipher and authentication.
std::uint16_t esp_method(std::uint8_t transform, std::uint8_t auth) {
    using namespace vpn::method;
    if (transform == kEspTransformAes)
        return auth ? AesAuth : Aes;
    if (transform == kEspTransformDes || transform == kEspTransformTripleDes)
        return auth ? CipherAuth : Iv64;
    return Authenticated;  // NULL, which always authenticates
}

}  // namespace

std::optional<vpn::Tunnel> make_instance(const PsaRecord& psa, const InstanceOptions& options) {
    using msg::param::Slot1;
    using user::arg::hex;
    // A negotiated transform without a tunnel form gives no instance.
    if (!record_types(psa))
        return std::nullopt;
    vpn::Tunnel t = make_template(psa, options);
    auto& r = t.record;
    if (r.sa[0].tunnel_type.get() == 0) {
        vpn::report(msg::event::IkeTunnelWithoutType, {hex(Slot1, psa.tunnel_id)});
        return std::nullopt;
    }
    std::uint32_t flags = r.flags & ~(tunflag::Template | tunflag::Expired | tunflag::Suspended);
    if (psa.suspended)
        flags |= tunflag::Suspended;
    if (options.udp_allowed)
        flags |= tunflag::UdpAllowed;
    r.flags = flags;
    r.handle = r.handle | kInstancePolicyBit;
    const VpnPolicy* vpn = psa.vpn.get();
    if (vpn) {
        set_limits(r, *vpn, options.lifetime_cap, options);
        const bool natted = options.nat_state == kNatBehind || options.nat_state == kNatPeerTranslated;
        if (options.enable_udp_encap && (natted || options.enforce_udp_encap) &&
            vpn->mode == VpnMode::Tunnel) {
            r.mode = static_cast<std::uint16_t>(vpn::TunnelMode::Udp);
            vpn::report(msg::event::IkeTunnelRunsUdp,
                        {user::arg::text(msg::param::Slot1, "runs"),
                         user::arg::text(msg::param::Slot2, natted ? kUdpEncapForNat : kUdpEncapEnforced)});
        }
    }
    const bool ah = psa.ah_code != 0;
    const bool esp = psa.esp_code != 0;
    r.transform_option = ah || esp ? kKeyedOptions : 0;
    const std::size_t cipher_bytes = psa.esp_code == kEspTransformDes         ? kDesKey
                                     : psa.esp_code == kEspTransformTripleDes ? 3 * kDesKey
                                     : psa.esp_code == kEspTransformAes       ? psa.aes_key_bits / 8
                                                                              : 0;
    const std::size_t esp_auth_bytes = auth_key_size(psa.auth_code);
    const std::size_t ah_bytes = psa.ah_code == kAhTransformMd5 ? kMd5Key : kSha1Key;
    for (std::size_t d = 0; d < 2; ++d) {
        auto& sa = r.sa[d];
        auto& blocks = t.blocks[d];
        if (ah) {
            const auto& key = psa.ah_key[d];
            if (key.size() < ah_bytes) {
                vpn::report(msg::event::IkeKeysTooShort, {user::arg::hex(msg::param::Slot1, psa.ah_spi[d])});
                return std::nullopt;
            }
            std::vector<std::uint8_t> hmac(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(ah_bytes));
            blocks.ah = vpn::build_ah_block(static_cast<vpn::AhType>(sa.ah_type.get()),
                                            vpn::method::Authenticated, psa.ah_spi[d], hmac);
            std::fill(hmac.begin(), hmac.end(), 0);
        }
        if (esp) {
            const auto& key = psa.esp_key[d];
            if (key.size() < cipher_bytes + esp_auth_bytes) {
                vpn::report(msg::event::IkeKeysTooShort, {user::arg::hex(msg::param::Slot1, psa.esp_spi[d])});
                return std::nullopt;
            }
            std::vector<std::vector<std::uint8_t>> ciphers;
            const std::size_t pieces = psa.esp_code == kEspTransformTripleDes ? 3 : 1;
            const std::size_t piece = pieces == 3 ? kDesKey : cipher_bytes;
            for (std::size_t i = 0; i < pieces; ++i)
                ciphers.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(i * piece),
                                     key.begin() + static_cast<std::ptrdiff_t>((i + 1) * piece));
            std::vector<std::uint8_t> auth(
                key.begin() + static_cast<std::ptrdiff_t>(cipher_bytes),
                key.begin() + static_cast<std::ptrdiff_t>(cipher_bytes + esp_auth_bytes));
            blocks.esp =
                vpn::build_esp_block(static_cast<vpn::EspType>(sa.esp_type.get()),
                                     esp_method(psa.esp_code, psa.auth_code), psa.esp_spi[d], ciphers, auth);
            std::fill(auth.begin(), auth.end(), 0);
            for (auto& c : ciphers)
                std::fill(c.begin(), c.end(), 0);
        }
        if (sa.compression.get())
            sa.cpi = static_cast<std::uint16_t>(psa.cpi[d]);
        sa.spi = ah ? psa.ah_spi[d] : esp ? psa.esp_spi[d] : psa.cpi[d];
    }
    vpn::xform_set_key_sizes(r);
    return t;
}

std::string hand_off_text(const vpn::TunnelRecord& r) {
    const auto net = [](const vpn::TunnelSa& sa) {
        return dotted(sa.network.get()) + "/" + dotted(sa.mask.get());
    };
    return "TUNNEL " + vpn::handle_text(r) +
           " type=" + ((r.flags & tunflag::Template) ? "TEMPLATE" : "INSTANCE") +
           " gateway=" + dotted(r.peer.get()) + " local=" + net(r.sa[1]) + " remote=" + net(r.sa[0]);
}

}  // namespace korvell::ikehostd
