#include "driver/common/vpnproxy.h"

#include "driver/common/ipview.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

inline constexpr std::uint32_t kRefuseAdd = 4;  // Disable_Kernel_Proxy_Mask bits
inline constexpr std::uint32_t kRefuseControl = 8;

struct Pair {
    TranspRecord* first = nullptr;
    TranspRecord* second = nullptr;
};

// Both records by their socket keys, and whether they may become partners (lock held).
ProxyResult find_pair(const ProxyRequest& r, Pair& pair) {
    pair.first =
        VpnTranspDbFindSocket({r.first_peer, r.first_peer_port}, {r.first_socket, r.first_socket_port});
    pair.second =
        VpnTranspDbFindSocket({r.second_peer, r.second_peer_port}, {r.second_socket, r.second_socket_port});
    if (pair.first == nullptr || pair.second == nullptr)
        return ProxyResult::Refused;
    const auto paired_elsewhere = [](const TranspRecord* a, const TranspRecord* b) {
        return a->partner != nullptr && (a->partner != b || b->partner != a);
    };
    if (paired_elsewhere(pair.first, pair.second) || paired_elsewhere(pair.second, pair.first))
        return ProxyResult::PairedElsewhere;
    return ProxyResult::Done;
}

// The offset that carries the first record's peer's sequence numbers into the second's
// connection: the next byte from the first peer becomes the next byte to the second peer.
std::int32_t offset_into(const TranspRecord& from, const TranspRecord& to, std::uint32_t received_from,
                         std::uint32_t sent_to) {
    return static_cast<std::int32_t>((to.wire_isn - from.peer_isn) - received_from + sent_to);
}

void set_offsets(Pair& pair, const ProxyRequest& r, bool from_acks) {
    if (from_acks) {
        pair.first->partner_sequence_offset =
            static_cast<std::int32_t>(pair.second->highest_peer_ack - pair.first->last_socket_ack);
        pair.second->partner_sequence_offset =
            static_cast<std::int32_t>(pair.first->highest_peer_ack - pair.second->last_socket_ack);
        return;
    }
    pair.first->partner_sequence_offset =
        offset_into(*pair.first, *pair.second, r.first_received, r.second_sent);
    pair.second->partner_sequence_offset =
        offset_into(*pair.second, *pair.first, r.second_received, r.first_sent);
}

}  // namespace

ProxyResult VpnProxyAdd(const ProxyRequest& r) {
    if ((g_global.disable_kernel_proxy_mask & kRefuseAdd) != 0)
        return ProxyResult::Refused;
    WriteGuard guard(g_transp.lock);
    Pair pair;
    if (const auto found = find_pair(r, pair); found != ProxyResult::Done)
        return found;
    const std::uint32_t flags = r.flags;
    for (TranspRecord* record : {pair.first, pair.second}) {
        if ((flags & proxy_flag::Separate) != 0) {
            record->mode &= ~(transp_mode::Relay | transp_mode::AckOffsets | transp_mode::Replicated |
                              transp_mode::Failover | proxy_mode::Joined | proxy_mode::PartnerJoined);
            continue;
        }
        if ((flags & proxy_flag::Relay) != 0) {
            // Both halves count as joined at once: the proxy hands over an idle, caught-up pair.
            record->mode |= transp_mode::Relay | proxy_mode::Joined | proxy_mode::PartnerJoined;
            if ((flags & proxy_flag::StartedByProxy) != 0)
                record->mode |= proxy_mode::StartedByProxy;
        }
        if ((flags & proxy_flag::Replicate) != 0) {
            record->mode |= transp_mode::Failover;
            record->sync_countdown = static_cast<std::int32_t>(r.replication_countdown);
            if ((flags & proxy_flag::OffsetsFromAcks) != 0)
                record->mode |= transp_mode::AckOffsets;
            if (r.replication_countdown == 0) {
                record->mode |= transp_mode::Replicated;
                if ((flags & (proxy_flag::OffsetsFromAcks | proxy_flag::Relay)) == 0)
                    record->mode |= transp_mode::AckCapping;
            }
        }
    }
    if ((flags & proxy_flag::Separate) == 0) {
        pair.first->partner = pair.second;
        pair.second->partner = pair.first;
        set_offsets(pair, r, (pair.first->mode & transp_mode::AckOffsets) != 0);
        pair.first->mode |= proxy_mode::FirstHalf;
        pair.second->mode |= transp_mode::SecondHalf;
        constexpr std::uint32_t kLogged = proxy_flag::Relay | proxy_flag::StartedByProxy | proxy_flag::Log;
        if ((flags & kLogged) == kLogged) {
            pair.first->mode |= proxy_mode::Logged;
            pair.second->mode |= proxy_mode::Logged;
        }
    }
    return ProxyResult::Done;
}

ProxyResult VpnProxyControl(const ProxyRequest& r) {
    if ((g_global.disable_kernel_proxy_mask & kRefuseControl) != 0)
        return ProxyResult::Refused;
    WriteGuard guard(g_transp.lock);
    Pair pair;
    if (const auto found = find_pair(r, pair); found != ProxyResult::Done)
        return found;
    pair.first->partner = pair.second;
    pair.second->partner = pair.first;
    if ((r.flags & proxy_flag::Replicate) != 0)
        set_offsets(pair, r, false);
    return ProxyResult::Done;
}

bool VpnProxyRelay(VpnPacket& packet, TranspRecord& record) {
    TranspRecord& partner = *record.partner;
    const auto ip = ip_info(packet.bytes());
    auto tcp = transport_view(packet, *ip);
    const std::uint8_t flags = tcp.u8(l4off::kTcpFlags);
    bool reset = false;
    if ((flags & tcp::kFin) != 0) {
        record.state |= transp_state::FinReceived;
        partner.state |= transp_state::FinSent;
    }
    if ((flags & tcp::kRst) != 0) {
        partner.state = transp_state::BothFins;
        record.state |= transp_state::Reset;
        reset = true;
    }
    const std::uint32_t data_offset = (tcp.u8(l4off::kTcpDataOffset) >> 4) * 4u;
    const std::uint32_t payload = std::min(ip->total_length, packet.length) - ip->header_length - data_offset;
    record.bytes_from_peer += payload;
    partner.bytes_from_socket += payload;
    const std::uint32_t sequence =
        tcp.u32(l4off::kTcpSequence) + static_cast<std::uint32_t>(record.partner_sequence_offset);
    const std::uint32_t ack =
        tcp.u32(l4off::kTcpAck) - static_cast<std::uint32_t>(partner.partner_sequence_offset);
    rewrite_ip_address(packet, *ip, ipoff::kSource, partner.wire.address);
    rewrite_ip_address(packet, *ip, ipoff::kDestination, partner.peer.address);
    rewrite_transport16(packet, *ip, l4off::kSourcePort, partner.wire.port);
    rewrite_transport16(packet, *ip, l4off::kDestinationPort, partner.peer.port);
    rewrite_transport32(packet, *ip, l4off::kTcpSequence, sequence);
    if ((flags & tcp::kAck) != 0)
        rewrite_transport32(packet, *ip, l4off::kTcpAck, ack);
    packet.outbound_tag = partner.outbound_tag;
    packet.destination_interface = nullptr;
    packet.required_interface = partner.interface;
    return reset;
}

}  // namespace korvell::engine
