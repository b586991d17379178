#include "driver/common/vpntunnel.h"

#include <array>
#include <cstring>

#include "driver/common/cluster.h"
#include "driver/common/conndb.h"
#include "driver/common/counter.h"
#include "driver/common/fastpath.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/transp.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnreturn.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {
namespace {

using vpn::kSequenceUnchecked;
using vpn::PacketCommand;

constexpr const char* kFile = "vpntunnel";
CounterSite c_ipsec_from_self{kFile, 120};
CounterSite c_udp_short{kFile, 140};
CounterSite c_tcp_short{kFile, 150};
CounterSite c_carrier_failed{kFile, 156};
CounterSite c_pmtu_answered{kFile, 190};
CounterSite c_fragment_despite_df{kFile, 200};
CounterSite c_fragment_failed{kFile, 204};
CounterSite c_no_output_interface{kFile, 180};
CounterSite c_trace_refused{kFile, 260};
CounterSite c_reencap_icmp_df{kFile, 410};
CounterSite c_carrier_malformed{kFile, 520};

constexpr std::uint32_t kBitsPerWord = 32;
constexpr std::uint32_t kTopBit = 0x80000000u;
constexpr std::uint32_t kPmtuAlways = 9;
constexpr std::uint32_t kPmtuTunnels = 2;
constexpr std::uint32_t kTunnelHeadersSize = 64;  // inner packets stay within the MTU less this
constexpr std::uint16_t kKindMask = static_cast<std::uint16_t>(~tunnel_kind::kCompressed);
constexpr std::uint32_t kEspSequenceOffset = 4;
constexpr std::uint32_t kAhSequenceOffset = 8;
constexpr std::uint32_t kUdpEncapsulationMarker = 4;

// The replay windows and the outgoing numbers of every tunnel.
VpnRwLock g_replay_lock;

bool mobile_mode() {
    return g_global.firewall_type == 'M';
}
bool is_local(std::uint32_t address) {
    return IfByAddress(address) != nullptr;
}
bool is_ipsec(std::uint8_t protocol) {
    return protocol == kIpProtocolEsp || protocol == kIpProtocolAh || protocol == kIpProtocolSwipe;
}
std::uint32_t window_words() {
    return std::min<std::uint32_t>(g_crypto.replay_window_words, kMaxReplayWords);
}

// The transport bytes of a packet, empty past its end.
std::span<const std::uint8_t> transport_of(const VpnPacket& packet, const IpInfo& ip) {
    return ip.header_length <= packet.length ? packet.bytes().subspan(ip.header_length)
                                             : std::span<const std::uint8_t>{};
}
std::optional<std::uint16_t> port_at(std::span<const std::uint8_t> transport, std::size_t at) {
    const auto value = wire::load<wire::be16>(transport, at);
    return value ? std::optional<std::uint16_t>(*value) : std::nullopt;
}

Verdict drop(VpnPacket* packet, CounterSite& site) {
    site.hit();
    SysPacketFree(packet);
    return Verdict::Taken;
}

// The end of encapsulation without a tunnel: a packet that must leave through one is dropped.
Verdict exit_without_tunnel(VpnPacket* packet) {
    if (!packet->outbound_tag.required())
        return Verdict::Pass;
    VpnLogPacketSimple(DropReason::PacketNotOutToTunnel, packet);
    SysPacketFree(packet);
    return Verdict::Taken;
}

// Wraps a TCP segment of the management port in the clear carrier.
bool wrap_in_carrier(VpnPacket& packet, const IpInfo& ip) {
    if (ip.total_length + kIpHeaderMin + kCarrierHeaderSize > kPacketMax)
        return false;
    std::array<std::uint8_t, kIpHeaderMin + kCarrierHeaderSize> outer{};
    std::memcpy(outer.data(), packet.data, kIpHeaderMin);
    outer[0] = 0x45;
    outer[ipoff::kProtocol] = kIpProtocolSwipe;
    wire::store(outer, ipoff::kTotalLength,
                wire::be16(static_cast<std::uint16_t>(ip.total_length + outer.size())));
    wire::store(outer, ipoff::kChecksum, wire::be16(0));
    wire::store(outer, ipoff::kChecksum,
                wire::be16(internet_checksum(std::span<const std::uint8_t>(outer.data(), kIpHeaderMin))));
    outer[kIpHeaderMin + 1] = kCarrierType;
    return SysPacketPushHeader(packet, outer);
}

bool compressed(const Tunnel& tunnel, std::uint32_t direction) {
    return (tunnel.sa(direction).tunnel_type & tunnel_kind::kCompressed) != 0;
}
bool fragment_first(const Tunnel& tunnel, std::uint32_t direction) {
    const std::uint16_t mode = tunnel.record.mode;
    return g_global.tunnel_fragment_before != 0 && (mode == 0 || mode == kModeUdpEncapsulation) &&
           !compressed(tunnel, direction);
}

VpnPacketHeader tunnel_header(PacketCommand command, const VpnPacket& packet, const TunnelMatch& match,
                              Interface* interface) {
    auto header = VpnKcryptHeader(command, packet);
    if (interface != nullptr)
        header.interface_address = interface->primary_address();
    const auto tag = VpnTunnelTag(match);
    header.filter_set = match.tunnel->record.filter_set;
    header.tunnel_flags = match.tunnel->flags();
    header.tunnel_id = tag.tunnel_id;
    header.handle_word2 = tag.identity[0];
    header.handle_word3 = tag.identity[1];
    return header;
}

// Numbers each packet and hands it on, in order; the database lock is held.
void hand_over(PacketList& packets, const VpnPacketHeader& prepared, Tunnel* tunnel) {
    while (auto* packet = packets.pop_front()) {
        auto header = prepared;
        if (!VpnTunnelSequence(header, packet, tunnel))
            continue;
        VpnKcryptTunnel(header, packet, tunnel);
    }
}

// Cuts an oversized packet to the room when the tunnel allows it; false when it was dropped.
bool fragment_to_room(VpnPacket* packet, const IpInfo& ip, std::uint32_t room, PacketList& out) {
    if (ip.dont_fragment()) {
        packet->fragment_despite_df = true;
        c_fragment_despite_df.hit();
    }
    if (!VpnStdFragDeAssemble(packet, room, out)) {
        c_fragment_failed.hit();
        return false;
    }
    return true;
}

// The management carrier of an arriving protocol-94 packet that belongs to no tunnel.
Verdict carrier_receive(VpnPacket* packet, const IpInfo& ip) {
    const auto payload = transport_of(*packet, ip);
    if (payload.size() < kCarrierHeaderSize + kIpHeaderMin || payload[0] != 0 || payload[1] != kCarrierType ||
        payload[2] != 0 || payload[3] != 0)
        return drop(packet, c_carrier_malformed);
    const auto inner_bytes = payload.subspan(kCarrierHeaderSize);
    const auto inner = ip_info(inner_bytes);
    if (!inner || inner->total_length != inner_bytes.size() || inner->header_length < kIpHeaderMin ||
        inner->header_length > inner->total_length)
        return drop(packet, c_carrier_malformed);
    // Only TCP to the management port, whole headers, for this host: anything else the carrier
    // would smuggle past the tunnels.
    const auto segment = inner_bytes.subspan(inner->header_length);
    const auto data_offset =
        segment.size() > l4off::kTcpDataOffset ? (segment[l4off::kTcpDataOffset] >> 4) * 4u : 0u;
    const bool sound =
        inner->protocol == kIpProtocolTcp && !inner->fragment() && segment.size() >= kTcpHeaderMin &&
        data_offset >= kTcpHeaderMin && data_offset <= segment.size() &&
        port_at(segment, l4off::kDestinationPort) == kManagementPort && is_local(inner->destination);
    if (!sound) {
        VpnLogPacketSimple(DropReason::PacketNotImplicit, packet);
        VpnIcmpSend(packet, kIcmpUnreachable, kUnreachPort, 0, true);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    auto* carried = SysPacketFromBuffer(inner_bytes);
    if (carried == nullptr)
        return drop(packet, c_carrier_malformed);
    carried->ether_type = packet->ether_type;
    carried->interface = packet->interface;
    carried->inbound_tag = packet->inbound_tag;
    carried->outbound_tag = packet->outbound_tag;
    carried->locally_originated = packet->locally_originated;
    carried->broadcast = packet->broadcast;
    carried->trace_level = packet->trace_level;
    carried->reentry_count = packet->reentry_count;
    if (const auto link = packet->saved_link_header(); !link.empty())
        SysPacketSaveLinkHeader(*carried, link);
    SysPacketFree(packet);
    const auto header = VpnKcryptHeader(PacketCommand::Decapsulate, *carried);
    CorvexPacketProcessFromTunmgrd(header, carried);
    return Verdict::Taken;
}

// An ICMP error about one of our tunnel packets goes up for the daemon's path-MTU handling.
bool icmp_about_tunnel(VpnPacket* packet, const IpInfo& ip) {
    const auto message = transport_of(*packet, ip);
    if (ip.protocol != kIpProtocolIcmp || message.size() < kIcmpHeaderSize || !IsIcmpError(message[0]))
        return false;
    const auto quoted = ip_info(message.subspan(kIcmpHeaderSize));
    if (!quoted || !is_ipsec(quoted->protocol))
        return false;
    if (!VpnPacketPullup(*packet, packet->length)) {
        VpnNoteUnusualPath(UnusualPath::DecapsulatePullupFailed);
        SysPacketFree(packet);
        return true;
    }
    packet->reentry_count = 1;
    auto header = VpnKcryptHeader(PacketCommand::IcmpError, *packet);
    VpnNoteUnusualPath(UnusualPath::TunnelIcmpSentUp);
    SysKcryptSend(header, packet);
    return true;
}

Verdict clear_arrival(VpnPacket* packet, const IpInfo& ip) {
    const auto transport = transport_of(*packet, ip);
    const bool dhcp = mobile_mode() && ip.protocol == kIpProtocolUdp &&
                      port_at(transport, l4off::kSourcePort) == kDhcpServerPort &&
                      port_at(transport, l4off::kDestinationPort) == kDhcpClientPort;
    if (!dhcp) {
        ReadGuard guard(VpnTunnelDb().lock);
        if (const auto match = VpnTunnelFindForPacket(*packet, kMaskArriving)) {
            VpnLogPacketTriple(DropReason::PacketNotInTunnel, packet, match.tunnel->handle());
            SysPacketFree(packet);
            return Verdict::Taken;
        }
    }
    return icmp_about_tunnel(packet, ip) ? Verdict::Taken : Verdict::Pass;
}

// The output of a packet that enters a tunnel: numbered and handed over, fragments first
// when it would not fit; `room` is the interface MTU less the tunnel headers. Lock held.
Verdict enter_tunnel(VpnPacket* packet, const IpInfo& ip, const TunnelMatch& match, Interface* interface,
                     std::uint32_t room) {
    PacketList packets;
    if (ip.total_length > room && fragment_first(*match.tunnel, match.direction)) {
        if (!fragment_to_room(packet, ip, room, packets))
            return Verdict::Taken;
    } else {
        packets.push_back(packet);
    }
    const auto header = tunnel_header(PacketCommand::Encapsulate, *packets.front(), match, interface);
    hand_over(packets, header, match.tunnel);
    return Verdict::Taken;
}

bool icmp_up_to_daemon(VpnPacket* icmp, std::uint32_t, std::uint8_t) {
    icmp->reentry_count = 1;
    const auto header = VpnKcryptHeader(PacketCommand::IcmpError, *icmp);
    SysKcryptSend(header, icmp);
    return true;
}
bool icmp_into_tunnel(VpnPacket* icmp) {
    return VpnTunnelEncapsulate(icmp) == Verdict::Taken;
}
bool tunnel_for_datagram(std::span<const std::uint8_t> datagram, const TunnelTag& outbound,
                         TunnelTag& found) {
    VpnPacket probe;
    probe.data = const_cast<std::uint8_t*>(datagram.data());
    probe.length = probe.checked_length = static_cast<std::uint32_t>(datagram.size());
    probe.outbound_tag = outbound;
    ReadGuard guard(VpnTunnelDb().lock);
    const auto match = VpnTunnelFindForPacket(probe, kMaskOutgoing);
    if (!match)
        return false;
    found = VpnTunnelTag(match);
    return true;
}

}  // namespace

bool VpnIsEncapsulated(const VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip)
        return false;
    if (is_ipsec(ip->protocol))
        return true;
    if (ip->protocol != kIpProtocolUdp)
        return false;
    const auto transport = transport_of(packet, *ip);
    const bool port = port_at(transport, l4off::kSourcePort) == kUdpEncapsulationPort ||
                      port_at(transport, l4off::kDestinationPort) == kUdpEncapsulationPort;
    return port && wire::load<wire::be32>(transport, kUdpHeaderSize) == std::optional<std::uint32_t>(0);
}

