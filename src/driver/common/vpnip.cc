#include "driver/common/vpnip.h"

#include <array>
#include <optional>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

IpCheckState g_ip;

constexpr const char* kFile = "vpnip";

// Counting sites, by the check that refuses.
CounterSite c_bad_version{kFile, 93};
CounterSite c_short_header{kFile, 104};
CounterSite c_header_past_packet{kFile, 113};
CounterSite c_total_length{kFile, 120};
CounterSite c_bad_checksum{kFile, 160};
CounterSite c_options_too_long{kFile, 180};
CounterSite c_option_end{kFile, 192};
CounterSite c_bytes_after_end{kFile, 203};
CounterSite c_option_nop{kFile, 210};
CounterSite c_option_record_route{kFile, 215};
CounterSite c_option_timestamp{kFile, 220};
CounterSite c_second_timestamp{kFile, 223};
CounterSite c_bad_timestamp_length{kFile, 236};
CounterSite c_option_security{kFile, 242};
CounterSite c_second_security{kFile, 245};
CounterSite c_bad_security_length{kFile, 253};
CounterSite c_option_loose_route{kFile, 259};
CounterSite c_option_stream_id{kFile, 264};
CounterSite c_second_stream_id{kFile, 267};
CounterSite c_bad_stream_id_length{kFile, 275};
CounterSite c_option_strict_route{kFile, 281};
CounterSite c_bad_router_alert{kFile, 289};
CounterSite c_option_unknown{kFile, 297};
CounterSite c_unknown_refused{kFile, 308};
CounterSite c_option_past_header{kFile, 317};
CounterSite c_reserved_flag{kFile, 352};
CounterSite c_offset_one{kFile, 363};
CounterSite c_fragment_not_eight{kFile, 379};
CounterSite c_fragment_past_max{kFile, 396};
CounterSite c_source_zero_net{kFile, 417};
CounterSite c_source_loopback{kFile, 426};
CounterSite c_destination_loopback{kFile, 431};
CounterSite c_source_local{kFile, 474};
CounterSite c_source_is_destination{kFile, 480};
CounterSite c_source_multicast{kFile, 490};
CounterSite c_destination_zero_net{kFile, 509};
CounterSite c_broadcast_ttl_failed{kFile, 525};
CounterSite c_subnet_broadcast_ttl{kFile, 539};
CounterSite c_multicast_disabled{kFile, 550};
CounterSite c_multicast_unicast_frame{kFile, 557};
CounterSite c_destination_class_e{kFile, 568};
CounterSite c_tcp_link_broadcast{kFile, 581};
CounterSite c_icmp_redirect{kFile, 603};
CounterSite c_icmp_tossed{kFile, 606};
CounterSite c_source_route{kFile, 621};
CounterSite c_tcp_header_past_packet{kFile, 670};
CounterSite c_tcp_flags{kFile, 681};
CounterSite c_udp_length_past_packet{kFile, 701};
CounterSite c_dhcp_reply_unaddressed{kFile, 731};
CounterSite c_dhcp_ttl_failed{kFile, 764};
CounterSite c_out_tcp_link_broadcast{kFile, 842};
CounterSite c_loopback_copy_refused{kFile, 861};
CounterSite c_loopback_copy_no_memory{kFile, 870};
CounterSite c_out_multicast_disabled{kFile, 888};
CounterSite c_out_multicast_unicast_frame{kFile, 895};
CounterSite c_out_spoofed{kFile, 930};
CounterSite c_out_other_interface_broadcast{kFile, 958};
CounterSite c_out_loopback_not_icmp{kFile, 1034};
CounterSite c_need_fragment{kFile, 1099};
CounterSite c_not_for_this_host{kFile, 1159};
CounterSite c_multicast_forward_ttl{kFile, 1185};
CounterSite c_prohibited{kFile, 1208};

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionRecordRoute = 7;
constexpr std::uint8_t kOptionTimestamp = 68;
constexpr std::uint8_t kOptionSecurity = 130;
constexpr std::uint8_t kOptionLooseRoute = 131;
constexpr std::uint8_t kOptionStreamId = 136;
constexpr std::uint8_t kOptionStrictRoute = 137;
constexpr std::uint8_t kOptionRouterAlert = 148;
constexpr std::uint32_t kOptionBytesMax = 40;
constexpr std::uint8_t kSecurityLength = 11;
constexpr std::uint8_t kStreamIdLength = 4;
constexpr std::uint8_t kRouterAlertLength = 4;
constexpr std::uint8_t kTimestampMin = 4;

