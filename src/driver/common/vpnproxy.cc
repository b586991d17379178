#include "driver/common/vpnproxy.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/fastpath.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/tcpseq.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

constexpr const char* kFile = "vpnproxy";
CounterSite c_joined_without_partner{kFile, 630};
CounterSite c_without_partner{kFile, 683};
CounterSite c_relay_no_memory{kFile, 749};
CounterSite c_hold_no_memory{kFile, 780};
CounterSite c_socket_reset{kFile, 1724};
CounterSite c_cap_without_partner{kFile, 1699};
CounterSite c_ack_hold_no_memory{kFile, 1703};
CounterSite c_ack_hold_full{kFile, 1705};
CounterSite c_release_without_partner{"transp", 875};

// Guards every record's held list; always taken inside the table lock.
std::mutex g_held_lock;

constexpr std::uint16_t kCatchUpWindow = 64;
// Segments a capping record holds for its partner's peer at most; beyond it a pure ACK is
// dropped (a later one carries its acknowledgement) and data goes on without a held copy.
constexpr std::uint32_t kCappedHoldLimit = 256;
constexpr std::uint32_t kLogStartReason = 1;
constexpr std::uint32_t kLogEndReason = 4;

// Join bits change under the shared table lock (with the held lock); readers elsewhere see
// whole words.
std::uint32_t mode_of(const TranspRecord& r) {
    return std::atomic_ref<const std::uint32_t>(r.mode).load(std::memory_order_relaxed);
}
void mark(TranspRecord& r, std::uint32_t bits) {
    std::atomic_ref<std::uint32_t>(r.mode).fetch_or(bits, std::memory_order_relaxed);
}
void unmark(TranspRecord& r, std::uint32_t bits) {
    std::atomic_ref<std::uint32_t>(r.mode).fetch_and(~bits, std::memory_order_relaxed);
}
bool joined(const TranspRecord& r) {
    return (mode_of(r) & proxy_mode::Joined) != 0;
}
bool both_joined(const TranspRecord& r) {
    constexpr auto kBoth = proxy_mode::Joined | proxy_mode::PartnerJoined;
    return (mode_of(r) & kBoth) == kBoth;
}
std::uint32_t load(const std::uint32_t& field) {
    return std::atomic_ref<const std::uint32_t>(field).load(std::memory_order_relaxed);
}

struct SegmentFacts {
    IpInfo ip;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t sequence = 0;
    std::uint32_t ack = 0;
    std::uint16_t window = 0;
    std::uint8_t flags = 0;
    std::uint32_t payload = 0;
};

// The caller (the transparency engine) has checked that the TCP header is readable.
SegmentFacts facts_of(VpnPacket& packet) {
    SegmentFacts f;
    f.ip = *ip_info(packet.bytes());
    const auto tcp = transport_view(packet, f.ip);
    f.source_port = tcp.u16(l4off::kSourcePort);
    f.destination_port = tcp.u16(l4off::kDestinationPort);
    f.sequence = tcp.u32(l4off::kTcpSequence);
    f.ack = tcp.u32(l4off::kTcpAck);
    f.window = tcp.u16(l4off::kTcpWindow);
    f.flags = tcp.u8(l4off::kTcpFlags);
    const std::uint32_t header = (tcp.u8(l4off::kTcpDataOffset) >> 4) * 4u;
    const std::uint32_t length = std::min(f.ip.total_length, packet.length);
    f.payload = length > f.ip.header_length + header ? length - f.ip.header_length - header : 0;
    return f;
}

// A packet list in arrival order.
class SendList {
  public:
    explicit SendList(VpnPacket*& head) : head_(head) {
        for (tail_ = head_; tail_ != nullptr && tail_->next != nullptr;)
            tail_ = tail_->next;
    }
    void push(VpnPacket* packet) {
        if (packet == nullptr)
            return;
        packet->next = nullptr;
        (tail_ == nullptr ? head_ : tail_->next) = packet;
        tail_ = packet;
    }

  private:
    VpnPacket*& head_;
    VpnPacket* tail_ = nullptr;
};

