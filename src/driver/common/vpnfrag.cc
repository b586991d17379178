#include "driver/common/vpnfrag.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/textout.h"
#include "driver/common/transp.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "messages/catalogue.h"

namespace korvell::engine {

namespace {

FragState g_frag;
SysTimer g_frag_timer;

constexpr const char* kFile = "vpnfrag";
CounterSite c_bad_header{kFile, 90};
CounterSite c_queue_overload{kFile, 470};
CounterSite c_no_room_for_payload{kFile, 640};
CounterSite c_fragment_alloc{kFile, 700};
CounterSite c_icmp_not_sent{kFile, 820};
CounterSite c_icmp_not_answered_here{kFile, 835};
CounterSite c_icmp_alloc{kFile, 870};
CounterSite c_icmp_to_host{kFile, 930};
CounterSite c_route_type{kFile, 960};
CounterSite c_route_mismatch{kFile, 975};
CounterSite c_route_local_not_tunnel{kFile, 990};
CounterSite c_route_refused{kFile, 1010};

constexpr std::uint32_t kIpMaxDatagram = 65536;
constexpr std::uint32_t kIpHeaderMax = 60;
constexpr std::uint8_t kIpOptionCopied = 0x80;
constexpr std::uint8_t kIpOptionSecurity = 130;
constexpr std::uint8_t kIpOptionStreamId = 136;
constexpr std::uint8_t kIpOptionSecurityLength = 11;
constexpr std::uint8_t kIpOptionStreamIdLength = 4;
constexpr std::uint8_t kIcmpTtl = 255;
constexpr std::uint16_t kIcmpIdentification = 0xFFFF;
constexpr std::uint8_t kIpv4Ihl5 = 0x45;
constexpr std::uint32_t kIcmpQuotedPayload = 8;
constexpr std::uint8_t kIpProtocolEsp = 50;
constexpr std::uint8_t kIpProtocolAh = 51;
constexpr std::uint8_t kIpProtocolSwipe = 94;

constexpr bool is_ipsec(std::uint8_t protocol) {
    return protocol == kIpProtocolEsp || protocol == kIpProtocolAh || protocol == kIpProtocolSwipe;
}

void set_header_checksum(FieldView ip, std::uint32_t header_length) {
    ip.set_u16(ipoff::kChecksum, 0);
    ip.set_u16(ipoff::kChecksum, internet_checksum(ip.bytes().first(header_length)));
}

// The descriptor fields a packet built from another one inherits.
void copy_descriptor(const VpnPacket& from, VpnPacket& to) {
    to.ether_type = from.ether_type;
    to.origin = from.origin;
    to.interface = from.interface;
    to.destination_interface = from.destination_interface;
    to.required_interface = from.required_interface;
    to.sequence = from.sequence;
    to.inbound_tag = from.inbound_tag;
    to.outbound_tag = from.outbound_tag;
    to.locally_originated = from.locally_originated;
    to.not_for_arrival_interface = from.not_for_arrival_interface;
    to.link_multicast = from.link_multicast;
    to.broadcast = from.broadcast;
    to.fragment_despite_df = from.fragment_despite_df;
    to.reentry_count = from.reentry_count;
    to.trace_level = from.trace_level;
    // A packet that never had a link header (one returned from user level) must not gain an
    // empty one: the hand-up builds the adapter's own header only where none is kept.
    if (from.link_header != nullptr)
        SysPacketSaveLinkHeader(to, from.saved_link_header());
}

// --- reassembly -------------------------------------------------------------------------

std::uint32_t fragment_end(const VpnPacket& fragment) {
    return fragment.fragment_offset + fragment.fragment_length;
}

wire::Bytes fragment_payload(const VpnPacket& fragment) {
    const auto ip = ip_info(fragment.bytes());
    return fragment.bytes().subspan(ip->header_length, fragment.fragment_length);
}

bool fragment_more(const VpnPacket& fragment) {
    return ip_info(fragment.bytes())->more_fragments();
}

bool fragment_tunnelled(const VpnPacket& fragment) {
    return (fragment.inbound_tag.flags & TunnelTag::kValid) != 0;
}

// Compares the bytes that two fragments both carry.
bool overlap_equal(const VpnPacket& a, const VpnPacket& b) {
    const auto start = std::max(a.fragment_offset, b.fragment_offset);
    const auto end = std::min(fragment_end(a), fragment_end(b));
    if (end <= start)
        return true;
    const auto pa = fragment_payload(a).subspan(start - a.fragment_offset, end - start);
    const auto pb = fragment_payload(b).subspan(start - b.fragment_offset, end - start);
    return std::equal(pa.begin(), pa.end(), pb.begin());
}

FragChain* new_chain(const IpInfo& ip) {
    void* memory = VpnMemAllocSmall(sizeof(FragChain), PoolType::Reassembly);
    if (memory == nullptr)
        return nullptr;
    auto* chain = new (memory) FragChain;
    chain->identification = ip.identification;
    chain->protocol = ip.protocol;
    chain->source = ip.source;
    chain->destination = ip.destination;
    chain->bytes = kChainRecordBytes;
    return chain;
}

void delete_chain(FragChain* chain) {
    chain->~FragChain();
    VpnMemFreeSmall(chain);
}

// Caller holds the lock; the chain's fragments move to `dead`, freed after the lock.
void unlink_chain(FragChain* chain, PacketList& dead) {
    for (FragChain** at = &g_frag.chains; *at != nullptr; at = &(*at)->next) {
        if (*at == chain) {
            *at = chain->next;
            break;
        }
    }
    g_frag.total_bytes -= std::min(g_frag.total_bytes, chain->bytes);
    dead.splice(chain->fragments);
    delete_chain(chain);
}

void discard_chain(FragChain* chain, PacketList& dead) {
    g_fragmentation.chains_discarded.bump();
    unlink_chain(chain, dead);
}

// The whole datagram, once the chain holds every piece; null while it waits. Sets `bad`
// when the chain must go.
VpnPacket* assemble_if_complete(FragChain* chain, bool& bad) {
    auto& fragments = chain->fragments;
    VpnPacket* top = fragments.end()->prev;
    if (fragment_more(*top))
        return nullptr;
    for (VpnPacket* at = top; at != fragments.front(); at = at->prev) {
        VpnPacket* below = at->prev;
        if (fragment_end(*below) != at->fragment_offset)
            return nullptr;  // a gap: wait
        if (fragment_tunnelled(*below) != fragment_tunnelled(*at)) {
            bad = true;
            return nullptr;
        }
        if (!fragment_more(*below)) {
            g_fragmentation.fragments_bad.bump();
            VpnLogPacketSimple(DropReason::BadIpFrag, below);
            bad = true;
            return nullptr;
        }
    }
    VpnPacket* first = fragments.front();
    if (first->fragment_offset != 0)
        return nullptr;
    const auto first_header = ip_info(first->bytes())->header_length;
    const std::uint32_t total = fragment_end(*top) + first_header;
    if (total >= kIpMaxDatagram) {
        g_fragmentation.fragments_bad.bump();
        VpnLogPacketSimple(DropReason::BadIpFrag, top);
        bad = true;
        return nullptr;
    }
    VpnPacket* whole = SysPacketAllocate(total);
    if (whole == nullptr) {
        g_fragmentation.fragments_discarded.bump();
        bad = true;
        return nullptr;
    }
    copy_descriptor(*first, *whole);
    auto out = whole->bytes();
    std::memcpy(out.data(), first->data, first_header);
    fragments.for_each([&](const VpnPacket& piece) {
        const auto payload = fragment_payload(piece);
        std::memcpy(out.data() + first_header + piece.fragment_offset, payload.data(), payload.size());
    });
    auto ip = FieldView(out);
    ip.set_u16(ipoff::kTotalLength, static_cast<std::uint16_t>(total));
    ip.set_u16(ipoff::kFlagsOffset, 0);
    set_header_checksum(ip, first_header);
    return whole;
}

// Caller holds the lock. Answers the datagram when complete; fills `dead` with what to free.
VpnPacket* insert_fragment(VpnPacket* packet, const IpInfo& ip, PacketList& dead) {
    FragChain* chain = g_frag.chains;
    while (chain != nullptr && !(chain->identification == ip.identification && chain->source == ip.source &&
                                 chain->destination == ip.destination && chain->protocol == ip.protocol))
        chain = chain->next;
    if (chain == nullptr) {
        chain = new_chain(ip);
        if (chain == nullptr) {
            g_fragmentation.fragments_discarded.bump();
            dead.push_back(packet);
            return nullptr;
        }
        chain->next = g_frag.chains;
        g_frag.chains = chain;
        g_frag.total_bytes += chain->bytes;
    }

    auto& fragments = chain->fragments;
    VpnPacket* lower = fragments.end()->prev;
    while (lower != fragments.end() && lower->fragment_offset > packet->fragment_offset)
        lower = lower->prev;
    if (lower != fragments.end() && lower->fragment_offset == packet->fragment_offset) {
        if (!overlap_equal(*lower, *packet)) {
            g_fragmentation.fragments_bad.bump();
            VpnLogPacketSimple(DropReason::BadIpFrag, packet);
            dead.push_back(packet);
            discard_chain(chain, dead);
        } else if (lower->fragment_length != packet->fragment_length) {
            g_fragmentation.fragments_discarded.bump();
            dead.push_back(packet);
            discard_chain(chain, dead);
        } else {
            g_fragmentation.fragments_discarded.bump();
            dead.push_back(packet);
        }
        return nullptr;
    }
    if (lower == fragments.end())
        fragments.push_front(packet);
    else
        fragments.insert_after(lower, packet);

    const auto accounted = kFragmentOverheadBytes + packet->length;
    chain->bytes += accounted;
    g_frag.total_bytes += accounted;
    chain->expiry = std::max(chain->expiry, VpnClockNow() + ip.ttl);

    VpnPacket* previous = packet->prev;
    VpnPacket* following = packet->next;
    const bool overlaps_previous =
        previous != fragments.end() && fragment_end(*previous) > packet->fragment_offset;
    const bool overlaps_next =
        following != fragments.end() && fragment_end(*packet) > following->fragment_offset;
    if (overlaps_previous || overlaps_next) {
        if ((overlaps_previous && !overlap_equal(*previous, *packet)) ||
            (overlaps_next && !overlap_equal(*packet, *following))) {
            g_fragmentation.fragments_bad.bump();
            VpnLogPacketSimple(DropReason::BadIpFrag, packet);
        }
        discard_chain(chain, dead);
        return nullptr;
    }

    bool bad = false;
    VpnPacket* whole = assemble_if_complete(chain, bad);
    if (bad) {
        discard_chain(chain, dead);
        return nullptr;
    }
    if (whole != nullptr) {
        g_fragmentation.packets_reassembled.bump();
        unlink_chain(chain, dead);
    }
    return whole;
}

void purge_locked(PacketList& dead) {
    while (FragChain* chain = g_frag.chains) {
        g_fragmentation.chains_purged.bump();
        chain->fragments.for_each([](const VpnPacket&) { g_fragmentation.packets_discarded.bump(); });
        unlink_chain(chain, dead);
    }
    g_frag.total_bytes = 0;
}

void frag_timer_expired(SysTimer&) {
    std::uint32_t idle = 0;
    g_frag.sweep_due.compare_exchange_strong(idle, 1);
    SysTimerStart(g_frag_timer, cleanup_period_ms(g_global.fragment_cleanup_time));
}

// --- fragmentation ----------------------------------------------------------------------

// The header of the later fragments: the fixed part and the options to be copied, padded
// to a multiple of 4; nothing when the options are malformed.
std::optional<std::uint32_t> later_header(wire::Bytes header, std::array<std::uint8_t, kIpHeaderMax>& out) {
    std::memcpy(out.data(), header.data(), kIpHeaderMin);
    std::uint32_t length = kIpHeaderMin;
    std::size_t at = kIpHeaderMin;
    while (at < header.size()) {
        const auto kind = header[at];
        if (kind == 0)
            break;
        std::uint32_t option_length = 1;
        if (kind == kIpOptionSecurity)
            option_length = kIpOptionSecurityLength;
        else if (kind == kIpOptionStreamId)
            option_length = kIpOptionStreamIdLength;
        else if (kind != 1)
            option_length = at + 1 < header.size() ? header[at + 1] : 0;
        // An option length under 2 would never advance.
        if (kind != 1 && option_length < 2)
            return std::nullopt;
        if (option_length > header.size() - at)
            return std::nullopt;
        if ((kind & kIpOptionCopied) != 0) {
            if (length + option_length > kIpHeaderMax)
                return std::nullopt;
            std::memcpy(out.data() + length, header.data() + at, option_length);
            length += option_length;
        }
        at += option_length;
    }
    const auto padded = (length + 3u) & ~3u;
    if (padded > kIpHeaderMax)
        return std::nullopt;
    std::fill(out.begin() + length, out.begin() + padded, std::uint8_t{0});
    out[0] = static_cast<std::uint8_t>(0x40 | (padded / 4));
    return padded;
}

CounterSite c_bad_option{kFile, 610};

bool fragmentation_failed(VpnPacket* packet, PacketList& out) {
    g_fragmentation.packets_discarded.bump();
    out.clear();
    SysPacketFree(packet);
    return false;
}

}  // namespace

FragState& VpnFragState() {
    return g_frag;
}

VpnPacket* VpnFragReAssemble(VpnPacket* packet) {
    if (VpnRequestTake(g_frag.sweep_due))
        VpnFragSweep();
    if (packet->ether_type != kEtherTypeIp)
        return packet;
    const auto ip = ip_info(packet->bytes());
    if (!ip || ip->header_length < kIpHeaderMin || ip->total_length < ip->header_length ||
        ip->total_length > packet->length) {
        c_bad_header.hit();
        VpnLogPacketSimple(DropReason::BadIpHeader, packet);
        SysPacketFree(packet);
        return nullptr;
    }
    if (!ip->fragment())
        return packet;

    g_fragmentation.fragments_received.bump();
    packet->fragment_offset = ip->offset_bytes();
    packet->fragment_length = ip->total_length - ip->header_length;
    if ((packet->fragment_length == 0 && ip->more_fragments()) ||
        packet->fragment_offset + packet->fragment_length + ip->header_length >= kIpMaxDatagram) {
        VpnLogPacketSimple(DropReason::BadIpFrag, packet);
        g_fragmentation.fragments_bad.bump();
        SysPacketFree(packet);
        return nullptr;
    }

    PacketList dead;
    VpnPacket* whole = nullptr;
    bool overloaded = false;
    {
        WriteGuard guard(g_frag.lock);
        whole = insert_fragment(packet, *ip, dead);
        if (whole == nullptr && g_frag.total_bytes > g_global.max_user_queue_memory) {
            purge_locked(dead);
            overloaded = true;
        }
    }
    dead.clear();
    if (overloaded)
        VpnCounterOverload(c_queue_overload);
    return whole;
}

void VpnFragSweep() {
    PacketList dead;
    {
        WriteGuard guard(g_frag.lock);
        const auto now = VpnClockNow();
        FragChain* chain = g_frag.chains;
        while (chain != nullptr) {
            FragChain* next = chain->next;
            if (chain->expiry < now) {
                g_fragmentation.chains_timed_out.bump();
                unlink_chain(chain, dead);
            }
            chain = next;
        }
    }
    dead.clear();
}

void VpnFragPurge() {
    PacketList dead;
    {
        WriteGuard guard(g_frag.lock);
        purge_locked(dead);
    }
    dead.clear();
}

std::size_t VpnFragDump(bool with_chains, std::span<char> out) {
    TextOut text(out);
    ReadGuard guard(g_frag.lock);
    if (with_chains)
        for (const FragChain* chain = g_frag.chains; chain != nullptr; chain = chain->next)
            text.add("id: %04x, src: %08x, dst: %08x, proto: %02x\n",
                     static_cast<unsigned>(chain->identification), chain->source, chain->destination,
                     static_cast<unsigned>(chain->protocol));
    text.add("Chain size: %d\n", static_cast<int>(g_frag.total_bytes));
    return text.used();
}

void VpnFragInit() {
    g_frag.chains = nullptr;
    g_frag.total_bytes = 0;
    g_frag.sweep_due = 0;
    VpnRwLockInit(g_frag.lock);
    g_global.fragment_cleanup_time = kFragmentCleanupSeconds;
    g_frag_timer.routine = frag_timer_expired;
    g_frag_timer.argument = 0;
    SysTimerStart(g_frag_timer, kFragmentCleanupSeconds * 1000u);
    SysSetPurgeStep(PurgeStep::Reassembly, VpnFragPurge);
    VpnServices().icmp_send = VpnIcmpSend;
    VpnServices().reassemble = VpnFragReAssemble;
}

void VpnFragShutdown() {
    SysTimerCancel(g_frag_timer);
    VpnFragPurge();
    SysSetPurgeStep(PurgeStep::Reassembly, nullptr);
    VpnRwLockDestroy(g_frag.lock);
}

bool VpnStdFragDeAssemble(VpnPacket* packet, std::uint32_t mtu, PacketList& out) {
    if (packet->length <= mtu) {
        out.push_back(packet);
        return true;
    }
    const auto ip_opt = ip_info(packet->bytes());
    if (!ip_opt || ip_opt->header_length < kIpHeaderMin || ip_opt->header_length > packet->length) {
        c_bad_header.hit();
        return fragmentation_failed(packet, out);
    }
    const auto& ip = *ip_opt;
    auto view = packet_view(*packet);
    if (ip.dont_fragment()) {
        if (!packet->fragment_despite_df) {
            VpnIcmpNeedFragment(packet, mtu, true);
            return fragmentation_failed(packet, out);
        }
        view.rewrite16(ipoff::kFlagsOffset, static_cast<std::uint16_t>(ip.flags_offset & ~kIpDontFragment),
                       {ipoff::kChecksum});
    }

    std::array<std::uint8_t, kIpHeaderMax> later{};
    const auto later_length = later_header(packet->bytes().first(ip.header_length), later);
    if (!later_length) {
        c_bad_option.hit();
        VpnLogPacketSimple(DropReason::BadIpOption, packet);
        return fragmentation_failed(packet, out);
    }
    const auto first_room = mtu > ip.header_length ? (mtu - ip.header_length) & ~7u : 0;
    const auto later_room = mtu > *later_length ? (mtu - *later_length) & ~7u : 0;
    // An MTU that leaves no 8-byte unit of payload would never advance.
    if (first_room == 0 || later_room == 0) {
        c_no_room_for_payload.hit();
        return fragmentation_failed(packet, out);
    }

    const auto flags_offset = view.u16(ipoff::kFlagsOffset);
    const auto payload = packet->bytes().subspan(ip.header_length);
    std::uint32_t cut = 0;
    while (cut < payload.size()) {
        const bool first = cut == 0;
        const auto header_length = first ? ip.header_length : *later_length;
        const auto piece = std::min<std::uint32_t>(first ? first_room : later_room,
                                                   static_cast<std::uint32_t>(payload.size()) - cut);
        VpnPacket* fragment = SysPacketAllocate(header_length + piece);
        if (fragment == nullptr) {
            c_fragment_alloc.hit();
            return fragmentation_failed(packet, out);
        }
        copy_descriptor(*packet, *fragment);
        auto bytes = fragment->bytes();
        std::memcpy(bytes.data(), first ? packet->data : later.data(), header_length);
        std::memcpy(bytes.data() + header_length, payload.data() + cut, piece);
        const bool last = cut + piece == payload.size();
        auto field = static_cast<std::uint16_t>(flags_offset & ~kIpOffsetMask & ~kIpMoreFragments);
        field =
            static_cast<std::uint16_t>(field | (((flags_offset & kIpOffsetMask) + cut / 8) & kIpOffsetMask));
        if (!last || (flags_offset & kIpMoreFragments) != 0)
            field |= kIpMoreFragments;
        FieldView header(bytes);
        header.set_u16(ipoff::kFlagsOffset, field);
        header.set_u16(ipoff::kTotalLength, static_cast<std::uint16_t>(header_length + piece));
        set_header_checksum(header, header_length);
        out.push_back(fragment);
        g_fragmentation.fragments_created.bump();
        cut += piece;
    }
    g_fragmentation.packets_fragmented.bump();
    SysPacketFree(packet);
    return true;
}

void VpnIcmpSend(VpnPacket* packet, std::uint8_t type, std::uint8_t code, std::uint32_t extra, bool report) {
    const auto ip_opt = ip_info(packet->bytes());
    if (!ip_opt || packet->interface == nullptr ||
        packet->length < ip_opt->header_length + kIcmpQuotedPayload || ip_opt->header_length < kIpHeaderMin) {
        c_icmp_not_sent.hit();
        return;
    }
    const auto& ip = *ip_opt;
    auto transport = transport_view(*packet, ip);
    if (packet->link_multicast || packet->broadcast || (ip.flags_offset & kIpOffsetMask) != 0 ||
        ip.source == 0 || ip.source == kLoopbackAddress || is_multicast(ip.destination)) {
        c_icmp_not_sent.hit();
        return;
    }
    if (ip.protocol == kIpProtocolIcmp && IsIcmpError(transport.u8(l4off::kIcmpType))) {
        if (report)
            VpnLogPacketSimple(DropReason::BadIcmpReceived, packet);
        c_icmp_not_sent.hit();
        return;
    }
    const bool need_frag =
        type == kIcmpUnreachable && (code == kUnreachNeedFrag || code == kUnreachNeedFragLocal);
    const bool carried = (packet->inbound_tag.flags & (TunnelTag::kTunnelRequired | TunnelTag::kValid)) ==
                         (TunnelTag::kTunnelRequired | TunnelTag::kValid);
    // An interface told to suppress resets and ICMP errors answers only tunnel traffic, and
    // path-MTU answers while tunnels discover their MTU.
    if (packet->interface->suppress_reset_and_icmp != 0 && !carried &&
        !(need_frag && g_global.tunnel_do_pmtu != 0)) {
        c_icmp_not_answered_here.hit();
        return;
    }

    if (ip.protocol == kIpProtocolTcp && type == kIcmpUnreachable &&
        (code == kUnreachPort || code == kUnreachHostProhibited) && transport.size() >= kTcpHeaderMin) {
        const auto flags = transport.u8(l4off::kTcpFlags);
        const auto tcp_header = (transport.u8(l4off::kTcpDataOffset) >> 4) * 4u;
        const auto segment = std::min<std::uint32_t>(ip.total_length, packet->length) - ip.header_length;
        const auto payload = segment > tcp_header ? segment - tcp_header : 0;
        const auto ack =
            transport.u32(l4off::kTcpSequence) + payload + ((flags & (tcp::kSyn | tcp::kFin)) != 0 ? 1 : 0);
        VpnSendTcpSegment(packet->interface, SegmentDirection::Outward, ip.destination, ip.source,
                          transport.u16(l4off::kDestinationPort), transport.u16(l4off::kSourcePort),
                          transport.u32(l4off::kTcpAck), ack, tcp::kRst | tcp::kAck);
        VpnLogPacketSimple(DropReason::SendTcpReset, packet);
        return;
    }

    std::uint32_t rest = 0;
    if (type == kIcmpUnreachable || type == kIcmpParameterProblem)
        rest = extra;
    else if (type != kIcmpTimeExceeded)
        return;

    const auto quoted = ip.header_length + kIcmpQuotedPayload;
    VpnPacket* icmp = SysPacketAllocate(kIpHeaderMin + kIcmpHeaderSize + quoted);
    if (icmp == nullptr) {
        c_icmp_alloc.hit();
        return;
    }
    const bool from_destination =
        type == kIcmpUnreachable &&
        (code == kUnreachProtocol || code == kUnreachPort || code == kUnreachNeedFragLocal);
    const std::uint32_t source = from_destination ? ip.destination : packet->interface->primary_address();
    std::fill(icmp->bytes().begin(), icmp->bytes().end(), std::uint8_t{0});
    FieldView out(icmp->bytes());
    out.set_u8(0, kIpv4Ihl5);
    out.set_u16(ipoff::kTotalLength, static_cast<std::uint16_t>(icmp->length));
    out.set_u16(ipoff::kIdentification, kIcmpIdentification);
    out.set_u8(ipoff::kTtl, kIcmpTtl);
    out.set_u8(ipoff::kProtocol, kIpProtocolIcmp);
    out.set_u32(ipoff::kSource, source);
    out.set_u32(ipoff::kDestination, ip.source);
    set_header_checksum(out, kIpHeaderMin);
    auto message = out.from(kIpHeaderMin);
    message.set_u8(l4off::kIcmpType, type);
    message.set_u8(l4off::kIcmpCode, code == kUnreachNeedFragLocal ? kUnreachNeedFrag : code);
    message.set_u32(l4off::kIcmpRest, rest);
    std::memcpy(message.bytes().data() + kIcmpHeaderSize, packet->data, quoted);
    message.set_u16(l4off::kIcmpChecksum, internet_checksum(message.bytes()));
    if (type == kIcmpUnreachable && report) {
        const std::array<std::uint32_t, 1> values = {code};
        VpnLogPacketArgs(DropReason::SendIcmpUnreachable, packet, values);
    }

    icmp->trace_level = packet->trace_level;
    icmp->locally_originated = true;
    icmp->interface = packet->interface;
    icmp->required_interface = packet->required_interface;
    icmp->destination_interface = IfByAddress(ip.source);

    if (type == kIcmpParameterProblem) {
        icmp->outbound_tag = packet->inbound_tag;
        VpnSendThroughTunnel(icmp);
    } else if (code == kUnreachNeedFragLocal) {
        c_icmp_to_host.hit();
        if (VpnForwardToIp(icmp) != Verdict::Taken)
            SysPacketFree(icmp);
    } else {
        VpnIcmpRoute(icmp);
    }
}

void VpnIcmpNeedFragment(VpnPacket* packet, std::uint32_t mtu, bool report) {
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return;
    // A host drops an ICMP error that quotes a sequence number outside its window, so the
    // transparency engine's shift of the segment is undone first.
    if (ip->protocol == kIpProtocolTcp)
        VpnTranspUndoForIcmp(packet);
    // An answer to the host's own packet goes straight up: routed, its local destination
    // would have it discarded. One about a tunnel's packet is routed to the tunnel daemon,
    // which learns the path MTU from it.
    const bool to_host = IfByAddress(ip->source) != nullptr && !is_ipsec(ip->protocol);
    VpnIcmpSend(packet, kIcmpUnreachable, to_host ? kUnreachNeedFragLocal : kUnreachNeedFrag, mtu, report);
}

void VpnIcmpRoute(VpnPacket* icmp) {
    const auto outer = ip_info(icmp->bytes());
    auto message = outer ? transport_view(*icmp, *outer) : FieldView({});
    const auto type = message.u8(l4off::kIcmpType);
    if (!outer || (type != kIcmpUnreachable && type != kIcmpTimeExceeded)) {
        c_route_type.hit();
        SysPacketFree(icmp);
        return;
    }
    const auto quoted = ip_info(message.from(l4off::kIcmpQuoted).bytes());
    if (!quoted || quoted->source != outer->destination) {
        c_route_mismatch.hit();
        VpnLogPacketSimple(DropReason::BadIcmpReceived, icmp);
        SysPacketFree(icmp);
        return;
    }
    auto& hooks = VpnIpHooks();
    if (IfByAddress(outer->destination) != nullptr) {
        const bool ipsec = is_ipsec(quoted->protocol);
        const auto spi = message.from(l4off::kIcmpQuoted + quoted->header_length).u32(0);
        if (ipsec && hooks.icmp_up_to_tunnel_daemon != nullptr &&
            hooks.icmp_up_to_tunnel_daemon(icmp, spi, quoted->protocol))
            return;
        c_route_local_not_tunnel.hit();
        SysPacketFree(icmp);
        return;
    }
    if (g_global.force_forward_icmp != 0 && hooks.icmp_into_tunnel != nullptr && hooks.icmp_into_tunnel(icmp))
        return;
    if (hooks.inject_from_proxy != nullptr) {
        if (hooks.inject_from_proxy(icmp) != Verdict::Taken) {
            c_route_refused.hit();
            SysPacketFree(icmp);
        }
        return;
    }
    VpnSendThroughTunnel(icmp);
}

bool VpnPathMtuFromIcmp(PathMtu& tunnel, std::span<const std::uint8_t> icmp) {
    const auto type = icmp.empty() ? 0 : icmp[0];
    const auto code = icmp.size() > 1 ? icmp[1] : 0;
    if (type != kIcmpUnreachable || code != kUnreachNeedFrag || icmp.size() < kIcmpHeaderSize) {
        VpnLogEvent(msg::event::PathMtuNotFragNeeded, {LogArg::D(type)});
        return false;
    }
    if (const auto sum = internet_checksum(icmp); sum != 0) {
        VpnLogEvent(msg::event::PathMtuBadChecksum, {LogArg::D(sum)});
        return false;
    }
    const auto reported = wire::load<wire::be16>(icmp, 6).value_or(0);
    std::uint32_t mtu = reported;
    if (mtu <= kPathMtuFloor || mtu > kPathMtuCeiling) {
        const auto length = wire::load<wire::be16>(icmp, kIcmpHeaderSize + ipoff::kTotalLength).value_or(0);
        if (const auto below = vpn::ip::plateau_below(length)) {
            mtu = *below;
        } else {
            VpnLogEvent(msg::event::PathMtuEstimated, {LogArg::D(reported), LogArg::D(length)});
            mtu = kPathMtuFloor;
        }
    }
    tunnel.mtu = mtu;
    tunnel.stamped = VpnClockNow();
    return true;
}

}  // namespace korvell::engine
