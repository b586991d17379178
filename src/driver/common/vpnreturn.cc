#include "driver/common/vpnreturn.h"

#include "driver/common/counter.h"
#include "driver/common/filter.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpnarp.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnip.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntunnel.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {
namespace {

using vpn::kSequenceUnchecked;
using vpn::PacketCommand;

constexpr const char* kFile = "vpnreturn";
CounterSite c_null_packet{kFile, 40};
CounterSite c_no_interface{kFile, 44};
CounterSite c_bad_headers{kFile, 48};
CounterSite c_looped{kFile, 60};
CounterSite c_reencapsulated{kFile, 80};
CounterSite c_encrypted_for_self{kFile, 90};
CounterSite c_blocked_host{kFile, 110};
CounterSite c_input_check{kFile, 140};
CounterSite c_limited_broadcast{kFile, 150};
CounterSite c_reassembly_bad{kFile, 160};
CounterSite c_carrier_for_self{kFile, 190};
CounterSite c_nested_taken{kFile, 200};
CounterSite c_unknown_command{kFile, 220};
CounterSite c_proxy_capture_taken{kFile, 300};
CounterSite c_proxy_oversize{kFile, 320};
CounterSite c_proxy_oversize_taken{kFile, 324};
CounterSite c_proxy_fast_path{kFile, 340};

constexpr std::size_t kCaptureFlags = 5;
constexpr std::uint8_t kCaptureTowardHost = 1u << 1;
constexpr std::uint8_t kCaptureLocal = 1u << 2;
constexpr std::size_t kCaptureInboundTag = 8;
constexpr std::size_t kCaptureOutboundTag = 24;
constexpr std::size_t kCaptureTrace = 40;
constexpr std::size_t kCaptureReentry = 41;
constexpr std::uint32_t kClearTunnel = TunnelTag::kPassThrough | TunnelTag::kValid;

bool clear_tunnel(const TunnelTag& tag) {
    return (tag.flags & kClearTunnel) == kClearTunnel;
}
bool local_destination(VpnPacket& packet, const IpInfo& ip) {
    packet.destination_interface = IfByAddress(ip.destination);
    return packet.destination_interface != nullptr;
}

Verdict drop(VpnPacket* packet, CounterSite& site) {
    site.hit();
    SysPacketFree(packet);
    return Verdict::Taken;
}

// The checks every re-entering packet passes first; false when it was consumed.
bool admit(VpnPacket* packet, std::uint8_t trace_level, std::uint8_t reentry, const char* stage) {
    if (packet == nullptr) {
        c_null_packet.hit();
        return false;
    }
    if (packet->interface == nullptr) {
        drop(packet, c_no_interface);
        return false;
    }
    if (!VpnPacketCheckHeaders(packet)) {
        c_bad_headers.hit();
        return false;
    }
    packet->trace_level = trace_level;
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketEnter, packet, stage);
    packet->reentry_count = static_cast<std::uint8_t>(reentry + 1);
    if (packet->reentry_count >= kReentryLimit) {
        drop(packet, c_looped);
        return false;
    }
    return true;
}

void encapsulated_back(VpnPacket* packet, const IpInfo& ip) {
    if (local_destination(*packet, ip)) {
        drop(packet, c_encrypted_for_self);
        return;
    }
    // An address answered by proxy ARP lies on a segment here: never into a further tunnel.
    if (ip.protocol != kIpProtocolSwipe && !ProxyArpCovers(ip.destination) &&
        VpnTunnelReencapsulate(packet) == Verdict::Taken) {
        c_reencapsulated.hit();
        return;
    }
    if (packet->length > packet->interface->mtu)
        g_global.encrypted_fragmented_packets.bump();
    VpnForwardInput(packet);
}

// The common tail of decapsulated packets and the daemon's ICMP.
void deliver(const VpnPacketHeader& header, VpnPacket* packet) {
    packet->inbound_tag.tunnel_id = header.tunnel_id;
    packet->inbound_tag.identity = {header.handle_word2, header.handle_word3};
    packet->inbound_tag.flags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    if ((header.tunnel_flags & tunnel_flag::kPassThrough) != 0)
        packet->inbound_tag.flags |= TunnelTag::kPassThrough;
    if (auto lea = VpnIpHooks().lea_trace; lea != nullptr && lea(packet) == Verdict::Taken)
        return;
    {
        ReadGuard guard(VpnTunnelDb().lock);
        auto* tunnel = VpnTunnelFindById(header.tunnel_id);
        if (tunnel == nullptr) {
            VpnNoteUnusualPath(UnusualPath::ReturnUnknownTunnel);
        } else if (header.command == static_cast<std::uint8_t>(PacketCommand::Decapsulate) &&
                   header.sequence != kSequenceUnchecked) {
            // Only a decapsulated packet's number is an inbound one; command 3 carries ours.
            if (VpnReplayUpdate(header.sequence, *tunnel)) {
                VpnLogPacketTriple(DropReason::TunnelReplayDrop, packet, tunnel->handle());
                SysPacketFree(packet);
                return;
            }
        }
    }
    const auto check = VpnIpInputCheck(packet);
    if (check == Verdict::Taken) {
        c_input_check.hit();
        return;
    }
    if (check != Verdict::Pass) {
        drop(packet, c_input_check);
        return;
    }
    auto ip = ip_info(packet->bytes());
    if (ip->destination == kLimitedBroadcast) {
        drop(packet, c_limited_broadcast);
        return;
    }
    if (packet->broadcast)
        packet->destination_interface = nullptr;
    if (ip->fragment()) {
        packet = VpnFragReAssemble(packet);
        if (packet == nullptr)
            return;
        if (!VpnPacketCheckHeaders(packet)) {
            c_reassembly_bad.hit();
            return;
        }
        ip = ip_info(packet->bytes());
    }
    if (!packet->broadcast && !local_destination(*packet, *ip)) {
        if (clear_tunnel(packet->inbound_tag)) {
            CorvexReturnPipeline(packet);
            return;
        }
        if (VpnTunnelReencapsulate(packet) == Verdict::Taken) {
            c_reencapsulated.hit();
            return;
        }
        if (clear_tunnel(packet->outbound_tag))
            CorvexReturnPipeline(packet);
        else
            VpnForwardInput(packet);
        return;
    }
    if (ip->protocol == kIpProtocolSwipe) {
        drop(packet, c_carrier_for_self);
        return;
    }
    if (ip->protocol == kIpProtocolAh || ip->protocol == kIpProtocolEsp) {
        VpnTunnelDecapToUser(packet);
        c_nested_taken.hit();
        return;
    }
    CorvexReturnPipeline(packet);
}

}  // namespace