constexpr std::uint8_t kIpProtocolEsp = 50;
constexpr std::uint8_t kIpProtocolAh = 51;
constexpr std::uint8_t kIpProtocolSwipe = 94;
constexpr std::uint32_t kIpMaxDatagram = 65536;

constexpr std::uint16_t kDhcpServerPort = 67;
constexpr std::uint16_t kDhcpClientPort = 68;

// ICMP types accepted on input.
constexpr std::array<bool, 19> kIcmpAccepted = [] {
    std::array<bool, 19> table{};
    for (const std::uint8_t type : {0, 3, 4, 8, 11, 12})
        table[type] = true;
    return table;
}();

// TCP flag combinations (FIN SYN RST PSH ACK URG) accepted while Flagcheck_Enabled is 1.
constexpr std::array<bool, 64> kTcpFlagsAccepted = [] {
    std::array<bool, 64> table{};
    for (const std::uint8_t flags : {2, 4, 16, 17, 18, 20, 24, 25, 48, 49, 56, 57})
        table[flags] = true;
    return table;
}();
constexpr std::uint8_t kTcpFlagBits = 0x3F;

// The packet that a garbled-datagram probe of the host's own stack sends: 31 bytes, equal
// ports and a payload starting "BAD"; it is dropped without a trace.
constexpr std::uint32_t kProbeLength = 31;
constexpr std::array<std::uint8_t, 3> kProbeMarker = {'B', 'A', 'D'};

bool mobile_mode() {
    return g_global.firewall_type == 'M';
}

bool tunnel_carried(const TunnelTag& tag) {
    constexpr auto kBoth = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    return (tag.flags & kBoth) == kBoth;
}

// Forces the TTL of a packet delivered locally to 1; false when the packet was freed.
bool force_ttl_one(VpnPacket* packet, std::uint8_t ttl, CounterSite& failure) {
    if (ttl == 1 || VpnPacketSetTtl(packet, 1))
        return true;
    failure.hit();
    return false;
}

// Walks the options; nothing when they are sound, else the refusal.
struct OptionRefusal {
    CounterSite* site;
    DropReason reason;
};

std::optional<OptionRefusal> check_options(wire::Bytes options) {
    if (options.size() > kOptionBytesMax)
        return OptionRefusal{&c_options_too_long, DropReason::BadIpOption};
    bool timestamp = false;
    bool security = false;
    bool stream_id = false;
    bool router_alert = false;
    const auto bad_option = [](CounterSite& site) { return OptionRefusal{&site, DropReason::BadIpOption}; };
    std::size_t at = 0;
    while (at < options.size()) {
        const auto kind = options[at];
        if (kind == kOptionEnd) {
            c_option_end.hit();
            for (std::size_t rest = at + 1; rest < options.size(); ++rest)
                if (options[rest] != 0)
                    return OptionRefusal{&c_bytes_after_end, DropReason::BadIpHeader};
            return std::nullopt;
        }
        if (kind == kOptionNop) {
            c_option_nop.hit();
            ++at;
            continue;
        }
        const std::uint32_t length = at + 1 < options.size() ? options[at + 1] : 0;
        switch (kind) {
            case kOptionRecordRoute:
                c_option_record_route.hit();
                return OptionRefusal{&c_source_route, DropReason::SourceRoute};
            case kOptionLooseRoute:
                c_option_loose_route.hit();
                return OptionRefusal{&c_source_route, DropReason::SourceRoute};
            case kOptionStrictRoute:
                c_option_strict_route.hit();
                return OptionRefusal{&c_source_route, DropReason::SourceRoute};
            case kOptionTimestamp:
                c_option_timestamp.hit();
                if (timestamp)
                    return bad_option(c_second_timestamp);
                timestamp = true;
                if (length < kTimestampMin || length > kOptionBytesMax || length % 4 != 0)
                    return bad_option(c_bad_timestamp_length);
                break;
            case kOptionSecurity:
                c_option_security.hit();
                if (security)
                    return bad_option(c_second_security);
                security = true;
                if (length != kSecurityLength)
                    return bad_option(c_bad_security_length);
                break;
            case kOptionStreamId:
                c_option_stream_id.hit();
                if (stream_id)
                    return bad_option(c_second_stream_id);
                stream_id = true;
                if (length != kStreamIdLength)
                    return bad_option(c_bad_stream_id_length);
                break;
            case kOptionRouterAlert:
                if (router_alert || length != kRouterAlertLength)
                    return bad_option(c_bad_router_alert);
                router_alert = true;
                break;
            default:
                c_option_unknown.hit();
                if (length < 2 || length > kOptionBytesMax || g_global.allow_unknown_ip_options == 0)
                    return bad_option(c_unknown_refused);
                break;
        }
        if (length > options.size() - at)
            return bad_option(c_option_past_header);
        at += length;
    }
    return std::nullopt;
}

}  // namespace

