#include "daemons/ikehostd/tunnel.h"

#include "daemons/ikehostd/callbacks.h"

namespace korvell::ikehostd {

namespace {

constexpr std::uint16_t kAhHeaderLength = 24;
constexpr std::uint16_t kEspDesOverhead = 16;
constexpr std::uint16_t kEspNullOverhead = 8;
constexpr std::uint16_t kEspAesOverhead = 24;

// The record's ESP type from the negotiated transform id and authentication code.
std::optional<vpn::EspType> esp_type(std::uint8_t id, std::uint8_t auth) {
    using vpn::EspType;
    switch (id) {
        case 2:
            return auth == 0 ? EspType::Des : auth == 1 ? EspType::DesMd5 : EspType::DesSha1;
        case 3:
            return auth == 0   ? EspType::TripleDes
                   : auth == 1 ? EspType::TripleDesMd5
                               : EspType::TripleDesSha1;
        case 11:
            if (auth == 0)
                return std::nullopt;
            return auth == 1 ? EspType::NullMd5 : EspType::NullSha1;
        case 12:
            return auth == 0 ? EspType::Aes : auth == 1 ? EspType::AesMd5 : EspType::AesSha1;
        default:
            return std::nullopt;
    }
}

std::uint16_t esp_overhead(std::uint8_t id) {
    return id == 11 ? kEspNullOverhead : id == 12 ? kEspAesOverhead : kEspDesOverhead;
}

}  // namespace

vpn::Tunnel make_template(const PsaRecord& record) {
    // A template carries the policy's first choices, so that its key blocks have their sizes.
    PsaRecord psa = record;
    if (!psa.ah_code && !psa.esp_code && !psa.ipcomp_code)
        psa_codes_from_policy(psa);
    vpn::Tunnel t;
    auto& r = t.record;
    const VpnPolicy* vpn = psa.vpn.get();
    std::uint32_t flags = tunflag::Template | tunflag::Always | tunflag::Suspended;
    if (psa.kind == SaKind::Dynamic)
        flags |= tunflag::Dynamic;
    if (vpn && vpn->redirect)
        flags |= tunflag::PassThrough;
    if (psa.owned_here)
        flags |= tunflag::OwnedHere;
    r.flags = flags;
    r.tunnel_id = psa.tunnel_id;
    r.handle = psa.sp ? psa.sp->handle : 0;
    r.peer = psa.remote_gw;
    r.udp_port_client = psa.remote_port;
    r.udp_port_gateway = psa.local_port;
    if (vpn) {
        r.hard_volume_kb = vpn->volume;
        r.soft_volume_kb = vpn->volume;
        r.hard_idle_minutes = vpn->inactivity;
        r.soft_idle_minutes = vpn->inactivity;
        r.minute_stamp = vpn->inactivity;
        std::uint32_t life = vpn->life;
        if (psa.lifetime_minutes && (life == 0 || psa.lifetime_minutes < life))
            life = psa.lifetime_minutes;
        r.hard_lifetime_minutes = life;
        r.soft_lifetime_minutes = life;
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
    for (auto& sa : r.sa) {
        sa.tunnel_type = type;
        if (psa.ah_code) {
            sa.ah_type = static_cast<std::uint16_t>(psa.ah_code == 2 ? vpn::AhType::Md5 : vpn::AhType::Sha1);
            sa.ah_header_length = kAhHeaderLength;
        }
        if (psa.esp_code) {
            if (auto e = esp_type(psa.esp_code, psa.auth_code))
                sa.esp_type = static_cast<std::uint16_t>(*e);
            sa.esp_header_length = esp_overhead(psa.esp_code);
        }
        if (psa.ipcomp_code == alg::Deflate || psa.ipcomp_code == alg::Lzs)
            sa.compression = psa.ipcomp_code;
    }
    for (std::size_t d = 0; d < t.blocks.size(); ++d) {
        if (type & kTunnelTypeAh)
            t.blocks[d].ah.assign(vpn::ah_block_size(r.sa[d].ah_type.get()), 0);
        if (type & kTunnelTypeEsp)
            t.blocks[d].esp.assign(vpn::esp_block_size(r.sa[d].esp_type.get()), 0);
    }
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

}  // namespace korvell::ikehostd