// A segment from a record's peer toward its wire endpoint, then rewritten for its socket.
VpnPacket* toward_socket(const TranspRecord& r, std::uint32_t sequence, std::uint32_t ack,
                         std::uint16_t window, std::uint8_t flags) {
    VpnPacket* p = VpnBuildTcpPacket(r.interface, r.peer.address, r.wire.address, r.peer.port, r.wire.port,
                                     sequence, ack, window, flags);
    if (p != nullptr)
        VpnProxyToSocket(*p, r);
    return p;
}

// Relays every segment held on `from` into its partner's connection (held lock taken).
void relay_held(TranspRecord& from, SendList& out) {
    ProxyHeld* node = from.held;
    from.held = nullptr;
    while (node != nullptr) {
        ProxyHeld* next = node->next;
        VpnProxyRelay(*node->packet, from);
        out.push(node->packet);
        node->~ProxyHeld();
        VpnMemFreeSmall(node);
        node = next;
    }
    from.held_count = 0;
}

bool hold(TranspRecord& r, VpnPacket* packet, const SegmentFacts& s) {
    void* memory = VpnMemAllocSmall(sizeof(ProxyHeld), PoolType::PacketQueue);
    if (memory == nullptr)
        return false;
    auto* node = new (memory) ProxyHeld{nullptr, s.sequence, s.ack, packet};
    ProxyHeld** at = &r.held;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = node;
    ++r.held_count;
    return true;
}

// An acknowledgement beyond what the other side has received.
bool ahead_of(std::uint32_t ack, std::uint32_t reached) {
    return ack != reached && ack_advances(ack, reached);
}

// A segment from R's socket toward R's peer, as the transparency engine sends it.
void toward_wire(VpnPacket& packet, const TranspRecord& r) {
    const auto s = facts_of(packet);
    if (r.wire.address != s.ip.source)
        rewrite_ip_address(packet, s.ip, ipoff::kSource, r.wire.address);
    if (r.wire.port != s.source_port)
        rewrite_transport16(packet, s.ip, l4off::kSourcePort, r.wire.port);
    if (r.sequence_delta != 0)
        rewrite_transport32(packet, s.ip, l4off::kTcpSequence, s.sequence + r.sequence_delta);
    packet.required_interface = r.interface;
    if ((r.inbound_tag.flags & TunnelTag::kValid) != 0)
        packet.outbound_tag = r.inbound_tag;
    if ((r.outbound_tag.flags & TunnelTag::kValid) != 0)
        packet.inbound_tag = r.outbound_tag;
}

// Both halves, once: the end of a logged pair.
void log_end_once(TranspRecord& r, TranspRecord& p, bool reset) {
    if ((mode_of(r) & proxy_mode::Logged) == 0)
        return;
    const bool closed = reset || ((r.state & transp_state::BothFins) == transp_state::BothFins &&
                                  (p.state & transp_state::BothFins) == transp_state::BothFins);
    if (!closed)
        return;
    unmark(r, proxy_mode::Logged);
    unmark(p, proxy_mode::Logged);
    if ((mode_of(r) & proxy_mode::FirstHalf) != 0)
        VpnProxyLogEnd(r, p);
    else
        VpnProxyLogEnd(p, r);
}

// A reset arrives under the exclusive table lock: the record leaves the table at once and
// is released after the lock.
void leave_table(TranspRecord& r, ProxyWork& work) {
    VpnTranspDbSetState(transp_state::Reset, r);
    work.freed = &r;
}

// One record for the pair: the first peer toward us as the initiator side, from us toward the
// second peer as the responder side.
void write_pair_record(const TranspRecord& first, const TranspRecord& second, std::uint32_t reason) {
    TcpConnectionLog record;
    record.created = first.created;
    record.duration_ms = (VpnClockNow() - first.created) * 1000u;
    record.initiator_tag = first.inbound_tag;
    record.responder_tag = second.inbound_tag;
    const auto primary = [](const TranspRecord& r) {
        return r.interface != nullptr ? r.interface->primary_address() : 0;
    };
    record.initiator = {primary(first), first.peer.address, first.wire.address, first.peer.port,
                        first.wire.port};
    record.responder = {primary(second), second.wire.address, second.peer.address, second.wire.port,
                        second.peer.port};
    record.reason = reason;
    record.bucket = first.wire_bucket;
    record.initiator_isn = first.peer_isn;
    record.responder_isn = second.peer_isn;
    // The data ends: what each peer sent, as far as the pair relayed it.
    if (reason == kLogEndReason) {
        record.initiator_end = first.peer_isn + 1 + first.bytes_from_peer;
        record.responder_end = second.peer_isn + 1 + second.bytes_from_peer;
    }
    record.state = first.state;
    VpnLogTcpConnection(record);
}

}  // namespace