IpCheckState& VpnIpState() {
    return g_ip;
}

Verdict VpnIpInputCheck(VpnPacket* packet) {
    const auto bytes = packet->bytes();
    const auto header = wire::load<IpHeader>(bytes, 0);
    if (!header || header->version() != 4)
        return stage_drop(packet, c_bad_version, DropReason::BadIpVersion);
    const auto ip = *ip_info(bytes);
    if (ip.header_length < kIpHeaderMin)
        return stage_drop(packet, c_short_header, DropReason::BadIpHeader);
    if (ip.header_length > packet->length)
        return stage_drop(packet, c_header_past_packet, DropReason::BadIpHeader);
    if (ip.total_length < ip.header_length || ip.total_length > packet->length)
        return stage_drop(packet, c_total_length, DropReason::BadIpPacketLength);
    // A short frame comes padded to the link's minimum: the datagram ends where it says.
    if (ip.total_length < packet->length)
        SysPacketSetLength(*packet, ip.total_length);
    VpnPacketPullup(*packet, ip.header_length);

    packet->destination_interface = IfByAddress(ip.destination);

    if (internet_checksum(bytes.first(ip.header_length)) != 0)
        return stage_drop(packet, c_bad_checksum, DropReason::BadIpChecksum);

    if (ip.header_length > kIpHeaderMin) {
        if (const auto refusal = check_options(bytes.subspan(kIpHeaderMin, ip.header_length - kIpHeaderMin)))
            return stage_drop(packet, *refusal->site, refusal->reason);
    }

    const auto fragment_field = static_cast<std::uint16_t>(ip.flags_offset & ~kIpDontFragment);
    if (fragment_field != 0) {
        const auto offset = fragment_field & kIpOffsetMask;
        if ((fragment_field & kIpReservedFlag) != 0)
            return stage_drop(packet, c_reserved_flag, DropReason::BadIpFrag);
        if (offset == 1)
            return stage_drop(packet, c_offset_one, DropReason::BadIpFrag);
        if ((fragment_field & kIpMoreFragments) != 0 && (packet->length - ip.header_length) % 8 != 0)
            return stage_drop(packet, c_fragment_not_eight, DropReason::BadIpFrag);
        if (offset * 8u + packet->length >= kIpMaxDatagram)
            return stage_drop(packet, c_fragment_past_max, DropReason::BadIpFrag);
        if (ip.protocol == kIpProtocolEsp || ip.protocol == kIpProtocolAh || ip.protocol == kIpProtocolSwipe)
            g_global.decrypted_fragmented_packets.bump();
    }

    if (first_octet_zero(ip.source))
        return stage_drop_silently(packet, c_source_zero_net);
    if (ip.source == kLoopbackAddress)
        return stage_drop(packet, c_source_loopback, DropReason::BadIpSrc);
    if (ip.destination == kLoopbackAddress)
        return stage_drop(packet, c_destination_loopback, DropReason::BadIpDst);

    Interface* const receiving = packet->interface;
    if (!packet->locally_originated) {
        if (IfByAddress(ip.source) != nullptr) {
            if (receiving != nullptr && receiving->hardware_length != 0) {
                const auto source_mac = SysHost().PacketSourceAddress(*packet);
                if (source_mac &&
                    std::equal(source_mac->begin(), source_mac->end(), receiving->hardware_address.begin()))
                    return stage_drop_silently(packet, c_source_local);
            }
            return stage_drop(packet, c_source_local, DropReason::PossibleSpoof);
        }
        if (ip.source == ip.destination)
            return stage_drop(packet, c_source_is_destination, DropReason::BadIpSrc);
    }
    if (is_multicast(ip.source) || is_class_e(ip.source))
        return stage_drop(packet, c_source_multicast, DropReason::BadIpSrc);
    if (first_octet_zero(ip.destination))
        return stage_drop(packet, c_destination_zero_net, DropReason::BadIpDst);

    if (packet->destination_interface == nullptr) {
        if (ip.destination == kLimitedBroadcast) {
            packet->broadcast = true;
            packet->destination_interface = receiving;
            if (!force_ttl_one(packet, ip.ttl, c_broadcast_ttl_failed))
                return Verdict::Taken;
        } else if (IfByBroadcast(ip.destination) != nullptr) {
            packet->broadcast = true;
            if (receiving != nullptr && IfOwnsBroadcast(*receiving, ip.destination)) {
                packet->destination_interface = receiving;
                if (!force_ttl_one(packet, ip.ttl, c_subnet_broadcast_ttl))
                    return Verdict::Taken;
            }
        } else if (is_multicast(ip.destination)) {
            if (receiving == nullptr || receiving->multicast_enabled == 0)
                return stage_drop_silently(packet, c_multicast_disabled);
            if (!packet->link_multicast && receiving->allow_mac_unicast_and_ip_multicast == 0)
                return stage_drop(packet, c_multicast_unicast_frame, DropReason::UnexpectedBroadcast);
        } else if (is_class_e(ip.destination)) {
            return stage_drop(packet, c_destination_class_e, DropReason::BadIpDst);
        }
    }

    if (ip.protocol == kIpProtocolTcp && packet->link_multicast)
        return stage_drop(packet, c_tcp_link_broadcast, DropReason::UnexpectedBroadcast);

    if (ip.protocol == kIpProtocolIcmp && (ip.flags_offset & kIpOffsetMask) == 0) {
        const auto type = ip.header_length < packet->length ? bytes[ip.header_length] : kIcmpAccepted.size();
        if (type < kIcmpAccepted.size() && kIcmpAccepted[type])
            return Verdict::Pass;
        if (type == kIcmpRedirect)
            return stage_drop(packet, c_icmp_redirect, DropReason::Reserved5);
        return stage_drop(packet, c_icmp_tossed, DropReason::TossingIcmp);
    }
    return Verdict::Pass;
}