Verdict VpnTunnelEncapsulate(VpnPacket* packet) {
    if (g_callout.vpn_tunneling == 0)
        return exit_without_tunnel(packet);
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return exit_without_tunnel(packet);
    if (is_ipsec(ip->protocol) && is_local(ip->source))
        return drop(packet, c_ipsec_from_self);
    if (g_global.firewall_up == 0 || packet->broadcast)
        return exit_without_tunnel(packet);
    const auto transport = transport_of(*packet, *ip);
    if (mobile_mode() && ip->protocol == kIpProtocolUdp) {
        if (transport.size() < kUdpHeaderSize)
            return drop(packet, c_udp_short);
        if (port_at(transport, l4off::kSourcePort) == kDhcpClientPort &&
            port_at(transport, l4off::kDestinationPort) == kDhcpServerPort) {
            if (!VpnPacketSetTtl(packet, kDhcpTtl))
                return Verdict::Taken;
            return exit_without_tunnel(packet);
        }
    }
    if (ip->protocol == kIpProtocolTcp) {
        if (transport.size() < kTcpHeaderMin)
            return drop(packet, c_tcp_short);
        if (port_at(transport, l4off::kSourcePort) == kManagementPort) {
            if (!wrap_in_carrier(*packet, *ip))
                return drop(packet, c_carrier_failed);
            return VpnForwardInput(packet);
        }
    }
    // A DNS reply leaves by the tunnel its query came through.
    if (ip->protocol == kIpProtocolUdp && transport.size() >= kUdpHeaderSize &&
        port_at(transport, l4off::kSourcePort) == kDnsPort)
        ConnDbDnsReply(*packet);

    ReadGuard guard(VpnTunnelDb().lock);
    const auto match = VpnTunnelFindForPacket(*packet, kMaskOutgoing);
    if (!match)
        return exit_without_tunnel(packet);
    // Entering a tunnel marks the tag valid; only re-encapsulation also marks it required.
    packet->outbound_tag = VpnTunnelTag(match);
    packet->outbound_tag.flags &= ~TunnelTag::kTunnelRequired;
    if ((match.tunnel->flags() & tunnel_flag::kPassThrough) == 0 && mobile_mode() && !is_local(ip->source)) {
        VpnLogPacketSimple(DropReason::PacketEnterNonRedir, packet);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    auto* interface = packet->required_interface != nullptr ? packet->required_interface : packet->interface;
    if (interface == nullptr) {
        VpnNoteUnusualPath(UnusualPath::EncapsulateNoInterface);
        return drop(packet, c_no_output_interface);
    }
    const std::uint32_t mtu = interface->mtu;
    const std::uint32_t headers = g_global.tunnel_headers_size;
    const auto room = mtu > headers ? mtu - headers : 0;
    if (ip->total_length > room && g_global.tunnel_do_pmtu != 0 && ip->dont_fragment() &&
        (ip->protocol == kIpProtocolTcp || ip->protocol == kIpProtocolIcmp)) {
        c_pmtu_answered.hit();
        // A flow of the fast path has its sender elsewhere: it gets the standard answer.
        if (VpnFastPathClaims(*packet)) {
            VpnIcmpSend(packet, kIcmpUnreachable, kUnreachNeedFrag, room, false);
            SysPacketFree(packet);
            return Verdict::Taken;
        }
        // The host learns the room from our own ICMP and sends smaller packets. It accepts
        // the answer only when the quoted segment is what its socket sent, so undo the
        // transparency engine's rewrite first.
        VpnTranspUndoForIcmp(packet);
        VpnIcmpSend(packet, kIcmpUnreachable, kUnreachNeedFragLocal, room, false);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    return enter_tunnel(packet, *ip, match, interface, room);
}

Verdict VpnTunnelDecapsulate(VpnPacket* packet) {
    if (g_callout.vpn_tunneling == 0)
        return Verdict::Pass;
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    const bool encapsulated = VpnIsEncapsulated(*packet);
    if (g_global.firewall_up == 0) {
        if (!encapsulated)
            return Verdict::Pass;
        VpnLogPacketSimple(DropReason::VpnNotEnabled, packet);
        VpnIcmpSend(packet, kIcmpUnreachable, kUnreachProtocol, 0, true);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    if (packet->broadcast)
        return Verdict::Pass;
    if (is_local(ip->destination)) {
        if (encapsulated)
            return VpnTunnelDecapToUser(packet);
        return clear_arrival(packet, *ip);
    }
    if (ip->protocol == kIpProtocolSwipe)
        return Verdict::Pass;
    return VpnTunnelReencapsulate(packet);
}

Verdict VpnTunnelDecapToUser(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    if (!ip) {
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    ReadGuard guard(VpnTunnelDb().lock);
    const auto match = VpnTunnelFindBySpi(*packet);
    if (!match) {
        if (ip->protocol == kIpProtocolSwipe)
            return carrier_receive(packet, *ip);
        const auto header = VpnKcryptHeader(PacketCommand::Decapsulate, *packet);
        return SysKcryptSend(header, packet);
    }
    auto header = tunnel_header(PacketCommand::Decapsulate, *packet, match, nullptr);
    packet->inbound_tag = VpnTunnelTag(match);
    if (!VpnTunnelSequence(header, packet, match.tunnel))
        return Verdict::Taken;
    VpnKcryptTunnel(header, packet, match.tunnel);
    return Verdict::Taken;
}

Verdict VpnTunnelReencapsulate(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    ReadGuard guard(VpnTunnelDb().lock);
    const auto match = VpnTunnelFindForPacket(*packet, kMaskOutgoing);
    if (!match)
        return Verdict::Pass;
    // Another node's tunnel is that node's to carry; without a cluster this node carries it.
    if (g_callout.clustering != 0 && (match.tunnel->flags() & tunnel_flag::kOwned) == 0) {
        if (const auto verdict = ClusterForwardTunnel(packet, match.tunnel->record.owner))
            return *verdict;
    }
    const auto& sa = match.tunnel->sa(match.direction);
    if (ip->source == sa.local_gateway && ip->destination == sa.remote_gateway)
        return Verdict::Pass;
    if (!VpnPacketDecrementTtl(packet))
        return Verdict::Taken;
    auto* interface = IfByAddress(sa.local_gateway);
    if (interface == nullptr) {
        VpnNoteUnusualPath(UnusualPath::GatewayNoInterface);
        interface = packet->interface;
    }
    if (interface == nullptr)
        return drop(packet, c_no_output_interface);
    const bool clear = (match.tunnel->flags() & tunnel_flag::kPassThrough) != 0;
    const std::uint32_t mtu = interface->mtu;
    const std::uint32_t headers = g_global.tunnel_headers_size;
    const auto room = mtu > headers ? mtu - headers : 0;
    const std::uint32_t pmtu = g_global.tunnel_do_pmtu;
    if (ip->total_length > room && pmtu != 0 && ip->dont_fragment()) {
        if (ip->protocol == kIpProtocolIcmp)
            return drop(packet, c_reencap_icmp_df);
        if (ip->protocol == kIpProtocolTcp && (pmtu >= kPmtuAlways || (pmtu >= kPmtuTunnels && !clear))) {
            c_pmtu_answered.hit();
            VpnIcmpSend(packet, kIcmpUnreachable, kUnreachNeedFrag, room, false);
            SysPacketFree(packet);
            return Verdict::Taken;
        }
    }
    packet->outbound_tag = VpnTunnelTag(match);
    if (clear)
        return Verdict::Pass;
    return enter_tunnel(packet, *ip, match, interface, room);
}

bool VpnTunnelSequence(VpnPacketHeader& header, VpnPacket* packet, Tunnel* tunnel) {
    if (tunnel == nullptr) {
        VpnNoteUnusualPath(UnusualPath::SequenceWithoutTunnel);
        return true;
    }
    auto& record = tunnel->record;
    if (header.command == static_cast<std::uint8_t>(PacketCommand::Encapsulate)) {
        // The interception copy sees the clear text before it is encrypted (an IPComp packet was
        // seen before compression).
        const auto ip = ip_info(packet->bytes());
        if (auto lea = VpnIpHooks().lea_trace;
            lea != nullptr && ip && ip->protocol != kIpProtocolIpComp && lea(packet) == Verdict::Taken) {
            c_trace_refused.hit();
            return false;
        }
        std::uint32_t number = 0;
        if ((record.transform_option & transform_option::kNumbered) != 0) {
            WriteGuard guard(g_replay_lock);
            number = record.last_outbound_sequence + 1;
            record.last_outbound_sequence = number;
            if ((record.transform_option & transform_option::kStopBeforeWrap) != 0 &&
                number >= kSequenceWrapGuard)
                record.flags = record.flags | tunnel_flag::kKernelUnusable;
        }
        header.sequence = number;
        packet->sequence = number;
        header.tunnel_flags = record.flags;
        return true;
    }
    const auto number = VpnPacketSequence(*packet, *tunnel, header.tunnel_id & 1u);
    header.sequence = number;
    if (number != kSequenceUnchecked && VpnReplayCheck(number, *tunnel)) {
        VpnLogPacketTriple(DropReason::TunnelReplayDrop, packet, tunnel->handle());
        SysPacketFree(packet);
        return false;
    }
    return true;
}

std::uint32_t VpnPacketSequence(const VpnPacket& packet, const Tunnel& tunnel, std::uint32_t direction) {
    if (window_words() == 0)
        return 0;
    if ((tunnel.flags() & tunnel_flag::kCheckSequence) == 0)
        return kSequenceUnchecked;
    const auto ip = ip_info(packet.bytes());
    if (!ip)
        return 0;
    const auto payload = transport_of(packet, *ip);
    const std::uint16_t kind = tunnel.sa(direction & 1u).tunnel_type & kKindMask;
    std::size_t at = 0;
    if (kind <= tunnel_kind::kSwipeLast)
        return kSequenceUnchecked;  // the swIPe-style forms carry no number
    if (kind == tunnel_kind::kEsp)
        at = (tunnel.record.mode == kModeUdpEncapsulation ? kUdpHeaderSize + kUdpEncapsulationMarker : 0) +
             kEspSequenceOffset;
    else if (kind == tunnel_kind::kAh || kind == tunnel_kind::kAhEsp)
        at = kAhSequenceOffset;
    else
        return 0;
    return wire::load<wire::be32>(payload, at).value_or(0);
}

bool VpnReplayCheck(std::uint32_t number, const Tunnel& tunnel) {
    const auto words = window_words();
    if (words == 0)
        return false;
    ReadGuard guard(g_replay_lock);
    const std::uint32_t highest = tunnel.replay_highest;
    if (number > highest)
        return false;
    const auto behind = highest - number;
    if (behind >= words * kBitsPerWord)
        return true;
    const std::uint32_t word = tunnel.replay_bitmap[behind / kBitsPerWord];
    return (word & (kTopBit >> (behind % kBitsPerWord))) != 0;
}

bool VpnReplayUpdate(std::uint32_t number, Tunnel& tunnel) {
    const auto words = window_words();
    if (words == 0)
        return false;
    WriteGuard guard(g_replay_lock);
    const std::uint32_t highest = tunnel.replay_highest;
    const auto bits = words * kBitsPerWord;
    if (number > highest) {
        const auto ahead = number - highest;
        std::array<std::uint32_t, kMaxReplayWords> map{};
        if (ahead < bits) {
            const auto whole = ahead / kBitsPerWord;
            const auto rest = ahead % kBitsPerWord;
            for (std::uint32_t i = words; i-- > whole;) {
                const std::uint32_t from = tunnel.replay_bitmap[i - whole];
                const std::uint32_t above =
                    i - whole > 0 ? std::uint32_t{tunnel.replay_bitmap[i - whole - 1]} : 0;
                map[i] = rest == 0 ? from : (from >> rest) | (above << (kBitsPerWord - rest));
            }
        }
        map[0] |= kTopBit;
        for (std::uint32_t i = 0; i < words; ++i)
            tunnel.replay_bitmap[i] = map[i];
        tunnel.replay_highest = number;
        return false;
    }
    const auto behind = highest - number;
    if (behind >= bits)
        return false;  // older than the window: accepted as it stands
    const auto bit = kTopBit >> (behind % kBitsPerWord);
    const std::uint32_t word = tunnel.replay_bitmap[behind / kBitsPerWord];
    if ((word & bit) != 0)
        return true;
    tunnel.replay_bitmap[behind / kBitsPerWord] = word | bit;
    return false;
}

void VpnTunnelPathInit() {
    VpnRwLockInit(g_replay_lock);
    g_global.tunnel_do_pmtu = kPmtuAlways;
    g_global.tunnel_fragment_before = 1;
    g_global.tunnel_headers_size = kTunnelHeadersSize;
    VpnPipelineSetHandler(HandlerSlot::TunnelEncapsulation, VpnTunnelEncapsulate);
    VpnPipelineSetHandler(HandlerSlot::TunnelDecapsulation, VpnTunnelDecapsulate);
    auto& hooks = VpnIpHooks();
    hooks.icmp_up_to_tunnel_daemon = icmp_up_to_daemon;
    hooks.icmp_into_tunnel = icmp_into_tunnel;
    hooks.tunnel_for_datagram = tunnel_for_datagram;
}

void VpnTunnelPathShutdown() {
    VpnPipelineSetHandler(HandlerSlot::TunnelEncapsulation, nullptr);
    VpnPipelineSetHandler(HandlerSlot::TunnelDecapsulation, nullptr);
    auto& hooks = VpnIpHooks();
    hooks.icmp_up_to_tunnel_daemon = nullptr;
    hooks.icmp_into_tunnel = nullptr;
    hooks.tunnel_for_datagram = nullptr;
    VpnRwLockDestroy(g_replay_lock);
}

void VpnTunnelsStart() {
    VpnTunnelDbInit();
    VpnKcryptInit();
    VpnTunnelPathInit();
}

void VpnTunnelsStop() {
    VpnTunnelPathShutdown();
    VpnKcryptShutdown();
    VpnTunnelDbShutdown();
}

}  // namespace korvell::engine