int CorvexPacketProcessFromTunmgrd(const VpnPacketHeader& header, VpnPacket* packet) {
    if (!VpnEngineReady())
        return 0;
    if (!admit(packet, header.trace_level, header.reentry_count, "CorvexPacketProcessFromTunmgrd"))
        return 0;
    const auto ip = ip_info(packet->bytes());
    switch (static_cast<PacketCommand>(header.command)) {
        case PacketCommand::Encapsulate:
            encapsulated_back(packet, *ip);
            return 0;
        case PacketCommand::Decapsulate:
            if (auto blocked = VpnPipelineHandler(HandlerSlot::BlockedHost)) {
                const auto verdict = blocked(packet);
                if (verdict == Verdict::Taken) {
                    c_blocked_host.hit();
                    return 0;
                }
                if (verdict != Verdict::Pass) {
                    drop(packet, c_blocked_host);
                    return 0;
                }
            }
            if (FilterMatchPacket(*packet, header.filter_set) != 1) {
                VpnLogPacketSimple(DropReason::FilterIpTunnel, packet);
                SysPacketFree(packet);
                return 0;
            }
            if (g_global.force_forward_icmp == 0)
                packet->fragment_despite_df = true;
            deliver(header, packet);
            return 0;
        case PacketCommand::IcmpError:
            packet->locally_originated = true;
            deliver(header, packet);
            return 0;
        default:
            drop(packet, c_unknown_command);
            return 0;
    }
}

int CorvexPacketProcessFromProxy(std::span<const std::uint8_t> capture_header, VpnPacket* packet) {
    if (!VpnEngineReady())
        return 0;
    if (capture_header.size() < kCaptureHeaderSize) {
        if (packet != nullptr)
            drop(packet, c_bad_headers);
        return 0;
    }
    if (!admit(packet, capture_header[kCaptureTrace], capture_header[kCaptureReentry],
               "CorvexPacketProcessFromProxy"))
        return 0;
    const auto ip = ip_info(packet->bytes());
    const bool local = local_destination(*packet, *ip);
    packet->not_for_arrival_interface = packet->destination_interface != packet->interface;
    const auto flags = capture_header[kCaptureFlags];
    const auto inbound = TunnelTagFromBytes(capture_header, kCaptureInboundTag);
    const auto outbound = TunnelTagFromBytes(capture_header, kCaptureOutboundTag);
    if ((inbound.flags & TunnelTag::kValid) != 0)
        packet->inbound_tag = inbound;
    if ((outbound.flags & TunnelTag::kValid) != 0)
        packet->outbound_tag = outbound;
    if ((flags & kCaptureLocal) != 0)
        packet->locally_originated = true;
    if (auto capture = VpnPipelineHandler(HandlerSlot::Capture)) {
        if (capture(packet) == Verdict::Taken) {
            c_proxy_capture_taken.hit();
            return 0;
        }
    }
    if ((flags & kCaptureTowardHost) == 0) {
        if (local) {
            CorvexProxyPipeline(packet);
            return 0;
        }
        VpnPacketNewIpId(*packet);
        const std::uint32_t mtu = packet->interface->mtu;
        const std::uint32_t headers = g_global.tunnel_headers_size;
        const bool oversize = mtu > headers && ip->total_length > mtu - headers && ip->dont_fragment() &&
                              g_global.tunnel_do_pmtu != 0 && ip->protocol == kIpProtocolTcp;
        if (oversize)
            c_proxy_oversize.hit();
        const auto verdict = VpnTunnelEncapsulate(packet);
        if (verdict == Verdict::Pass)
            VpnForwardInput(packet);
        else if (oversize)
            c_proxy_oversize_taken.hit();
        return 0;
    }
    if (auto fast_path = VpnPipelineHandler(HandlerSlot::FastPath)) {
        if (fast_path(packet) == Verdict::Taken)
            return 0;
        drop(packet, c_proxy_fast_path);
        return 0;
    }
    CorvexProxyPipeline(packet);
    return 0;
}

}  // namespace korvell::engine