void VpnProxyLogStart(const TranspRecord& first, const TranspRecord& second) {
    write_pair_record(first, second, kLogStartReason);
}

void VpnProxyLogEnd(const TranspRecord& record, const TranspRecord& partner) {
    write_pair_record(record, partner, kLogEndReason);
}

void VpnProxyFreeHeld(TranspRecord& record) {
    ProxyHeld* node = record.held;
    record.held = nullptr;
    record.held_count = 0;
    while (node != nullptr) {
        ProxyHeld* next = node->next;
        SysPacketFree(node->packet);
        node->~ProxyHeld();
        VpnMemFreeSmall(node);
        node = next;
    }
}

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
        const auto offsets = VpnProxyOffsetsFromAcks(*pair.first, *pair.second);
        pair.first->partner_sequence_offset = offsets.first;
        pair.second->partner_sequence_offset = offsets.second;
        return;
    }
    pair.first->partner_sequence_offset =
        offset_into(*pair.first, *pair.second, r.first_received, r.second_sent);
    pair.second->partner_sequence_offset =
        offset_into(*pair.second, *pair.first, r.second_received, r.first_sent);
}

// A pair's replication record, built under the table lock and handed to the cluster hooks
// after it, followed by the hooks' flush.
class PairSync {
  public:
    void add(const TranspRecord& first, const TranspRecord& second) {
        record_ = VpnTranspDbSyncRecord(first, second, TranspSyncKind::Add);
    }
    void removal(const TranspRecord& first) { removal_ = VpnTranspDbSyncRemoval(first); }
    void hand_off() const {
        if (record_)
            ClusterNotifyRecord(cluster_message::ProxyPair, *record_);
        else if (removal_)
            ClusterNotifyRecord(cluster_message::ProxyPair, *removal_);
        else
            return;
        ClusterFlush();
    }

  private:
    std::optional<TranspSyncRecord> record_;
    std::optional<TranspSyncRemoval> removal_;
};

ProxyResult add_pair(const ProxyRequest& r, PairSync& sync) {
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
            // The halves join one by one as each catches up (VpnProxyReceive).
            record->mode |= transp_mode::Relay;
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
            VpnProxyLogStart(*pair.first, *pair.second);
        }
    }
    if ((flags & proxy_flag::Separate) != 0)
        sync.removal(*pair.first);
    else if (r.replication_countdown == 0)
        sync.add(*pair.first, *pair.second);
    return ProxyResult::Done;
}

ProxyResult control_pair(const ProxyRequest& r, PairSync& sync) {
    WriteGuard guard(g_transp.lock);
    Pair pair;
    if (const auto found = find_pair(r, pair); found != ProxyResult::Done)
        return found;
    pair.first->partner = pair.second;
    pair.second->partner = pair.first;
    if ((r.flags & proxy_flag::Replicate) != 0) {
        set_offsets(pair, r, false);
        sync.add(*pair.first, *pair.second);
    }
    return ProxyResult::Done;
}

// A request refused by its bit of `Disable_Kernel_Proxy_Mask`, else its step under the table
// lock and, after the lock, the hand-off of what the step left for the cluster hooks.
ProxyResult pair_request(const ProxyRequest& r, std::uint32_t refuse_bit,
                         ProxyResult (*step)(const ProxyRequest&, PairSync&)) {
    if ((g_global.disable_kernel_proxy_mask & refuse_bit) != 0)
        return ProxyResult::Refused;
    PairSync sync;
    const auto result = step(r, sync);
    sync.hand_off();
    return result;
}

}  // namespace

ProxyOffsets VpnProxyOffsetsFromAcks(const TranspRecord& first, const TranspRecord& second) {
    return {static_cast<std::int32_t>(load(second.highest_peer_ack) - load(first.last_socket_ack)),
            static_cast<std::int32_t>(load(first.highest_peer_ack) - load(second.last_socket_ack))};
}

ProxyResult VpnProxyAdd(const ProxyRequest& r) {
    return pair_request(r, kRefuseAdd, add_pair);
}