Verdict VpnIpReceiveCheck(VpnPacket* packet) {
    const auto ip_opt = ip_info(packet->bytes());
    if (!ip_opt)
        return Verdict::Pass;
    const auto& ip = *ip_opt;
    auto transport = transport_view(*packet, ip);
    const auto transport_length = packet->length - ip.header_length;

    switch (ip.protocol) {
        case kIpProtocolIcmp:
            if (mobile_mode() && transport.size() >= kIcmpHeaderSize &&
                transport.u8(l4off::kIcmpType) == kIcmpEchoReply) {
                const auto id = transport.u16(l4off::kIcmpRest);
                transport.rewrite16(l4off::kIcmpRest, static_cast<std::uint16_t>(id ^ g_ip.icmp_id_key),
                                    {l4off::kIcmpChecksum});
            }
            return Verdict::Pass;
        case kIpProtocolTcp: {
            if (transport_length < kTcpHeaderMin ||
                (transport.u8(l4off::kTcpDataOffset) >> 4) * 4u + ip.header_length > packet->length)
                return stage_drop(packet, c_tcp_header_past_packet, DropReason::BadIpHeader);
            if (g_global.flagcheck_enabled == 1 &&
                !kTcpFlagsAccepted[transport.u8(l4off::kTcpFlags) & kTcpFlagBits])
                return stage_drop(packet, c_tcp_flags, DropReason::BadTcpFlags);
            return Verdict::Pass;
        }
        case kIpProtocolUdp: {
            if (transport_length < kUdpHeaderSize ||
                ip.header_length + transport.u16(l4off::kUdpLength) > packet->length)
                return stage_drop(packet, c_udp_length_past_packet, DropReason::BadIpHeader);
            const auto source_port = transport.u16(l4off::kSourcePort);
            const auto destination_port = transport.u16(l4off::kDestinationPort);
            if (packet->length == kProbeLength && packet->checked_length == kProbeLength &&
                source_port == destination_port && transport.size() >= kUdpHeaderSize + kProbeMarker.size() &&
                std::equal(kProbeMarker.begin(), kProbeMarker.end(),
                           transport.bytes().begin() + kUdpHeaderSize)) {
                SysPacketFree(packet);
                return Verdict::Taken;
            }
            Interface* const receiving = packet->interface;
            if (source_port == kDhcpServerPort && destination_port == kDhcpClientPort &&
                packet->destination_interface == nullptr && receiving != nullptr &&
                receiving->primary_address() == 0) {
                c_dhcp_reply_unaddressed.hit();
                packet->destination_interface = receiving;
                if (!force_ttl_one(packet, ip.ttl, c_dhcp_ttl_failed))
                    return Verdict::Taken;
            }
            return Verdict::Pass;
        }
        default:
            return Verdict::Pass;
    }
}

