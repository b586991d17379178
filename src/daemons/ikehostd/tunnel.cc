#include "daemons/ikehostd/tunnel.h"

namespace korvell::ikehostd {

vpn::Tunnel make_template(const PsaRecord& psa) {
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
    auto& out = r.sa[0];
    out.local_gateway = psa.local_gw;
    out.remote_gateway = psa.remote_gw;
    out.network = psa.remote_net;
    out.mask = psa.remote_mask;
    out.tunnel_type = type;
    auto& in = r.sa[1];
    in.local_gateway = psa.remote_gw;
    in.remote_gateway = psa.local_gw;
    in.network = psa.local_net;
    in.mask = psa.local_mask;
    in.tunnel_type = type;
    return t;
}

}  // namespace korvell::ikehostd