ProxyResult VpnProxyControl(const ProxyRequest& r) {
    return pair_request(r, kRefuseControl, control_pair);
}

bool VpnProxyRelay(VpnPacket& packet, TranspRecord& record) {
    TranspRecord& partner = *record.partner;
    const auto s = facts_of(packet);
    bool reset = false;
    if ((s.flags & tcp::kFin) != 0) {
        record.state |= transp_state::FinReceived;
        partner.state |= transp_state::FinSent;
    }
    if ((s.flags & tcp::kRst) != 0) {
        // The caller takes the record out of the table (VpnTranspDbSetState), which marks it.
        partner.state = transp_state::BothFins;
        reset = true;
    }
    log_end_once(record, partner, reset);
    std::atomic_ref<std::uint32_t>(record.bytes_from_peer).fetch_add(s.payload, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(partner.bytes_from_socket).fetch_add(s.payload, std::memory_order_relaxed);
    const std::uint32_t sequence = s.sequence + static_cast<std::uint32_t>(record.partner_sequence_offset);
    const std::uint32_t ack = s.ack - static_cast<std::uint32_t>(partner.partner_sequence_offset);
    rewrite_ip_address(packet, s.ip, ipoff::kSource, partner.wire.address);
    rewrite_ip_address(packet, s.ip, ipoff::kDestination, partner.peer.address);
    rewrite_transport16(packet, s.ip, l4off::kSourcePort, partner.wire.port);
    rewrite_transport16(packet, s.ip, l4off::kDestinationPort, partner.peer.port);
    rewrite_transport32(packet, s.ip, l4off::kTcpSequence, sequence);
    if ((s.flags & tcp::kAck) != 0)
        rewrite_transport32(packet, s.ip, l4off::kTcpAck, ack);
    packet.outbound_tag = partner.outbound_tag;
    packet.destination_interface = nullptr;
    packet.required_interface = partner.interface;
    return reset;
}

bool VpnProxyRelayIcmp(VpnPacket& packet, TranspRecord& record) {
    if (record.partner == nullptr)
        return false;
    const TranspRecord& partner = *record.partner;
    const auto outer = ip_info(packet.bytes());
    if (!outer)
        return false;
    auto quoted = packet_view(packet).from(outer->header_length + l4off::kIcmpQuoted);
    const auto inner = ip_info(quoted.bytes());
    if (!inner || inner->header_length < kIpHeaderMin || inner->header_length + 8 > quoted.size())
        return false;
    // The quoted segment went from our wire endpoint to R's peer, carrying P's peer's bytes:
    // it becomes the segment P's peer sent, in P's peer's own numbers.
    auto tcp = quoted.from(inner->header_length);
    quoted.set_u32(ipoff::kSource, partner.peer.address);
    quoted.set_u32(ipoff::kDestination, partner.wire.address);
    tcp.set_u16(l4off::kSourcePort, partner.peer.port);
    tcp.set_u16(l4off::kDestinationPort, partner.wire.port);
    tcp.set_u32(l4off::kTcpSequence,
                tcp.u32(l4off::kTcpSequence) - static_cast<std::uint32_t>(partner.partner_sequence_offset));
    if (tcp.size() >= l4off::kTcpAck + 4)
        tcp.set_u32(l4off::kTcpAck,
                    tcp.u32(l4off::kTcpAck) + static_cast<std::uint32_t>(record.partner_sequence_offset));
    quoted.set_u16(ipoff::kChecksum, 0);
    quoted.set_u16(ipoff::kChecksum, internet_checksum(quoted.bytes().first(inner->header_length)));
    rewrite_ip_address(packet, *outer, ipoff::kSource, partner.wire.address);
    rewrite_ip_address(packet, *outer, ipoff::kDestination, partner.peer.address);
    auto icmp = transport_view(packet, *outer);
    icmp.set_u16(l4off::kIcmpChecksum, 0);
    icmp.set_u16(l4off::kIcmpChecksum, internet_checksum(icmp.bytes()));
    packet.outbound_tag = partner.outbound_tag;
    packet.destination_interface = nullptr;
    packet.required_interface = partner.interface;
    return true;
}

void VpnProxyToSocket(VpnPacket& packet, const TranspRecord& record) {
    const auto s = facts_of(packet);
    packet.destination_interface = record.interface;
    rewrite_ip_address(packet, s.ip, ipoff::kDestination, record.socket.address);
    rewrite_transport16(packet, s.ip, l4off::kDestinationPort, record.socket.port);
    if ((s.flags & tcp::kAck) != 0)
        rewrite_transport32(packet, s.ip, l4off::kTcpAck, s.ack - record.sequence_delta);
    rewrite_transport32(packet, s.ip, l4off::kTcpSequence, load(record.last_socket_ack));
}

void VpnProxyReceive(VpnPacket* packet, TranspRecord& r, ProxyWork& work) {
    if (r.partner == nullptr) {
        stage_drop_silently(packet, both_joined(r) ? c_joined_without_partner : c_without_partner);
        return;
    }
    TranspRecord& p = *r.partner;
    const auto s = facts_of(*packet);
    SendList tunnel(work.to_tunnel);
    SendList stack(work.to_stack);
    std::lock_guard held(g_held_lock);
    if (both_joined(r)) {
        const bool reset = VpnProxyRelay(*packet, r);
        if ((mode_of(r) & proxy_mode::StartedByProxy) == 0 && (s.flags & (tcp::kFin | tcp::kRst)) != 0)
            stack.push(toward_socket(r, load(r.last_socket_ack), 0, 0, tcp::kRst));
        tunnel.push(packet);
        if (reset)
            leave_table(r, work);
        return;
    }
    // 1. Who has caught up: R when this segment is the next byte that P's peer still lacks,
    // P when R's peer has acknowledged everything up to a segment held on P.
    if (!joined(r) &&
        s.sequence == load(p.highest_peer_ack) - static_cast<std::uint32_t>(r.partner_sequence_offset)) {
        mark(r, proxy_mode::Joined);
        mark(p, proxy_mode::PartnerJoined);
        std::atomic_ref<std::uint32_t>(r.last_socket_ack).store(s.sequence, std::memory_order_relaxed);
    }
    if (!joined(p)) {
        for (const ProxyHeld* node = p.held; node != nullptr; node = node->next) {
            if (load(r.highest_peer_ack) ==
                node->sequence + static_cast<std::uint32_t>(p.partner_sequence_offset)) {
                mark(p, proxy_mode::Joined);
                mark(r, proxy_mode::PartnerJoined);
                break;
            }
        }
    }
    // 2. Until both have joined, the proxy's socket still sees the peer's acknowledgements.
    VpnPacket* for_socket = nullptr;
    if (!both_joined(r)) {
        for_socket = VpnBuildTcpPacket(r.interface, s.ip.source, s.ip.destination, s.source_port,
                                       s.destination_port, load(r.last_socket_ack), s.ack, s.window, s.flags);
        if (for_socket != nullptr)
            VpnProxyToSocket(*for_socket, r);
    }
    // 3. This half's own data: held until it has caught up, relayed after.
    if (!joined(r)) {
        if (s.payload != 0 && (s.flags & tcp::kRst) == 0) {
            if (!hold(r, packet, s)) {
                SysPacketFree(for_socket);
                stage_drop_silently(packet, c_hold_no_memory);
                return;
            }
        } else {
            SysPacketFree(for_socket);
            VpnProxyToSocket(*packet, r);
            for_socket = packet;
        }
    } else {
        relay_held(r, tunnel);
        const bool reset = VpnProxyRelay(*packet, r);
        tunnel.push(packet);
        if (reset)
            leave_table(r, work);
    }
    stack.push(for_socket);
    // 4. The partner's held data, once the partner has caught up.
    if (joined(p)) {
        relay_held(p, tunnel);
        if (!both_joined(r))
            stack.push(toward_socket(p, load(p.last_socket_ack), load(p.highest_peer_ack), kCatchUpWindow,
                                     tcp::kAck));
    }
    // 5. A proxy that started the relay itself lets go of both sockets at once.
    if (both_joined(r) && (mode_of(r) & proxy_mode::StartedByProxy) != 0) {
        stack.push(toward_socket(r, load(r.last_socket_ack), 0, 0, tcp::kRst));
        stack.push(toward_socket(p, load(p.last_socket_ack), 0, 0, tcp::kRst));
    }
}

void VpnProxyFinish(ProxyWork& work) {
    while (VpnPacket* packet = work.to_tunnel) {
        work.to_tunnel = packet->next;
        packet->next = nullptr;
        VpnSendThroughTunnel(packet);
    }
    while (VpnPacket* packet = work.to_stack) {
        work.to_stack = packet->next;
        packet->next = nullptr;
        if (VpnForwardToIp(packet) != Verdict::Taken)
            SysPacketFree(packet);
    }
    VpnTranspDbRelease(work.freed);
    work.freed = nullptr;
}

bool VpnProxyTransmit(VpnPacket* packet, TranspRecord& r, ProxyWork& work) {
    const auto s = facts_of(*packet);
    if ((r.mode & transp_mode::Relay) != 0 && r.partner != nullptr) {
        if (both_joined(r)) {
            // The proxy's socket falls silent; its FIN is answered so that it closes.
            if ((s.flags & tcp::kFin) != 0) {
                SendList stack(work.to_stack);
                VpnPacket* answer = VpnBuildTcpPacket(
                    r.interface, s.ip.destination, r.socket.address, s.destination_port, r.socket.port,
                    load(r.last_socket_ack), s.sequence + 1, 0, tcp::kRst | tcp::kAck);
                if (answer != nullptr)
                    answer->destination_interface = r.interface;
                stack.push(answer);
            }
            stage_drop_silently(packet, c_socket_reset);
            return true;
        }
        if ((s.flags & tcp::kRst) != 0) {
            stage_drop_silently(packet, c_socket_reset);
            return true;
        }
    }
    if ((r.mode & transp_mode::AckCapping) == 0 || (s.flags & tcp::kAck) == 0 || (s.flags & tcp::kRst) != 0)
        return false;
    if (r.partner == nullptr) {
        c_cap_without_partner.hit();
        return false;
    }
    // The proxy never acknowledges data that the other side has not received.
    const std::uint32_t cap =
        load(r.partner->highest_peer_ack) - static_cast<std::uint32_t>(r.partner_sequence_offset);
    if (!ahead_of(s.ack, cap))
        return false;
    // What the proxy acknowledged beyond the cap is held on the record: a pure ACK itself, and
    // for data a copy without its FIN, while the data goes on with the capped acknowledgement.
    const bool pure = s.payload == 0 && (s.flags & (tcp::kSyn | tcp::kPsh | tcp::kFin)) == 0;
    std::lock_guard held(g_held_lock);
    const bool full = r.held_count >= kCappedHoldLimit;
    if (pure) {
        if (full)
            stage_drop_silently(packet, c_ack_hold_full);
        else if (!hold(r, packet, s))
            stage_drop_silently(packet, c_ack_hold_no_memory);
        return true;
    }
    if (s.payload != 0 && full) {
        c_ack_hold_full.hit();
    } else if (s.payload != 0) {
        VpnPacket* copy = SysPacketClone(*packet);
        if (copy != nullptr) {
            const std::uint8_t data_offset = transport_view(*copy, s.ip).u8(l4off::kTcpDataOffset);
            const std::uint8_t flags = s.flags & ~tcp::kFin;
            rewrite_transport16(*copy, s.ip, l4off::kTcpDataOffset,
                                static_cast<std::uint16_t>((data_offset << 8) | flags));
            if (!hold(r, copy, s))
                SysPacketFree(copy);
        }
    }
    rewrite_transport32(*packet, s.ip, l4off::kTcpAck, cap);
    return false;
}

void VpnProxyReleaseAcknowledged(TranspRecord& r, ProxyWork& work) {
    if (r.partner == nullptr) {
        c_release_without_partner.hit();
        return;
    }
    TranspRecord& p = *r.partner;
    // What P's socket acknowledged is in R's peer's numbers less P's offset.
    const std::uint32_t reached =
        load(r.highest_peer_ack) - static_cast<std::uint32_t>(p.partner_sequence_offset);
    SendList tunnel(work.to_tunnel);
    std::lock_guard held(g_held_lock);
    for (ProxyHeld** at = &p.held; *at != nullptr;) {
        ProxyHeld* node = *at;
        if (ahead_of(node->ack, reached)) {
            at = &node->next;
            continue;
        }
        *at = node->next;
        --p.held_count;
        toward_wire(*node->packet, p);
        tunnel.push(node->packet);
        node->~ProxyHeld();
        VpnMemFreeSmall(node);
    }
}

}  // namespace korvell::engine
