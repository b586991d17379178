#include "driver/common/transp.h"

#include <atomic>
#include <optional>

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/portcheck.h"
#include "driver/common/stagedrop.h"
#include "driver/common/tcpseq.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnproxy.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"
#include "messages/catalogue.h"

namespace korvell::engine {

namespace {

constexpr const char* kFile = "transp";
CounterSite c_icmp_unreadable{kFile, 93};
CounterSite c_icmp_relay{kFile, 147};
CounterSite c_icmp_unknown{kFile, 265};
CounterSite c_unreadable{kFile, 288};
CounterSite c_source_port_zero{kFile, 331};
CounterSite c_no_address{kFile, 376};
CounterSite c_too_many{kFile, 445};
CounterSite c_upsert_failed{kFile, 458};
CounterSite c_already_established{kFile, 473};
CounterSite c_suppressed{kFile, 501};
CounterSite c_unknown_reset{kFile, 526};
CounterSite c_wrong_interface{kFile, 540};
CounterSite c_left_tunnel{kFile, 554};
CounterSite c_bad_syn_ack{kFile, 584};
CounterSite c_reset_outside_window{kFile, 611};
CounterSite c_reset_zero_delta{kFile, 919};
CounterSite c_reset_early{kFile, 921};
CounterSite c_out_icmp_unreadable{kFile, 1146};
CounterSite c_out_icmp_relay{kFile, 1180};
CounterSite c_out_icmp_unknown{kFile, 1271};
CounterSite c_out_unreadable{kFile, 1287};
CounterSite c_out_no_memory{kFile, 1381};
CounterSite c_out_unknown{kFile, 1421};
CounterSite c_out_taken_over{kFile, 1438};
CounterSite c_out_reset_early{kFile, 1555};
CounterSite c_out_reset_zero_delta{kFile, 1557};
CounterSite c_undone{kFile, 1813};
CounterSite c_not_undone{kFile, 1843};

constexpr std::uint16_t kRpcPortMapper = 111;
constexpr std::uint32_t kParameterPointerSource = 12;
constexpr std::uint32_t kParameterPointerShift = 24;

bool mobile_mode() {
    return g_global.firewall_type == 'M';
}

bool tunnel_carried(const TunnelTag& tag) {
    constexpr auto kBoth = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    return (tag.flags & kBoth) == kBoth;
}
bool tag_valid(const TunnelTag& tag) {
    return (tag.flags & TunnelTag::kValid) != 0;
}

// Fields that a plain segment changes under the shared table lock. The receive and the
// transmit worker may hold that lock on one record at once, so each such field is read and
// written as a single relaxed atomic word; under the exclusive lock plain access suffices.
template <typename T>
T shared_load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void shared_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
void shared_add(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).fetch_add(value, std::memory_order_relaxed);
}

std::uint16_t network_order(std::uint16_t port) {
    return static_cast<std::uint16_t>(port << 8 | port >> 8);
}

// The table lock for one segment: shared for plain segments, exclusive when a record may be
// made, re-linked or removed.
class TableLock {
  public:
    explicit TableLock(bool exclusive) : exclusive_(exclusive) {
        if (exclusive_)
            VpnRwLockWrite(g_transp.lock);
        else
            VpnRwLockRead(g_transp.lock);
    }
    ~TableLock() { release(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    void release() {
        if (!held_)
            return;
        held_ = false;
        if (!exclusive_) {
            VpnRwUnlockRead(g_transp.lock);
            return;
        }
        VpnRwUnlockWrite(g_transp.lock);
        // A replicated record that left the table is reported to the cluster hooks.
        VpnTranspDbSyncDrain();
    }

  private:
    bool exclusive_;
    bool held_ = true;
};

// A record a reset took out of the table, after the lock: the cluster's peers are told of a
// replicated one, its address-spacing entry goes, and it is freed.
void finish_reset(TranspRecord* record) {
    if ((record->mode & transp_mode::Replicated) != 0)
        ClusterFlush();
    VpnTranspDbRelease(record);
}

// What a segment says, read once.
struct Segment {
    IpInfo ip;
    std::uint16_t source_port;
    std::uint16_t destination_port;
    std::uint32_t sequence;
    std::uint32_t ack;
    std::uint8_t flags;
    std::uint16_t window;
    std::uint32_t header_length;
    std::uint32_t payload;
    wire::Bytes options;

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    bool syn_only() const { return has(tcp::kSyn) && !has(tcp::kAck); }
};

std::optional<Segment> read_segment(VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->header_length < kIpHeaderMin || ip->header_length + kTcpHeaderMin > packet.length)
        return std::nullopt;
    const auto tcp = transport_view(packet, *ip);
    Segment s{*ip,
              tcp.u16(l4off::kSourcePort),
              tcp.u16(l4off::kDestinationPort),
              tcp.u32(l4off::kTcpSequence),
              tcp.u32(l4off::kTcpAck),
              tcp.u8(l4off::kTcpFlags),
              tcp.u16(l4off::kTcpWindow),
              (tcp.u8(l4off::kTcpDataOffset) >> 4) * 4u,
              0,
              {}};
    const auto length = std::min<std::uint32_t>(ip->total_length, packet.length);
    if (s.header_length < kTcpHeaderMin || ip->header_length + s.header_length > length)
        return std::nullopt;
    s.payload = length - ip->header_length - s.header_length;
    s.options = packet.bytes().subspan(ip->header_length + kTcpHeaderMin, s.header_length - kTcpHeaderMin);
    return s;
}

// The quoted IP header and first 8 transport bytes of an ICMP error.
struct Quoted {
    IpInfo ip;
    FieldView bytes{{}};
    std::size_t at = 0;  // offset of the quoted header in the packet
};

std::optional<Quoted> read_quoted(VpnPacket& packet, const IpInfo& outer) {
    const auto at = outer.header_length + l4off::kIcmpQuoted;
    auto view = packet_view(packet).from(at);
    const auto ip = ip_info(view.bytes());
    if (!ip || ip->header_length < kIpHeaderMin || ip->header_length + 8 > view.size())
        return std::nullopt;
    return Quoted{*ip, view, at};
}

// The TCP header that an ICMP error quotes, and its two ends.
struct QuotedTcp {
    FieldView header;
    TcpEndpoint source, destination;
};

// None when the quoted datagram is not TCP: such an error concerns no connection of the table.
std::optional<QuotedTcp> quoted_tcp(const Quoted& quoted) {
    if (quoted.ip.protocol != kIpProtocolTcp)
        return std::nullopt;
    const FieldView header = quoted.bytes.from(quoted.ip.header_length);
    return QuotedTcp{header,
                     {quoted.ip.source, header.u16(l4off::kSourcePort)},
                     {quoted.ip.destination, header.u16(l4off::kDestinationPort)}};
}

// After a quoted header changed: its own checksum and the ICMP checksum, recomputed.
void reseal_icmp(VpnPacket& packet, const IpInfo& outer, Quoted& quoted) {
    quoted.bytes.set_u16(ipoff::kChecksum, 0);
    quoted.bytes.set_u16(ipoff::kChecksum,
                         internet_checksum(quoted.bytes.bytes().first(quoted.ip.header_length)));
    auto icmp = transport_view(packet, outer);
    icmp.set_u16(l4off::kIcmpChecksum, 0);
    icmp.set_u16(l4off::kIcmpChecksum, internet_checksum(icmp.bytes()));
}

bool is_icmp_error(std::uint8_t type) {
    return type == kIcmpUnreachable || type == kIcmpSourceQuench || type == kIcmpRedirect ||
           type == kIcmpTimeExceeded || type == kIcmpParameterProblem;
}

// The window scale a handshake settled on applies once both ends offered one (RFC 7323).
void note_window_scale(TranspRecord& record, const Segment& s, bool from_socket) {
    const auto shift = tcp_window_scale(s.options);
    if (from_socket) {
        record.socket_offered_scale = shift.has_value();
        record.socket_window_shift = shift.value_or(0);
    } else {
        record.peer_offered_scale = shift.has_value();
    }
}

std::uint32_t scaled_window(const TranspRecord& record, const Segment& s) {
    if (s.has(tcp::kSyn) || !record.socket_offered_scale || !record.peer_offered_scale)
        return s.window;
    return static_cast<std::uint32_t>(s.window) << record.socket_window_shift;
}

Verdict drop(VpnPacket* packet, CounterSite& site) {
    return stage_drop_silently(packet, site);
}

Verdict receive_icmp(VpnPacket* packet, const IpInfo& outer) {
    auto message = transport_view(*packet, outer);
    if (message.size() < kIcmpHeaderSize)
        return drop(packet, c_icmp_unreadable);
    auto quoted = read_quoted(*packet, outer);
    if (!quoted)
        return drop(packet, c_icmp_unreadable);
    const auto type = message.u8(l4off::kIcmpType);
    if (mobile_mode() && type == kIcmpParameterProblem && message.u8(l4off::kIcmpCode) == 0 &&
        message.u8(l4off::kIcmpRest) == kParameterPointerSource && tag_valid(packet->inbound_tag))
        VpnLogEvent(msg::event::TunnelConnectionConflict,
                    {LogArg::D(quoted->ip.source), LogArg::D(0), LogArg::D(quoted->ip.destination),
                     LogArg::D(0), LogArg::D(quoted->ip.protocol)});
    auto tcp = quoted_tcp(*quoted);
    if (!tcp)
        return Verdict::Pass;
    TableLock lock(false);
    TranspRecord* record = VpnTranspDbFindWire(tcp->destination, tcp->source);
    if (record == nullptr) {
        lock.release();
        return drop(packet, c_icmp_unknown);
    }
    if ((record->mode & transp_mode::Relay) != 0) {
        // A kernel proxy pair: the error goes on to the partner's peer.
        const bool relayed = VpnProxyRelayIcmp(*packet, *record);
        lock.release();
        return relayed ? VpnSendThroughTunnel(packet) : drop(packet, c_icmp_relay);
    }
    tcp->header.set_u32(l4off::kTcpSequence, tcp->header.u32(l4off::kTcpSequence) - record->sequence_delta);
    if (record->socket.address != record->wire.address) {
        quoted->bytes.set_u32(ipoff::kSource, record->socket.address);
        packet_view(*packet).rewrite32(ipoff::kDestination, record->socket.address, {ipoff::kChecksum});
    }
    if (record->socket.port != tcp->source.port)
        tcp->header.set_u16(l4off::kSourcePort, record->socket.port);
    packet->destination_interface = record->interface;
    lock.release();
    reseal_icmp(*packet, outer, *quoted);
    return Verdict::Pass;
}

Verdict transmit_icmp(VpnPacket* packet, const IpInfo& outer) {
    auto quoted = read_quoted(*packet, outer);
    if (!quoted)
        return drop(packet, c_out_icmp_unreadable);
    auto tcp = quoted_tcp(*quoted);
    if (!tcp)
        return Verdict::Pass;
    TableLock lock(false);
    TranspRecord* record = VpnTranspDbFindSocket(tcp->source, tcp->destination);
    if (record == nullptr) {
        lock.release();
        return drop(packet, c_out_icmp_unknown);
    }
    if ((record->mode & transp_mode::Relay) != 0) {
        lock.release();
        return drop(packet, c_out_icmp_relay);
    }
    if (record->wire.address != tcp->destination.address)
        quoted->bytes.set_u32(ipoff::kDestination, record->wire.address);
    if (record->wire.port != tcp->destination.port)
        tcp->header.set_u16(l4off::kDestinationPort, record->wire.port);
    lock.release();
    reseal_icmp(*packet, outer, *quoted);
    return Verdict::Pass;
}

// The segment rewrites toward the socket, decided under the lock and applied after it.
struct TowardSocket {
    TcpEndpoint socket;
    std::uint32_t delta;
};

void apply_toward_socket(VpnPacket* packet, const Segment& s, const TowardSocket& to) {
    if (to.socket.port != s.destination_port)
        rewrite_transport16(*packet, s.ip, l4off::kDestinationPort, to.socket.port);
    if (to.socket.address != s.ip.destination) {
        rewrite_ip_address(*packet, s.ip, ipoff::kDestination, to.socket.address);
        packet->not_for_arrival_interface = false;
    }
    if (!s.has(tcp::kAck) || to.delta == 0)
        return;
    rewrite_transport32(*packet, s.ip, l4off::kTcpAck, s.ack - to.delta);
    // The peer's SACK blocks name the same numbers as its acknowledgement.
    const auto options_at = kTcpHeaderMin;
    tcp_for_each_sack_edge(s.options, [&](std::size_t edge) {
        const auto field = options_at + edge;
        const auto value = transport_view(*packet, s.ip).u32(field);
        rewrite_transport32(*packet, s.ip, field, value - to.delta);
    });
}

}  // namespace

Verdict VpnTranspReceive(VpnPacket* packet) {
    if (g_callout.tcp_transparency == 0)
        return Verdict::Pass;
    VpnTranspDbCollectIfDue();
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    if (ip->protocol == kIpProtocolIcmp && (ip->flags_offset & kIpOffsetMask) == 0) {
        const auto type = transport_view(*packet, *ip).u8(l4off::kIcmpType);
        if (packet->length > ip->header_length && is_icmp_error(type))
            return receive_icmp(packet, *ip);
        return Verdict::Pass;
    }
    if (ip->protocol != kIpProtocolTcp)
        return Verdict::Pass;
    const auto segment = read_segment(*packet);
    if (!segment)
        return drop(packet, c_unreadable);
    const auto& s = *segment;
    if (s.source_port == 0) {
        VpnLogPacketSimple(DropReason::BadIpPacket, packet);
        return drop(packet, c_source_port_zero);
    }
    Interface* receiving = packet->interface;
    TableLock lock(s.has(tcp::kSyn) || s.has(tcp::kFin) || s.has(tcp::kRst));
    TranspRecord* record = nullptr;

    if (!s.syn_only()) {
        record = VpnTranspDbFindWire({s.ip.source, s.source_port}, {s.ip.destination, s.destination_port});
        if (record == nullptr) {
            lock.release();
            // The engine's own reset toward the host, sent after its record left the table.
            if (packet->locally_originated && s.has(tcp::kRst))
                return Verdict::Pass;
            PortScanDetect(*packet);
            if (receiving != nullptr && receiving->suppress_reset_and_icmp != 0 &&
                !tunnel_carried(packet->inbound_tag))
                return drop(packet, c_suppressed);
            if (s.has(tcp::kAck) && !s.has(tcp::kRst) && !g_transp.takeover)
                VpnSendTcpSegment(receiving, SegmentDirection::Outward, s.ip.destination, s.ip.source,
                                  s.destination_port, s.source_port, s.ack, 0, tcp::kRst);
            return drop(packet, c_unknown_reset);
        }
        if (g_global.dont_check_same_interface == 0 && record->interface != receiving)
            return lock.release(), drop(packet, c_wrong_interface);
        if (tunnel_carried(record->inbound_tag) && !tunnel_carried(packet->inbound_tag))
            return lock.release(), drop(packet, c_left_tunnel);
        // A kernel proxy pair: the segment goes on in the partner's connection.
        if ((record->mode & transp_mode::Relay) != 0) {
            if (s.has(tcp::kAck) && ack_advances(s.ack, shared_load(record->highest_peer_ack)))
                shared_store(record->highest_peer_ack, s.ack);
            ProxyWork work;
            VpnProxyReceive(packet, *record, work);
            lock.release();
            VpnProxyFinish(work);
            return Verdict::Taken;
        }
        if (s.has(tcp::kAck)) {
            if (ack_advances(s.ack, shared_load(record->highest_peer_ack)))
                shared_store(record->highest_peer_ack, s.ack);
            if (!s.has(tcp::kSyn)) {
                if (shared_load(record->state) < transp_state::Established && s.ack - 1 == record->wire_isn)
                    shared_store(record->state, transp_state::Established);
            } else {
                if (tunnel_carried(packet->inbound_tag))
                    record->inbound_tag = packet->inbound_tag;
                // A repeat of the answer already taken (the host's ACK of it was lost) goes
                // up, so that the host acknowledges it again.
                const bool repeat = record->state >= transp_state::Established &&
                                    record->peer_sequence_known && s.sequence == record->peer_isn;
                if ((record->state >= transp_state::Established && !repeat) || s.ack - 1 != record->wire_isn)
                    return lock.release(), drop(packet, c_bad_syn_ack);
                if (!repeat) {
                    record->state = transp_state::SynAckSeen;
                    record->peer_isn = s.sequence;
                    record->peer_sequence_known = true;
                    note_window_scale(*record, s, false);
                }
            }
        }
        if (s.has(tcp::kRst)) {
            // The socket's window as the handshake scaled it.
            const auto left = shared_load(record->last_socket_ack);
            const auto right = left + record->socket_window;
            if (!seq_in_closed_window(s.sequence, left, right))
                return lock.release(), drop(packet, c_reset_outside_window);
        }
    } else {
        if (receiving == nullptr || receiving->primary_address() == 0)
            return lock.release(), drop(packet, c_no_address);
        TranspRecord templ;
        templ.interface = receiving;
        templ.peer = {s.ip.source, s.source_port};
        templ.wire = {s.ip.destination, s.destination_port};
        std::uint16_t socket_port = s.destination_port;
        if (packet->destination_interface != receiving) {
            if (const auto proxy = VpnTranspPortsMap(1, s.destination_port); proxy != 0)
                socket_port = proxy;
        }
        templ.socket = {receiving->primary_address(), socket_port};
        if (tag_valid(packet->inbound_tag))
            templ.inbound_tag = packet->inbound_tag;
        if (tag_valid(packet->outbound_tag))
            templ.outbound_tag = packet->outbound_tag;
        templ.arrived_through_tunnel = tunnel_carried(packet->inbound_tag);
        templ.origin = 0;
        templ.short_lived = VpnShortLivedPortCheck(network_order(s.destination_port));
        if (socket_port == kRpcPortMapper && s.ip.source != receiving->high_availability_peer) {
            lock.release();
            VpnLogPacketSimple(DropReason::PacketToRpc, packet);
            VpnIcmpSend(packet, kIcmpUnreachable, kUnreachProtocol, 0, true);
            SysPacketFree(packet);
            return Verdict::Taken;
        }
        const auto limit = g_global.max_tcp_connections.get();
        if (limit != 0 && g_global.transparency_record_count / 2 > limit)
            return lock.release(), drop(packet, c_too_many);
        record = VpnTranspDbUpsert(templ);
        if (record == nullptr || record == &templ) {
            const bool conflict = record == &templ;
            lock.release();
            c_upsert_failed.hit();
            if (conflict)
                VpnIcmpSend(packet, kIcmpParameterProblem, 0,
                            kParameterPointerSource << kParameterPointerShift, true);
            SysPacketFree(packet);
            return Verdict::Taken;
        }
        if (record->state >= transp_state::Established)
            return lock.release(), drop(packet, c_already_established);
        record->state = transp_state::SynReceived;
        record->peer_sequence_known = true;
        record->peer_isn = s.sequence;
        note_window_scale(*record, s, false);
    }

    // What the partner's socket acknowledged ahead may go now that this peer has caught up.
    ProxyWork released;
    if ((record->mode & transp_mode::AckCapping) != 0)
        VpnProxyReleaseAcknowledged(*record, released);
    packet->destination_interface = record->interface;
    bool reset = false;
    if (s.has(tcp::kFin)) {
        VpnTranspDbSetState(transp_state::FinReceived, *record);
    } else if (s.has(tcp::kRst)) {
        if (record->state <= transp_state::Established) {
            c_reset_early.hit();
            if (record->sequence_delta == 0)
                c_reset_zero_delta.hit();
        }
        VpnTranspDbSetState(transp_state::Reset, *record);
        reset = true;
    }
    if (shared_load(record->local_fin_unacknowledged) && s.has(tcp::kAck) &&
        s.ack == shared_load(record->last_socket_sequence) + shared_load(record->last_socket_length) +
                     record->sequence_delta)
        shared_store(record->local_fin_unacknowledged, false);
    shared_add(record->bytes_from_peer, s.payload);
    const TowardSocket to{record->socket, record->sequence_delta};
    lock.release();
    apply_toward_socket(packet, s, to);
    VpnProxyFinish(released);
    if (reset)
        finish_reset(record);
    return Verdict::Pass;
}

Verdict VpnTranspTransmit(VpnPacket* packet) {
    if (g_callout.tcp_transparency == 0)
        return Verdict::Pass;
    VpnTranspDbCollectIfDue();
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    if (ip->protocol == kIpProtocolIcmp && (ip->flags_offset & kIpOffsetMask) == 0) {
        const auto message = transport_view(*packet, *ip);
        if (message.size() >= kIcmpHeaderSize && is_icmp_error(message.u8(l4off::kIcmpType)))
            return transmit_icmp(packet, *ip);
        if (packet->length > ip->header_length && is_icmp_error(message.u8(l4off::kIcmpType)))
            return drop(packet, c_out_icmp_unreadable);
        return Verdict::Pass;
    }
    if (ip->protocol != kIpProtocolTcp)
        return Verdict::Pass;
    auto segment = read_segment(*packet);
    if (!segment)
        return drop(packet, c_out_unreadable);
    const auto& s = *segment;
    TableLock lock(s.has(tcp::kSyn) || s.has(tcp::kFin) || s.has(tcp::kRst));
    TranspRecord* record = nullptr;

    if (!s.syn_only()) {
        record = VpnTranspDbFindSocket({s.ip.destination, s.destination_port}, {s.ip.source, s.source_port});
        if (record == nullptr) {
            lock.release();
            if (s.has(tcp::kAck) && !s.has(tcp::kRst))
                VpnSendTcpSegment(packet->interface, SegmentDirection::TowardHost, s.ip.destination,
                                  s.ip.source, s.destination_port, s.source_port, s.ack, 0, tcp::kRst);
            return drop(packet, c_out_unknown);
        }
        // A paired record: the proxy's socket may fall silent or have its acknowledgement capped.
        if ((record->mode & (transp_mode::Relay | transp_mode::AckCapping)) != 0) {
            ProxyWork work;
            if (VpnProxyTransmit(packet, *record, work)) {
                lock.release();
                VpnProxyFinish(work);
                return Verdict::Taken;
            }
            if (const auto capped = read_segment(*packet))
                segment.emplace(*capped);
        }
        shared_add(record->bytes_from_socket, s.payload);
        if (s.has(tcp::kSyn))
            note_window_scale(*record, s, true);
        if (s.has(tcp::kAck)) {
            shared_store(record->socket_window, scaled_window(*record, s));
            shared_store(record->last_socket_ack, s.ack);
            if (s.has(tcp::kSyn))
                record->state = transp_state::SynAckSeen;
            else if (!s.has(tcp::kFin) && !s.has(tcp::kRst) &&
                     shared_load(record->state) < transp_state::Established)
                shared_store(record->state, transp_state::Established);
        }
        if ((record->mode & transp_mode::TakenOver) != 0)
            return lock.release(), drop(packet, c_out_taken_over);
    } else {
        TranspRecord templ;
        templ.interface = packet->interface;
        templ.peer = {s.ip.destination, s.destination_port};
        templ.wire = templ.socket = {s.ip.source, s.source_port};
        templ.origin = 0;
        templ.short_lived = VpnShortLivedPortCheck(network_order(s.destination_port));
        record = VpnTranspDbUpsert(templ);
        if (record == nullptr || record == &templ)
            return lock.release(), drop(packet, c_out_no_memory);
        record->state = transp_state::SynReceived;
        note_window_scale(*record, s, true);
    }

    packet->required_interface = record->interface;
    if (tag_valid(record->inbound_tag))
        packet->outbound_tag = record->inbound_tag;
    if (tag_valid(record->outbound_tag))
        packet->inbound_tag = record->outbound_tag;
    if (s.has(tcp::kSyn))
        record->sequence_delta = record->wire_isn - s.sequence;
    if ((shared_load(record->state) & transp_state::FinSent) == 0) {
        shared_store(record->last_socket_length, s.payload + (s.has(tcp::kFin) ? 1u : 0u));
        shared_store(record->last_socket_sequence, s.sequence);
        shared_store(record->last_socket_ack_raw, s.ack);
    }
    bool reset = false;
    if (s.has(tcp::kFin)) {
        VpnTranspDbSetState(transp_state::FinSent, *record);
        record->local_fin_unacknowledged = true;
    } else if (s.has(tcp::kRst)) {
        if (record->state <= transp_state::Established) {
            c_out_reset_early.hit();
            if (record->sequence_delta == 0)
                c_out_reset_zero_delta.hit();
        }
        VpnTranspDbSetState(transp_state::Reset, *record);
        reset = true;
    }
    const auto wire = record->wire;
    const auto delta = record->sequence_delta;
    lock.release();
    if (wire.address != s.ip.source)
        rewrite_ip_address(*packet, s.ip, ipoff::kSource, wire.address);
    if (wire.port != s.source_port)
        rewrite_transport16(*packet, s.ip, l4off::kSourcePort, wire.port);
    if (delta != 0)
        rewrite_transport32(*packet, s.ip, l4off::kTcpSequence, s.sequence + delta);
    if (reset)
        finish_reset(record);
    return Verdict::Pass;
}

void VpnTranspUndoForIcmp(VpnPacket* packet) {
    // Done in mobile mode too: there the numbers are shifted as well, and a host ignores an
    // ICMP error that quotes a number outside its window.
    if (g_callout.tcp_transparency == 0)
        return;
    const auto ip = ip_info(packet->bytes());
    if (!ip || ip->protocol != kIpProtocolTcp) {
        c_not_undone.hit();
        return;
    }
    const auto segment = read_segment(*packet);
    if (!segment) {
        c_not_undone.hit();
        return;
    }
    const auto& s = *segment;
    std::optional<TranspRecord> found;
    {
        ReadGuard guard(g_transp.lock);
        if (TranspRecord* record =
                VpnTranspDbFindWire({s.ip.destination, s.destination_port}, {s.ip.source, s.source_port})) {
            found.emplace();
            found->socket = record->socket;
            found->sequence_delta = record->sequence_delta;
        }
    }
    if (!found)
        return;
    c_undone.hit();
    if (found->socket.address != s.ip.source)
        rewrite_ip_address(*packet, s.ip, ipoff::kSource, found->socket.address);
    if (found->socket.port != s.source_port)
        rewrite_transport16(*packet, s.ip, l4off::kSourcePort, found->socket.port);
    if (found->sequence_delta != 0)
        rewrite_transport32(*packet, s.ip, l4off::kTcpSequence, s.sequence - found->sequence_delta);
}

void VpnTranspInit() {
    g_callout.tcp_transparency = 1;
    g_callout.check_transparency = 1;
    VpnPipelineSetHandler(HandlerSlot::TransparencyReceive, VpnTranspReceive);
    VpnPipelineSetHandler(HandlerSlot::TransparencyTransmit, VpnTranspTransmit);
    VpnPipelineSetHandler(HandlerSlot::TransparencyCheck, VpnTranspCheckReceive);
    VpnPipelineSetHandler(HandlerSlot::TransparencyCheckReturned, VpnTranspCheckInjected);
}

void VpnTranspShutdown() {
    for (const auto slot : {HandlerSlot::TransparencyReceive, HandlerSlot::TransparencyTransmit,
                            HandlerSlot::TransparencyCheck, HandlerSlot::TransparencyCheckReturned})
        VpnPipelineSetHandler(slot, nullptr);
}

}  // namespace korvell::engine