Verdict VpnIpForwardCheck(VpnPacket* packet) {
    if (g_callout.no_ip_forwarding == 0)
        return Verdict::Pass;
    if (packet->destination_interface != nullptr) {
        if (packet->destination_interface == packet->interface || tunnel_carried(packet->inbound_tag))
            return Verdict::Pass;
        return stage_drop_silently(packet, c_not_for_this_host);
    }
    const auto ip = ip_info(packet->bytes());
    if (ip && is_multicast(ip->destination)) {
        if (!force_ttl_one(packet, ip->ttl, c_multicast_forward_ttl))
            return Verdict::Taken;
        return Verdict::Pass;
    }
    if (auto* divert = VpnIpHooks().all_ports_divert; divert != nullptr && divert(packet))
        return Verdict::Taken;
    if (!packet->link_multicast) {
        c_prohibited.hit();
        VpnIcmpSend(packet, kIcmpUnreachable, kUnreachHostProhibited, 0, true);
    }
    SysPacketFree(packet);
    return Verdict::Taken;
}

Verdict VpnIpOutputCheck(VpnPacket* packet) {
    const auto ip_opt = ip_info(packet->bytes());
    if (!ip_opt || ip_opt->header_length < kIpHeaderMin || ip_opt->header_length > packet->length)
        return Verdict::Pass;
    const auto& ip = *ip_opt;
    Interface* const sending = packet->interface;

    if (packet->link_multicast) {
        if (ip.protocol == kIpProtocolTcp)
            return stage_drop(packet, c_out_tcp_link_broadcast, DropReason::UnexpectedBroadcast);
        if (sending != nullptr && sending->loopback_mac_multicast != 0) {
            if (VpnPacket* copy = SysPacketClone(*packet); copy == nullptr) {
                c_loopback_copy_no_memory.hit();
            } else if (VpnForwardToIp(copy) != Verdict::Taken) {
                c_loopback_copy_refused.hit();
                SysPacketFree(copy);
            }
        }
    }

    if (ip.destination == kLimitedBroadcast ||
        (sending != nullptr && IfOwnsBroadcast(*sending, ip.destination))) {
        packet->broadcast = true;
    } else if (is_multicast(ip.destination)) {
        if (sending == nullptr || sending->multicast_enabled == 0)
            return stage_drop_silently(packet, c_out_multicast_disabled);
        if (!packet->link_multicast && sending->allow_mac_unicast_and_ip_multicast == 0)
            return stage_drop(packet, c_out_multicast_unicast_frame, DropReason::UnexpectedBroadcast);
    }

    if (ip.source == kLoopbackAddress) {
        if (ip.protocol == kIpProtocolIcmp)
            return VpnStdForwardFromQueue(packet);
        return stage_drop_silently(packet, c_out_loopback_not_icmp);
    }

    auto transport = transport_view(*packet, ip);
    if (g_callout.no_ip_forwarding != 0 && sending != nullptr && ip.source != sending->primary_address() &&
        !IfOwnsAddress(*sending, ip.source)) {
        if (IfByAddress(ip.source) == nullptr) {
            const bool dhcp_request = ip.source == 0 && ip.protocol == kIpProtocolUdp &&
                                      transport.size() >= kUdpHeaderSize &&
                                      transport.u16(l4off::kSourcePort) == kDhcpClientPort &&
                                      transport.u16(l4off::kDestinationPort) == kDhcpServerPort;
            if (!(mobile_mode() && dhcp_request)) {
                g_global.outbound_spoofed_packets.bump();
                if (mobile_mode())
                    VpnLogPacketSimple(DropReason::PossibleSpoof, packet);
                return stage_drop_silently(packet, c_out_spoofed);
            }
        } else {
            if (packet->broadcast)
                return stage_drop_silently(packet, c_out_other_interface_broadcast);
            if ((packet->outbound_tag.flags & TunnelTag::kValid) == 0)
                packet->outbound_tag = TunnelTag{};
            packet->outbound_tag.flags |= TunnelTag::kTunnelRequired | TunnelTag::kValid;
        }
    }

    if (ip.protocol == kIpProtocolUdp && transport.size() >= kUdpHeaderSize &&
        transport.u16(l4off::kDestinationPort) == kTunnelQueryPort)
        return VpnTranspTunnelQuery(packet);

    if (mobile_mode() && ip.protocol == kIpProtocolIcmp && (ip.flags_offset & kIpOffsetMask) == 0 &&
        transport.size() >= kIcmpHeaderSize && transport.u8(l4off::kIcmpType) == kIcmpEchoRequest) {
        const auto id = transport.u16(l4off::kIcmpRest);
        transport.rewrite16(l4off::kIcmpRest, static_cast<std::uint16_t>(id ^ g_ip.icmp_id_key),
                            {l4off::kIcmpChecksum});
    }
    return Verdict::Pass;
}

Verdict VpnIpMtuCheck(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    Interface* const sending = packet->interface;
    if (!ip || !ip->dont_fragment() || sending == nullptr || packet->length <= sending->mtu)
        return Verdict::Pass;
    VpnIcmpNeedFragment(packet, sending->mtu, false);
    return stage_drop_silently(packet, c_need_fragment);
}

void VpnIpInit() {
    g_ip.icmp_id_key = static_cast<std::uint16_t>(SysTimeMs());
    VpnPipelineSetHandler(HandlerSlot::IpInputCheck, VpnIpInputCheck);
    VpnPipelineSetHandler(HandlerSlot::IpReceiveCheck, VpnIpReceiveCheck);
    VpnPipelineSetHandler(HandlerSlot::IpForwardCheck, VpnIpForwardCheck);
    VpnPipelineSetHandler(HandlerSlot::IpOutputCheck, VpnIpOutputCheck);
    VpnPipelineSetHandler(HandlerSlot::IpMtuCheck, VpnIpMtuCheck);
}

void VpnIpShutdown() {
    for (const auto slot : {HandlerSlot::IpInputCheck, HandlerSlot::IpReceiveCheck,
                            HandlerSlot::IpForwardCheck, HandlerSlot::IpOutputCheck, HandlerSlot::IpMtuCheck})
        VpnPipelineSetHandler(slot, nullptr);
}

}  // namespace korvell::engine
