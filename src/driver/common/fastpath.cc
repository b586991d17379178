#include "driver/common/fastpath.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/filter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnsyn.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

using tcp::kAck;
using tcp::kFin;
using tcp::kRst;
using tcp::kSyn;

inline constexpr std::size_t kRuleBuckets = 256;
inline constexpr std::uint32_t kCaptureMax = 250;
inline constexpr std::size_t kCaptureHead = 8;  // the capture offsets and lengths in a log record
inline constexpr std::uint8_t kRuleLifetime = 6;
inline constexpr std::uint32_t kDefaultSeconds = 60;
inline constexpr std::uint32_t kIdleStep = 60;
inline constexpr std::uint32_t kClosingSeconds = 32;  // closing records go 32 s after their close
inline constexpr std::uint32_t kManyUnestablished = 100;
inline constexpr std::uint16_t kChosenPortFirst = 32768;
inline constexpr std::uint16_t kChosenPortStep = 499;
inline constexpr std::uint16_t kChosenPortHigh = 65000;
inline constexpr std::uint16_t kChosenPortSkip = 33303;
inline constexpr std::uint32_t kDataEndWindow = 1u << 20;
inline constexpr std::uint8_t kIcmpUnreachable = 3;

// States, as the transparency table's.
inline constexpr std::uint8_t kSynSeen = 1;
inline constexpr std::uint8_t kSynAckSeen = 2;
inline constexpr std::uint8_t kEstablished = 4;
inline constexpr std::uint8_t kInitiatorFin = 8;
inline constexpr std::uint8_t kResponderFin = 16;
inline constexpr std::uint8_t kBothFins = kInitiatorFin | kResponderFin;
inline constexpr std::uint8_t kReset = 32;

enum class EndReason : std::uint32_t { Created = 1, ClosedOnRequest = 2, Removed = 3, Closed = 4, Idle = 5 };

struct Rule {
    Rule* next = nullptr;
    std::uint32_t local_address = 0;
    TunnelTag initiator_tag, responder_tag;
    std::uint32_t responder_interface = 0;
    std::uint32_t initiator_address = 0, proxy_address = 0, responder_source = 0, responder_address = 0;
    std::uint16_t initiator_port = 0, proxy_port = 0, responder_source_port = 0, responder_port = 0;
    std::uint16_t type_of_service = 0, flags = 0;
    std::uint8_t lifetime = kRuleLifetime;
    bool used = true;
    bool choose_port = false;
    std::array<std::uint8_t, kFastPathLogBlock> log_block{};
    std::uint32_t capture_initiator = 0, capture_responder = 0;
    std::uint32_t idle_timeout = 0;
};

struct Key {
    std::uint32_t a = 0, b = 0;
    std::uint16_t c = 0, d = 0;
    friend bool operator==(const Key&, const Key&) = default;
};

struct Connection;
struct ConnLink {
    ConnLink* next = nullptr;
    Connection* owner = nullptr;
};

struct Capture {
    std::uint16_t initiator_size = 0, responder_size = 0;
    std::uint16_t initiator_got = 0, responder_got = 0;
    std::array<std::uint8_t, kCaptureMax> bytes{};
};

struct Connection {
    ConnLink initiator_link, responder_link;
    std::uint32_t initiator_bucket = 0, responder_bucket = 0;
    TunnelTag initiator_tag, responder_tag;
    Capture* capture = nullptr;
    std::uint32_t created = 0;
    std::uint64_t created_ms = 0;
    std::uint32_t changed = 0;
    std::uint32_t offset_i2r = 0, offset_r2i = 0;
    std::uint32_t initiator_isn = 0, responder_isn = 0;
    std::uint32_t initiator_end = 0, responder_end = 0;
    bool initiator_fin_acked = false, responder_fin_acked = false;
    Interface* initiator_interface = nullptr;
    std::uint32_t initiator_interface_address = 0;
    Key initiator;  // initiator address, proxy address, initiator port, proxy port
    std::uint32_t initiator_ack = 0, initiator_window = 0;
    Interface* responder_interface = nullptr;
    std::uint32_t responder_interface_address = 0;
    Key responder;  // responder-side source, responder address, their ports
    std::uint32_t responder_ack = 0, responder_window = 0;
    std::uint8_t state = 0;
    std::uint16_t type_of_service = 0, flags = 0;
    bool two_keys = false;
    bool spacing = false;  // holds the address-spacing entry of its responder half
    std::uint32_t idle_seconds = 0;
    std::int64_t idle_countdown = 0;
    std::uint32_t closed_at = 0;
    std::array<std::uint8_t, kFastPathLogBlock> log_block{};
    EndReason end_reason = EndReason::Created;
    std::uint32_t id = 0;
    Connection* gone = nullptr;
};

struct FastPath {
    VpnRwLock lock;
    std::array<ConnLink*, kFastPathConnectionBuckets> connections{};
    std::array<Rule*, kRuleBuckets> rules{};
    std::uint32_t connection_count = 0, rule_count = 0;
    std::uint32_t next_id = 1;
    std::uint16_t next_port = kChosenPortFirst;
    std::uint16_t forward_set = 0;
    std::uint32_t establishment_limit = kDefaultSeconds;
    std::uint32_t current_spacing_retry = 0, highest_spacing_retry = 0;
    std::uint32_t highest_chain = 0;
    std::atomic<std::uint32_t> collection_due{0};
    SysTimer timer;
    bool armed = false;
};
FastPath g_fp;

CounterSite c_forward_counted{"fastpath", 558};
CounterSite c_forward_refused{"fastpath", 584};
CounterSite c_syn_flood{"fastpath", 617};
CounterSite c_headers{"fastpath", 690};
CounterSite c_lock{"fastpath", 698};
CounterSite c_wrong_interface{"fastpath", 793};
CounterSite c_wrong_tunnel{"fastpath", 806};
CounterSite c_initiator_payload{"fastpath", 820};
CounterSite c_responder_payload{"fastpath", 1011};
CounterSite c_bad_synack{"fastpath", 1043};
CounterSite c_responder_interface{"fastpath", 1058};
CounterSite c_rst_outside{"fastpath", 933};
CounterSite c_interim{"fastpath", 1209};
CounterSite c_rule_refused{"fastpath", 2895};
CounterSite c_no_spacing{"fastpath", 1791};
CounterSite c_unestablished{"fastpath", 2468};
CounterSite c_icmp{"fastpath", 4596};
CounterSite c_failover_taken{"fastpath", 1265};

// Bytes of an address as stored (network order): 0 is the most significant octet.
std::uint32_t octet(std::uint32_t address, int index) {
    return (address >> (8 * (3 - index))) & 0xFF;
}

std::uint32_t connection_bucket(const Key& k) {
    const std::uint32_t low =
        octet(k.a, 0) ^ octet(k.a, 2) ^ octet(k.b, 0) ^ octet(k.b, 2) ^ (k.c >> 8) ^ (k.d >> 8);
    const std::uint32_t high =
        octet(k.a, 1) ^ octet(k.a, 3) ^ octet(k.b, 1) ^ octet(k.b, 3) ^ (k.c & 0xFF) ^ (k.d & 0xFF);
    return (low % 8) * 256 + high;
}

std::uint32_t rule_bucket(std::uint32_t a, std::uint32_t b, std::uint16_t c) {
    return octet(a, 1) ^ octet(a, 3) ^ octet(b, 1) ^ octet(b, 3) ^ (c & 0xFF);
}

std::uint16_t chosen_port() {
    std::uint16_t port = g_fp.next_port;
    g_fp.next_port = static_cast<std::uint16_t>(g_fp.next_port + kChosenPortStep);
    if (g_fp.next_port > kChosenPortHigh || g_fp.next_port < kChosenPortFirst)
        g_fp.next_port = static_cast<std::uint16_t>(g_fp.next_port + kChosenPortSkip);
    return port;
}

std::uint32_t idle_of(std::uint32_t given) {
    const std::uint32_t limit = g_global.tcp_idle_timeout;
    return given == 0 || given > limit ? limit : given;
}

// Caller holds the lock.
Connection* find(const Key& key, bool* from_responder) {
    for (ConnLink* link = g_fp.connections[connection_bucket(key)]; link != nullptr; link = link->next) {
        Connection* c = link->owner;
        if (c->initiator == key) {
            *from_responder = false;
            return c;
        }
        if (c->responder == key) {
            *from_responder = true;
            return c;
        }
    }
    return nullptr;
}

void link_connection(Connection& c) {
    c.initiator_bucket = connection_bucket(c.initiator);
    c.responder_bucket = connection_bucket(c.responder);
    c.initiator_link = {g_fp.connections[c.initiator_bucket], &c};
    g_fp.connections[c.initiator_bucket] = &c.initiator_link;
    c.two_keys = !(c.initiator == c.responder);
    if (c.two_keys) {
        c.responder_link = {g_fp.connections[c.responder_bucket], &c};
        g_fp.connections[c.responder_bucket] = &c.responder_link;
    }
    ++g_fp.connection_count;
    g_global.fastpath_record_count = g_fp.connection_count;
}

void unlink_one(ConnLink& link, std::uint32_t bucket) {
    for (ConnLink** at = &g_fp.connections[bucket]; *at != nullptr; at = &(*at)->next)
        if (*at == &link) {
            *at = link.next;
            return;
        }
}

void unlink_connection(Connection& c) {
    unlink_one(c.initiator_link, c.initiator_bucket);
    if (c.two_keys)
        unlink_one(c.responder_link, c.responder_bucket);
    --g_fp.connection_count;
    g_global.fastpath_record_count = g_fp.connection_count;
}

// The type-38 record of a connection (reason 1 for the interim record).
void log_connection(const Connection& c, std::uint32_t reason) {
    TcpConnectionLog record;
    record.created = static_cast<std::uint32_t>(c.created_ms);
    record.duration_ms = static_cast<std::uint32_t>(SysTimeMs() - c.created_ms);
    record.initiator_tag = c.initiator_tag;
    record.responder_tag = c.responder_tag;
    record.initiator = {c.initiator_interface_address, c.initiator.a, c.initiator.b, c.initiator.c,
                        c.initiator.d};
    record.responder = {c.responder_interface_address, c.responder.b, c.responder.a, c.responder.d,
                        c.responder.c};
    record.reason = reason;
    record.log_block = c.log_block;
    record.flags = c.flags;
    record.id = c.id;
    record.bucket = c.initiator_bucket;
    record.initiator_isn = c.initiator_isn;
    record.responder_isn = c.responder_isn;
    record.initiator_end = c.initiator_end;
    record.responder_end = c.responder_end;
    record.state = c.state;
    const std::size_t captured =
        c.capture != nullptr ? std::size_t{c.capture->initiator_got} + c.capture->responder_got : 0;
    if (captured == 0) {
        VpnLogTcpConnection(record);
        return;
    }
    std::array<std::uint8_t, kCaptureHead + kCaptureMax> tail{};
    wire::ByteWriter out(tail);
    out.le_u16(0);
    out.le_u16(c.capture->initiator_size);
    out.le_u16(c.capture->initiator_got);
    out.le_u16(c.capture->responder_got);
    out.bytes(std::span(c.capture->bytes).first(c.capture->initiator_got));
    out.bytes(std::span(c.capture->bytes).subspan(c.capture->initiator_size, c.capture->responder_got));
    VpnLogTcpConnection(record, std::span(tail).first(out.size()));
}

// Replication runs only with clustering on and a cluster set up.
bool replicating() {
    return g_callout.clustering != 0 && ClusterActive();
}

FastPathReplica replica_of(const Connection& c, FastPathReplicaKind kind) {
    FastPathReplica r{};
    r.kind = static_cast<std::uint32_t>(kind);
    TunnelTagToBytes(c.initiator_tag, r.initiator_tag);
    TunnelTagToBytes(c.responder_tag, r.responder_tag);
    r.initiator_interface = c.initiator_interface_address;
    r.responder_interface = c.responder_interface_address;
    r.initiator_address = c.initiator.a;
    r.proxy_address = c.initiator.b;
    r.initiator_port = c.initiator.c;
    r.proxy_port = c.initiator.d;
    r.responder_address = c.responder.a;
    r.responder_source = c.responder.b;
    r.responder_port = c.responder.c;
    r.responder_source_port = c.responder.d;
    r.offset_i2r = c.offset_i2r;
    r.offset_r2i = c.offset_r2i;
    r.initiator_isn = c.initiator_isn;
    r.responder_isn = c.responder_isn;
    r.idle_seconds = c.idle_seconds;
    r.flags = c.flags;
    r.type_of_service = c.type_of_service;
    r.state = c.state;
    return r;
}

void announce(const FastPathReplica& replica) {
    ClusterNotifyRecord(cluster_message::FastPath, replica);
}

// Resets both halves of a connection that did not close by itself.
void reset_halves(const Connection& c) {
    if ((c.state & kReset) != 0 || (c.initiator_fin_acked && c.responder_fin_acked))
        return;
    if (c.initiator_interface != nullptr)
        VpnSendTcpSegment(c.initiator_interface, SegmentDirection::Outward, c.initiator.b, c.initiator.a,
                          c.initiator.d, c.initiator.c, c.initiator_ack, c.initiator_end, kRst | kAck);
    if (c.responder_interface != nullptr)
        VpnSendTcpSegment(c.responder_interface, SegmentDirection::Outward, c.responder.a, c.responder.b,
                          c.responder.c, c.responder.d, c.responder_ack, c.responder_end, kRst | kAck);
}

// A connection that ends gives its responder half's source endpoint back to the
// address-spacing table.
void release_spacing(Connection& c) {
    if (!c.spacing)
        return;
    c.spacing = false;
    VpnAddrSpacingRemove(c.responder.b, c.responder.d, c.responder.a, c.responder.c);
}

// After the lock: log, reset and free the connections taken out.
void finish(Connection* list, bool reset) {
    while (list != nullptr) {
        Connection* next = list->gone;
        if (reset)
            reset_halves(*list);
        if ((list->flags & fastpath_flag::LogEnd) != 0)
            log_connection(*list, static_cast<std::uint32_t>(list->end_reason));
        if ((list->flags & fastpath_flag::Replicated) != 0 && replicating())
            announce(replica_of(*list, FastPathReplicaKind::Remove));
        release_spacing(*list);
        VpnMemFreeSmall(list->capture);
        list->~Connection();
        VpnMemFreeSmall(list);
        list = next;
    }
}

void timer_expired(SysTimer&) {
    VpnRequestRaise(g_fp.collection_due);
    SysTimerStart(g_fp.timer, std::max<std::uint32_t>(1, g_global.fastpath_cleanup_time) * 1000u);
}

struct Segment {
    IpInfo ip;
    std::uint16_t source_port, destination_port;
    std::uint32_t sequence, acknowledgement;
    std::uint8_t flags;
    std::uint16_t window;
    std::uint32_t header_length;
    std::uint32_t payload;
};

std::optional<Segment> segment_of(const VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->protocol != kIpProtocolTcp || ip->fragment())
        return std::nullopt;
    wire::ByteReader in(packet.bytes().subspan(std::min<std::size_t>(ip->header_length, packet.length)));
    const auto tcp = in.read<TcpHeader>();
    if (!tcp)
        return std::nullopt;
    const std::uint32_t header = (tcp->data_offset >> 4) * 4u;
    const std::uint32_t total = std::min<std::uint32_t>(ip->total_length, packet.length);
    if (header < kTcpHeaderMin || ip->header_length + header > total)
        return std::nullopt;
    return Segment{*ip,
                   tcp->source_port,
                   tcp->destination_port,
                   tcp->sequence,
                   tcp->acknowledgement,
                   tcp->flags,
                   tcp->window,
                   header,
                   total - ip->header_length - header};
}

// The rule of a SYN and the connection it makes (caller holds the lock exclusively). Answers
// the flags of the rule that matched, 0 when none did.
std::uint16_t match_rule(VpnPacket& packet, const Segment& s, Connection*& replaced,
                         std::optional<FastPathReplica>& announced) {
    const std::uint32_t local = packet.interface != nullptr ? packet.interface->primary_address() : 0;
    Rule** at = &g_fp.rules[rule_bucket(s.ip.source, s.ip.destination, s.destination_port)];
    Rule* rule = nullptr;
    for (; *at != nullptr; at = &(*at)->next) {
        Rule* r = *at;
        if (r->proxy_port == s.destination_port && r->initiator_address == s.ip.source &&
            r->proxy_address == s.ip.destination && r->local_address == local &&
            (r->initiator_port == 0 || r->initiator_port == s.source_port) &&
            !(r->initiator_tag.required() && !packet.inbound_tag.required())) {
            rule = r;
            break;
        }
    }
    const Key initiator{s.ip.source, s.ip.destination, s.source_port, s.destination_port};
    bool from_responder = false;
    Connection* existing = find(initiator, &from_responder);
    if (rule == nullptr)
        return existing != nullptr && existing->state == kSynSeen ? existing->flags : 0;
    if (rule->responder_tag.required())
        packet.outbound_tag = rule->responder_tag;
    const std::uint16_t flags = rule->flags;
    Rule copy = *rule;
    if ((flags & fastpath_flag::OneShot) != 0) {
        *at = rule->next;
        --g_fp.rule_count;
        g_global.fastpath_rule_count = g_fp.rule_count;
        VpnMemFreeSmall(rule);
    } else {
        rule->used = true;
    }
    if ((flags & fastpath_flag::Create) == 0)
        return flags;
    if (existing != nullptr && existing->state == kSynSeen)
        return flags;
    if (existing != nullptr) {
        unlink_connection(*existing);
        // Its responder half's source is free for the connection that replaces it.
        release_spacing(*existing);
        existing->end_reason = EndReason::Idle;
        existing->gone = replaced;
        replaced = existing;
    }
    void* memory = VpnMemAllocSmall(sizeof(Connection), PoolType::Fastpath);
    if (memory == nullptr)
        return flags & ~fastpath_flag::Create;
    auto* c = new (memory) Connection{};
    if ((flags & fastpath_flag::Capture) != 0) {
        if (void* area = VpnMemAllocSmall(sizeof(Capture), PoolType::Fastpath)) {
            c->capture = new (area) Capture{};
            c->capture->initiator_size = static_cast<std::uint16_t>(copy.capture_initiator);
            c->capture->responder_size = static_cast<std::uint16_t>(copy.capture_responder);
        }
    }
    c->created = VpnClockNow();
    c->created_ms = SysTimeMs();
    c->changed = c->created;
    c->initiator_interface = packet.interface;
    c->initiator_interface_address = local;
    c->initiator = initiator;
    c->log_block = copy.log_block;
    c->flags = flags;
    c->type_of_service = copy.type_of_service;
    c->initiator_tag = packet.inbound_tag;
    c->responder_tag = copy.responder_tag;
    c->state = kSynSeen;
    c->responder_interface = IfByAddress(copy.responder_interface);
    c->responder_interface_address =
        c->responder_interface != nullptr ? c->responder_interface->primary_address() : 0;
    const std::uint16_t first_port = copy.choose_port                  ? chosen_port()
                                     : copy.responder_source_port != 0 ? copy.responder_source_port
                                                                       : s.source_port;
    // The responder-side source as a redirection's wire endpoint is chosen, stepped until the
    // responder's four-tuple is free; with tight spacing also until the source endpoint is free
    // toward the responder's port, and then it is held in the address-spacing table.
    const TcpEndpoint responder{copy.responder_address, copy.responder_port};
    TcpEndpoint wire{copy.responder_source, first_port};
    const bool tight = g_global.tight_address_spacing != 0;
    const auto choice =
        VpnTranspChooseWire(c->responder_interface, responder, wire, [&](const TcpEndpoint& w) {
            bool ignored = false;
            if (find(Key{responder.address, w.address, responder.port, w.port}, &ignored) != nullptr ||
                find(Key{w.address, responder.address, w.port, responder.port}, &ignored) != nullptr)
                return true;
            return tight && VpnAddrSpacingAdd(w.address, w.port, responder.address, responder.port) != 0;
        });
    if (!choice.found) {
        c_no_spacing.hit();
        VpnMemFreeSmall(c->capture);
        c->~Connection();
        VpnMemFreeSmall(c);
        return flags & ~fastpath_flag::Create;
    }
    g_fp.current_spacing_retry = choice.retries;
    g_fp.highest_spacing_retry = std::max(g_fp.highest_spacing_retry, choice.retries);
    // The responder half as packets from the responder carry it.
    c->responder = {copy.responder_address, wire.address, copy.responder_port, wire.port};
    c->spacing = tight;
    const std::uint32_t toward_responder =
        VpnFlowRandom(wire.address, copy.responder_address, wire.port, copy.responder_port);
    c->initiator_isn = s.sequence;
    c->offset_i2r = toward_responder - s.sequence;
    c->responder_isn = VpnFlowRandom(s.ip.source, s.ip.destination, s.source_port, s.destination_port);
    c->idle_seconds = idle_of(copy.idle_timeout);
    c->idle_countdown = c->idle_seconds;
    c->id = g_fp.next_id++;
    link_connection(*c);
    if ((flags & fastpath_flag::Replicated) != 0 && replicating())
        announced = replica_of(*c, FastPathReplicaKind::Apply);
    return flags;
}

// Rewrites the segment into the other half and sends it; takes the packet.
Verdict send_rewritten(VpnPacket* packet, const Segment& s, const Connection& c, bool from_responder) {
    const auto& ip = s.ip;
    if (from_responder) {
        rewrite_ip_address(*packet, ip, ipoff::kSource, c.initiator.b);
        rewrite_ip_address(*packet, ip, ipoff::kDestination, c.initiator.a);
        rewrite_transport16(*packet, ip, l4off::kSourcePort, c.initiator.d);
        rewrite_transport16(*packet, ip, l4off::kDestinationPort, c.initiator.c);
        rewrite_transport32(*packet, ip, l4off::kTcpSequence, s.sequence + c.offset_r2i);
        if ((s.flags & kAck) != 0)
            rewrite_transport32(*packet, ip, l4off::kTcpAck, s.acknowledgement - c.offset_i2r);
    } else {
        rewrite_ip_address(*packet, ip, ipoff::kSource, c.responder.b);
        rewrite_ip_address(*packet, ip, ipoff::kDestination, c.responder.a);
        rewrite_transport16(*packet, ip, l4off::kSourcePort, c.responder.d);
        rewrite_transport16(*packet, ip, l4off::kDestinationPort, c.responder.c);
        rewrite_transport32(*packet, ip, l4off::kTcpSequence, s.sequence + c.offset_i2r);
        if ((s.flags & kAck) != 0)
            rewrite_transport32(*packet, ip, l4off::kTcpAck, s.acknowledgement - c.offset_r2i);
    }
    if (c.type_of_service != 0) {
        const std::uint8_t value = c.type_of_service & 0xFF, mask = c.type_of_service >> 8;
        FieldView view = packet_view(*packet);
        const std::uint8_t old = packet->data[1];
        view.rewrite16(0,
                       static_cast<std::uint16_t>((packet->data[0] << 8) | ((old & ~mask) | (value & mask))),
                       {ipoff::kChecksum});
    }
    if (g_global.force_forward_icmp != 1)
        packet->fragment_despite_df = true;
    packet->destination_interface = nullptr;
    return VpnSendThroughTunnel(packet);
}

bool in_window(std::uint32_t sequence, std::uint32_t ack, std::uint32_t window) {
    return sequence - ack <= window;
}

void capture_payload(Connection& c, const VpnPacket& packet, const Segment& s, bool from_responder) {
    if (c.capture == nullptr || s.payload == 0)
        return;
    Capture& cap = *c.capture;
    const std::uint32_t isn = from_responder ? c.responder_isn - c.offset_r2i : c.initiator_isn;
    std::uint16_t& got = from_responder ? cap.responder_got : cap.initiator_got;
    const std::uint16_t size = from_responder ? cap.responder_size : cap.initiator_size;
    const std::uint32_t offset = s.sequence - (isn + 1);
    if (offset != got || got >= size)
        return;
    const std::uint32_t take = std::min<std::uint32_t>(size - got, s.payload);
    const std::size_t into = (from_responder ? cap.initiator_size : 0) + got;
    if (SysPacketCopyOut(packet, std::span(cap.bytes).subspan(into, take),
                         s.ip.header_length + s.header_length))
        got = static_cast<std::uint16_t>(got + take);
}

// The forwarding of non-TCP packets that the configured filter set accepts.
Verdict forward_filtered(VpnPacket* packet) {
    if (g_fp.forward_set == 0 || packet->destination_interface != nullptr)
        return Verdict::Pass;
    c_forward_counted.hit();
    if (FilterMatchPacket(*packet, g_fp.forward_set) == 0)
        return Verdict::Pass;
    if (g_global.force_forward_icmp != 1)
        packet->fragment_despite_df = true;
    if (packet->outbound_tag.required()) {
        auto encapsulate = VpnPipelineHandler(HandlerSlot::TunnelEncapsulation);
        if (encapsulate != nullptr && encapsulate(packet) == Verdict::Taken)
            return Verdict::Taken;
        return stage_drop_silently(packet, c_forward_refused);
    }
    if (auto forward = VpnServices().forward_input)
        return forward(packet);
    return Verdict::Pass;
}

std::size_t dump(bool verbose, std::span<char> out) {
    return VpnFastPathDump(verbose, out);
}

void purge_all() {
    VpnFastPathPurgeConnections(nullptr);
}

}  // namespace

void VpnLogTcpConnection(const TcpConnectionLog& r, std::span<const std::uint8_t> captured) {
    constexpr std::size_t kPayload = 194;
    constexpr std::uint8_t kStartFlag = 4, kEndFlag = 32;
    std::array<std::uint8_t, kLogFixedPart + kPayload + kCaptureHead + kCaptureMax> bytes{};
    const std::size_t payload = kPayload + std::min(captured.size(), kCaptureHead + kCaptureMax);
    LogRecordHeader header{};
    header.type = kLogConnectionType;
    header.payload_length = static_cast<std::uint32_t>(payload);
    header.length = static_cast<std::uint32_t>(payload);
    wire::store(bytes, 0, header);
    wire::ByteWriter out(wire::MutableBytes(bytes).subspan(kLogFixedPart));
    const auto put_tag = [&out](const TunnelTag& tag) {
        if (auto room = out.claim(sizeof(TunnelTag)))
            TunnelTagToBytes(tag, *room);
    };
    out.le_u32(r.created);
    out.le_u32(r.duration_ms);
    put_tag(r.initiator_tag);
    put_tag(r.responder_tag);
    for (const TcpConnectionSide& side : {r.initiator, r.responder}) {
        out.be_u32(side.interface);
        out.be_u32(side.source);
        out.be_u32(side.destination);
        out.be_u16(side.source_port);
        out.be_u16(side.destination_port);
    }
    out.le_u32(kIpProtocolTcp);
    out.le_u32(r.reason);
    out.bytes(r.log_block);       // 148..215
    out.le_u32(r.flags);          // 216
    out.le_u32(r.id);             // 220: what the log service names the connection by
    out.le_u32(r.bucket);         // 224
    out.le_u32(r.initiator_isn);  // 228
    out.le_u32(r.responder_isn);
    out.le_u32(r.initiator_end);
    out.le_u32(r.responder_end);
    out.u8(r.reason == static_cast<std::uint32_t>(EndReason::Created) ? kStartFlag : kEndFlag);  // 244
    out.u8(r.state);
    if (!captured.empty()) {
        out.zeros(kPayload - out.size());
        out.bytes(captured.first(payload - kPayload));
    }
    VpnLogQueue(std::span(bytes).first(kLogFixedPart + payload));
}

std::uint32_t VpnFastPathAddRule(const FastPathAddRecord& r) {
    if ((g_callout.syn_flood_alg == 1 && SynFloodHalfOpenActive()) ||
        std::uint32_t{r.initiator_capture} + r.responder_capture > kCaptureMax ||
        IfByAddress(r.responder_address) != nullptr) {
        c_rule_refused.hit();
        return 1;
    }
    const std::uint32_t bucket = rule_bucket(r.initiator_address, r.proxy_address, r.proxy_port);
    if (r.flags == 0) {
        Rule* removed = nullptr;
        {
            WriteGuard guard(g_fp.lock);
            for (Rule** at = &g_fp.rules[bucket]; *at != nullptr; at = &(*at)->next) {
                Rule* rule = *at;
                if (rule->initiator_address == r.initiator_address &&
                    rule->proxy_address == r.proxy_address && rule->initiator_port == r.initiator_port &&
                    rule->proxy_port == r.proxy_port) {
                    *at = rule->next;
                    removed = rule;
                    --g_fp.rule_count;
                    g_global.fastpath_rule_count = g_fp.rule_count;
                    break;
                }
            }
        }
        VpnMemFreeSmall(removed);
        return 0;
    }
    void* memory = VpnMemAllocSmall(sizeof(Rule), PoolType::Fastpath);
    if (memory == nullptr)
        return 1;
    auto* fresh = new (memory) Rule{};
    const auto fill = [&r](Rule& rule) {
        rule.initiator_tag = TunnelTagFromBytes(r.initiator_tag);
        rule.responder_tag = TunnelTagFromBytes(r.responder_tag);
        rule.responder_interface = r.responder_interface;
        rule.responder_source = r.responder_source;
        rule.responder_address = r.responder_address;
        rule.responder_source_port = r.responder_source_port;
        rule.responder_port = r.responder_port;
        rule.type_of_service = r.type_of_service;
        rule.flags = r.flags;
        rule.capture_initiator = r.initiator_capture;
        rule.capture_responder = r.responder_capture;
        rule.lifetime = kRuleLifetime;
        rule.used = true;
        rule.choose_port = r.responder_source_port == 0 &&
                           (r.responder_source == 0 || IfByAddress(r.responder_source) != nullptr);
        rule.log_block = r.log_block;
        rule.idle_timeout = idle_of(r.idle_timeout);
    };
    WriteGuard guard(g_fp.lock);
    for (Rule* rule = g_fp.rules[bucket]; rule != nullptr; rule = rule->next) {
        if (rule->initiator_address == r.initiator_address && rule->proxy_address == r.proxy_address &&
            rule->local_address == r.local_address && rule->initiator_port == r.initiator_port &&
            rule->proxy_port == r.proxy_port) {
            fill(*rule);
            fresh->~Rule();
            VpnMemFreeSmall(fresh);
            return 0;
        }
    }
    fresh->local_address = r.local_address;
    fresh->initiator_address = r.initiator_address;
    fresh->proxy_address = r.proxy_address;
    fresh->initiator_port = r.initiator_port;
    fresh->proxy_port = r.proxy_port;
    fill(*fresh);
    fresh->next = g_fp.rules[bucket];
    g_fp.rules[bucket] = fresh;
    ++g_fp.rule_count;
    g_global.fastpath_rule_count = g_fp.rule_count;
    return 0;
}

void VpnFastPathSetOption(std::uint16_t filter_set) {
    WriteGuard guard(g_fp.lock);
    g_fp.forward_set = filter_set;
}

namespace {

// The connection a key names (caller holds the lock).
Connection* by_key(const FastPathKey& key) {
    if (key.bucket >= kFastPathConnectionBuckets)
        return nullptr;
    for (ConnLink* link = g_fp.connections[key.bucket]; link != nullptr; link = link->next)
        if (link->owner->id == key.connection)
            return link->owner;
    return nullptr;
}

}  // namespace

std::uint32_t VpnFastPathExists(const FastPathKey& key) {
    if (g_callout.fastpath == 0)
        return 1;
    ReadGuard guard(g_fp.lock);
    return by_key(key) != nullptr ? 0 : 1;
}

std::uint32_t VpnFastPathClose(const FastPathKey& key) {
    WriteGuard guard(g_fp.lock);
    Connection* c = by_key(key);
    if (c == nullptr)
        return 1;
    c->end_reason = EndReason::ClosedOnRequest;
    c->state |= kBothFins;
    c->closed_at = VpnClockNow();
    return 0;
}

std::uint32_t VpnFastPathDelete(const FastPathKey& key) {
    Connection* c = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        c = by_key(key);
        if (c == nullptr)
            return 1;
        unlink_connection(*c);
        c->end_reason = EndReason::Removed;
    }
    finish(c, true);
    return 0;
}

void VpnFastPathPurgeRules() {
    Rule* removed = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        for (auto& head : g_fp.rules) {
            for (Rule** at = &head; *at != nullptr;) {
                Rule* rule = *at;
                if ((rule->flags & fastpath_flag::OneShot) == 0) {
                    *at = rule->next;
                    rule->next = removed;
                    removed = rule;
                    --g_fp.rule_count;
                } else {
                    at = &rule->next;
                }
            }
        }
        g_global.fastpath_rule_count = g_fp.rule_count;
    }
    while (removed != nullptr) {
        Rule* next = removed->next;
        VpnMemFreeSmall(removed);
        removed = next;
    }
}

void VpnFastPathPurgeConnections(const Interface* interface) {
    Connection* taken = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        for (auto& head : g_fp.connections)
            for (ConnLink* link = head; link != nullptr; link = link->next) {
                Connection* c = link->owner;
                if (&c->initiator_link != link)
                    continue;
                if (interface == nullptr || c->initiator_interface == interface ||
                    c->responder_interface == interface) {
                    c->gone = taken;
                    taken = c;
                }
            }
        for (Connection* c = taken; c != nullptr; c = c->gone) {
            unlink_connection(*c);
            c->end_reason = EndReason::Removed;
        }
    }
    finish(taken, false);
}

bool VpnFastPathClaims(const VpnPacket& packet) {
    if (g_callout.fastpath == 0)
        return false;
    const auto s = segment_of(packet);
    if (!s)
        return false;
    ReadGuard guard(g_fp.lock);
    bool from_responder = false;
    return find({s->ip.source, s->ip.destination, s->source_port, s->destination_port}, &from_responder) !=
           nullptr;
}

void VpnFastPathCollect() {
    Rule* old_rules = nullptr;
    Connection* taken = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        for (auto& head : g_fp.rules)
            for (Rule** at = &head; *at != nullptr;) {
                Rule* rule = *at;
                const bool one_shot = (rule->flags & fastpath_flag::OneShot) != 0;
                const bool goes = one_shot ? --rule->lifetime == 0 : !rule->used;
                rule->used = false;
                if (goes) {
                    *at = rule->next;
                    rule->next = old_rules;
                    old_rules = rule;
                    --g_fp.rule_count;
                } else {
                    at = &rule->next;
                }
            }
        g_global.fastpath_rule_count = g_fp.rule_count;
        const std::uint32_t now = VpnClockNow();
        std::uint32_t unestablished = 0;
        for (auto& head : g_fp.connections)
            for (ConnLink* link = head; link != nullptr; link = link->next) {
                Connection* c = link->owner;
                if (&c->initiator_link != link)
                    continue;
                bool goes = false;
                // Limits in seconds, as the clock counts them.
                if (c->state < kEstablished && (c->flags & fastpath_flag::Failover) == 0 &&
                    now - c->created > g_fp.establishment_limit) {
                    goes = true;
                    ++unestablished;
                    c->end_reason = EndReason::Removed;
                    if (c->state < kSynAckSeen)
                        c->flags &= ~fastpath_flag::LogEnd;
                    c_unestablished.hit();
                } else if ((c->state & (kBothFins | kReset)) == 0 && c->state >= kEstablished) {
                    c->idle_countdown -= kIdleStep;
                    if (c->idle_countdown <= 0) {
                        goes = true;
                        c->end_reason = EndReason::Idle;
                    }
                } else if ((c->state & kBothFins) != 0 && c->closed_at != 0 &&
                           now - c->closed_at >= kClosingSeconds) {
                    goes = true;
                    if (c->end_reason == EndReason::Created)
                        c->end_reason = EndReason::Closed;
                }
                if (goes) {
                    c->gone = taken;
                    taken = c;
                }
            }
        for (Connection* c = taken; c != nullptr; c = c->gone)
            unlink_connection(*c);
        const std::uint32_t configured = g_global.conn_establishment_time;
        g_fp.establishment_limit = unestablished > kManyUnestablished ? configured / 2 : configured;
    }
    while (old_rules != nullptr) {
        Rule* next = old_rules->next;
        VpnMemFreeSmall(old_rules);
        old_rules = next;
    }
    finish(taken, true);
}

Verdict VpnFastPathIcmp(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    if (!ip || ip->protocol != kIpProtocolIcmp)
        return Verdict::Pass;
    const auto icmp = packet->bytes().subspan(std::min<std::size_t>(ip->header_length, packet->length));
    if (icmp.empty() || icmp[0] != kIcmpUnreachable)
        return Verdict::Pass;
    const auto quoted = ip_info(icmp.subspan(std::min<std::size_t>(l4off::kIcmpQuoted, icmp.size())));
    if (!quoted || quoted->protocol != kIpProtocolTcp)
        return Verdict::Pass;
    const std::size_t inner = ip->header_length + l4off::kIcmpQuoted;
    const auto ports = wire::load<wire::be32>(packet->bytes(), inner + quoted->header_length);
    if (!ports)
        return Verdict::Pass;
    // The quoted segment was sent by this host's rewritten half: reversed, it names the record.
    const Key key{quoted->destination, quoted->source, static_cast<std::uint16_t>(*ports & 0xFFFF),
                  static_cast<std::uint16_t>(*ports >> 16)};
    Key other;
    std::uint32_t local = 0;
    TunnelTag tag;
    {
        ReadGuard guard(g_fp.lock);
        bool from_responder = false;
        const Connection* c = find(key, &from_responder);
        if (c == nullptr)
            return Verdict::Pass;
        other = from_responder ? c->initiator : c->responder;
        local = from_responder ? c->initiator.b : c->responder.b;
        tag = from_responder ? c->initiator_tag : c->responder_tag;
        if (!from_responder)
            other = {c->responder.a, c->responder.b, c->responder.c, c->responder.d};
    }
    // The quoted packet becomes one of the other half: from its local end to its peer.
    FieldView view = packet_view(*packet);
    const std::size_t quoted_tcp = inner + quoted->header_length;
    const std::size_t icmp_checksum = ip->header_length + l4off::kIcmpChecksum;
    view.rewrite32(inner + ipoff::kSource, local, {inner + ipoff::kChecksum, icmp_checksum});
    view.rewrite32(inner + ipoff::kDestination, other.a, {inner + ipoff::kChecksum, icmp_checksum});
    view.rewrite16(quoted_tcp, other.d, {icmp_checksum});
    view.rewrite16(quoted_tcp + 2, other.c, {icmp_checksum});
    rewrite_ip_address(*packet, *ip, ipoff::kDestination, local);
    rewrite_ip_address(*packet, *ip, ipoff::kSource, other.b);
    if ((tag.flags & TunnelTag::kValid) != 0)
        packet->outbound_tag = tag;
    packet->destination_interface = nullptr;
    if (packet->outbound_tag.required()) {
        auto encapsulate = VpnPipelineHandler(HandlerSlot::TunnelEncapsulation);
        if (encapsulate != nullptr && encapsulate(packet) == Verdict::Taken)
            return Verdict::Taken;
        return stage_drop_silently(packet, c_icmp);
    }
    if (auto forward = VpnServices().forward_input)
        return forward(packet);
    return Verdict::Pass;
}

void VpnFastPathCollectIfDue() {
    if (VpnRequestTake(g_fp.collection_due))
        VpnFastPathCollect();
}

Verdict VpnFastPathReceive(VpnPacket* packet) {
    if (g_callout.fastpath == 0)
        return Verdict::Pass;
    VpnFastPathCollectIfDue();
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    if (ip->protocol == kIpProtocolUdp)
        return Verdict::Pass;
    if (ip->protocol != kIpProtocolTcp) {
        if (ip->protocol == kIpProtocolIcmp && g_global.force_forward_icmp == 1) {
            const auto verdict = VpnFastPathIcmp(packet);
            if (verdict == Verdict::Taken)
                return verdict;
        }
        return forward_filtered(packet);
    }
    if (g_fp.rule_count == 0 && g_fp.connection_count == 0)
        return Verdict::Pass;
    if (g_callout.syn_flood_alg == 1 && SynFloodHalfOpenActive()) {
        c_syn_flood.hit();
        return Verdict::Pass;
    }
    const auto s = segment_of(*packet);
    if (!s)
        return stage_drop_silently(packet, c_headers);
    Connection* replaced = nullptr;
    if ((s->flags & (kSyn | kAck)) == kSyn) {
        std::uint16_t flags = 0;
        std::optional<FastPathReplica> announced;
        {
            WriteGuard guard(g_fp.lock);
            flags = match_rule(*packet, *s, replaced, announced);
        }
        finish(replaced, true);
        if (announced)
            announce(*announced);
        if ((flags & fastpath_flag::Create) == 0)
            return Verdict::Pass;
    }
    Connection* ended = nullptr;
    Connection copy;
    bool from_responder = false;
    {
        auto guard = WriteGuard::Try(g_fp.lock);
        if (!guard.owns())
            return stage_drop_silently(packet, c_lock);
        Connection* c =
            find({s->ip.source, s->ip.destination, s->source_port, s->destination_port}, &from_responder);
        if (c == nullptr)
            return Verdict::Pass;
        c->idle_countdown =
            std::max<std::int64_t>(c->idle_seconds, 2 * std::int64_t{g_global.fastpath_cleanup_time.get()});
        const bool ack = (s->flags & kAck) != 0;
        if (!from_responder) {
            if (ack) {
                c->initiator_window = s->window;
                c->initiator_ack = s->acknowledgement;
                if (c->state < kEstablished && c->responder_isn == s->acknowledgement - 1)
                    c->state =
                        static_cast<std::uint8_t>((c->state & ~(kSynSeen | kSynAckSeen)) | kEstablished);
            }
            if (g_global.dont_check_same_interface == 0) {
                if (packet->interface != c->initiator_interface)
                    return stage_drop_silently(packet, c_wrong_interface);
                packet->required_interface = c->responder_interface;
            }
            if (packet->inbound_tag.required() != c->initiator_tag.required())
                return stage_drop_silently(packet, c_wrong_tunnel);
            packet->outbound_tag = c->responder_tag;
            if (s->payload != 0 && (c->flags & fastpath_flag::InitiatorPayload) == 0)
                return stage_drop_silently(packet, c_initiator_payload);
            capture_payload(*c, *packet, *s, false);
            const std::uint32_t end = s->sequence + s->payload + ((s->flags & kFin) != 0 ? 1 : 0);
            if (end - c->initiator_end < kDataEndWindow || c->initiator_end == 0)
                c->initiator_end = end;
        } else {
            if ((s->flags & (kSyn | kAck)) == (kSyn | kAck)) {
                if (s->acknowledgement - c->offset_i2r != c->initiator_isn + 1)
                    return stage_drop_silently(packet, c_bad_synack);
                c->state = static_cast<std::uint8_t>(c->state | kSynAckSeen);
                c->offset_r2i = c->responder_isn - s->sequence;
                c->responder_interface = packet->interface;
                c->responder_interface_address =
                    packet->interface != nullptr ? packet->interface->primary_address() : 0;
                if (packet->inbound_tag.required())
                    c->responder_tag = packet->inbound_tag;
            }
            if (ack) {
                c->responder_window = s->window;
                c->responder_ack = s->acknowledgement;
            }
            if (g_global.dont_check_same_interface == 0) {
                if (packet->interface != c->responder_interface)
                    return stage_drop_silently(packet, c_responder_interface);
                packet->required_interface = c->initiator_interface;
            }
            if ((c->initiator_tag.flags & TunnelTag::kValid) != 0)
                packet->outbound_tag = c->initiator_tag;
            if (s->payload != 0 && (c->flags & fastpath_flag::ResponderPayload) == 0)
                return stage_drop_silently(packet, c_responder_payload);
            capture_payload(*c, *packet, *s, true);
            const std::uint32_t end = s->sequence + s->payload + ((s->flags & kFin) != 0 ? 1 : 0);
            if (end - c->responder_end < kDataEndWindow || c->responder_end == 0)
                c->responder_end = end;
        }
        if ((s->flags & kFin) != 0) {
            c->state = static_cast<std::uint8_t>(c->state | (from_responder ? kResponderFin : kInitiatorFin));
            c->changed = VpnClockNow();
        }
        if ((s->flags & kRst) != 0) {
            const std::uint32_t other_ack =
                from_responder ? c->initiator_ack - c->offset_i2r : c->responder_ack - c->offset_r2i;
            const std::uint32_t window = from_responder ? c->initiator_window : c->responder_window;
            if (other_ack != 0 &&
                !in_window(s->sequence, other_ack, std::max<std::uint32_t>(window, 1) << 14))
                return stage_drop_silently(packet, c_rst_outside);
            c->state = static_cast<std::uint8_t>(c->state | kReset);
        }
        // A FIN is acknowledged once the other side's acknowledgement covers it.
        if (ack && from_responder && (c->state & kInitiatorFin) != 0 &&
            s->acknowledgement - c->offset_i2r == c->initiator_end)
            c->initiator_fin_acked = true;
        if (ack && !from_responder && (c->state & kResponderFin) != 0 &&
            s->acknowledgement - c->offset_r2i == c->responder_end)
            c->responder_fin_acked = true;
        // Closing from the first FIN: a half-closed connection whose peer falls silent is
        // collected too.
        if ((c->state & kBothFins) != 0 && c->closed_at == 0)
            c->closed_at = VpnClockNow();
        if ((c->state & kBothFins) == kBothFins && c->initiator_fin_acked && c->responder_fin_acked)
            c->state = static_cast<std::uint8_t>(c->state | kReset);
        // A peer's copy that carries traffic here has become this node's connection.
        if ((c->flags & fastpath_flag::Failover) != 0) {
            c->flags =
                static_cast<std::uint16_t>((c->flags & ~fastpath_flag::Failover) | fastpath_flag::Replicated);
            c->state = static_cast<std::uint8_t>((c->state & ~(kSynSeen | kSynAckSeen)) | kEstablished);
            c_failover_taken.hit();
        }
        if ((c->flags & fastpath_flag::LogInterim) != 0 && VpnClockNow() - c->created > 1 &&
            (c->state & kReset) == 0) {
            c->flags &= ~fastpath_flag::LogInterim;
            c_interim.hit();
            log_connection(*c, static_cast<std::uint32_t>(EndReason::Created));
        }
        copy.initiator = c->initiator;
        copy.responder = c->responder;
        copy.offset_i2r = c->offset_i2r;
        copy.offset_r2i = c->offset_r2i;
        copy.type_of_service = c->type_of_service;
        if ((c->state & kReset) != 0) {
            unlink_connection(*c);
            if (c->end_reason == EndReason::Created)
                c->end_reason = EndReason::Closed;
            ended = c;
        }
    }
    const auto verdict = send_rewritten(packet, *s, copy, from_responder);
    if (ended != nullptr) {
        ended->state = static_cast<std::uint8_t>(ended->state | kReset);
        finish(ended, false);
    }
    return verdict;
}

namespace {

// A peer may fill the table up to this many connections with its failover records; beyond it
// its new records are refused, so that a peer cannot exhaust this node's memory.
inline constexpr std::uint32_t kFailoverTableLimit = 8192;
// What a peer's record may carry: the flags a rule gives its connections, and the states a
// connection passes through before it is reset.
inline constexpr std::uint16_t kReplicaFlags =
    fastpath_flag::Create | fastpath_flag::LogEnd | fastpath_flag::LogInterim | fastpath_flag::Capture |
    fastpath_flag::ResponderPayload | fastpath_flag::InitiatorPayload | fastpath_flag::OneShot;
inline constexpr std::uint8_t kOpeningStates = kSynSeen | kSynAckSeen | kEstablished;
CounterSite c_failover_table_full{"fastpath", 1151};
CounterSite c_failover_bad_state{"fastpath", 1153};

// A state that some connection can be in while a peer still carries it.
bool replica_state_valid(std::uint8_t state) {
    return (state & ~(kOpeningStates | kBothFins)) == 0 && (state & kOpeningStates) != 0;
}

std::optional<FastPathReplica> replica_message(std::span<const std::uint8_t> message,
                                               FastPathReplicaKind kind) {
    auto replica = wire::load<FastPathReplica>(message, 0);
    if (!replica || replica->kind != static_cast<std::uint32_t>(kind))
        return std::nullopt;
    return replica;
}

Key initiator_key(const FastPathReplica& r) {
    return {r.initiator_address, r.proxy_address, r.initiator_port, r.proxy_port};
}

void fill_failover(Connection& c, const FastPathReplica& r) {
    c.initiator_tag = TunnelTagFromBytes(r.initiator_tag);
    c.responder_tag = TunnelTagFromBytes(r.responder_tag);
    c.initiator_interface = IfByAddress(r.initiator_interface);
    c.initiator_interface_address = r.initiator_interface;
    c.responder_interface = IfByAddress(r.responder_interface);
    c.responder_interface_address = r.responder_interface;
    c.initiator = initiator_key(r);
    c.responder = {r.responder_address, r.responder_source, r.responder_port, r.responder_source_port};
    c.offset_i2r = r.offset_i2r;
    c.offset_r2i = r.offset_r2i;
    c.initiator_isn = r.initiator_isn;
    c.responder_isn = r.responder_isn;
    c.idle_seconds = idle_of(r.idle_seconds);
    c.idle_countdown = c.idle_seconds;
    c.flags = static_cast<std::uint16_t>((r.flags & kReplicaFlags) | fastpath_flag::Failover);
    c.type_of_service = r.type_of_service;
    c.state = r.state;
    c.changed = VpnClockNow();
}

// Failover records leave without resets or log records: the node that carried the connection
// logs it.
void finish_failover(Connection* list) {
    for (Connection* c = list; c != nullptr; c = c->gone)
        c->flags &= ~fastpath_flag::LogEnd;
    finish(list, false);
}

}  // namespace

std::uint32_t VpnFastPathReplicaApply(std::span<const std::uint8_t> message) {
    const auto r = replica_message(message, FastPathReplicaKind::Apply);
    if (!r)
        return 1;
    if (!replica_state_valid(r->state)) {
        c_failover_bad_state.hit();
        return 1;
    }
    const Key responder{r->responder_address, r->responder_source, r->responder_port,
                        r->responder_source_port};
    void* memory = VpnMemAllocSmall(sizeof(Connection), PoolType::Fastpath);
    WriteGuard guard(g_fp.lock);
    bool ignored = false;
    Connection* c = find(initiator_key(*r), &ignored);
    Connection* holder = find(responder, &ignored);
    // A connection this node carries, or a responder half in use by another, is left alone.
    if ((c != nullptr && (c->flags & fastpath_flag::Failover) == 0) || (holder != nullptr && holder != c) ||
        (c == nullptr && memory == nullptr)) {
        VpnMemFreeSmall(memory);
        return 1;
    }
    if (c == nullptr && g_fp.connection_count >= kFailoverTableLimit) {
        c_failover_table_full.hit();
        VpnMemFreeSmall(memory);
        return 1;
    }
    if (c != nullptr) {
        VpnMemFreeSmall(memory);
        unlink_connection(*c);
    } else {
        c = new (memory) Connection{};
        c->created = VpnClockNow();
        c->created_ms = SysTimeMs();
        c->id = g_fp.next_id++;
    }
    fill_failover(*c, *r);
    link_connection(*c);
    return 0;
}

std::uint32_t VpnFastPathReplicaRemove(std::span<const std::uint8_t> message) {
    const auto r = replica_message(message, FastPathReplicaKind::Remove);
    if (!r)
        return 1;
    Connection* c = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        bool ignored = false;
        c = find(initiator_key(*r), &ignored);
        if (c == nullptr || (c->flags & fastpath_flag::Failover) == 0)
            return 1;
        unlink_connection(*c);
        c->end_reason = EndReason::Removed;
    }
    finish_failover(c);
    return 0;
}

void VpnFastPathReplicaPurge() {
    Connection* taken = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        for (auto& head : g_fp.connections)
            for (ConnLink* link = head; link != nullptr; link = link->next) {
                Connection* c = link->owner;
                if (&c->initiator_link == link && (c->flags & fastpath_flag::Failover) != 0) {
                    c->gone = taken;
                    taken = c;
                }
            }
        for (Connection* c = taken; c != nullptr; c = c->gone) {
            unlink_connection(*c);
            c->end_reason = EndReason::Removed;
        }
    }
    finish_failover(taken);
}

std::uint32_t VpnFastPathReplicaRefresh(const FastPathKey& key) {
    std::optional<FastPathReplica> replica;
    {
        ReadGuard guard(g_fp.lock);
        const Connection* c = by_key(key);
        if (c == nullptr || (c->flags & fastpath_flag::Replicated) == 0)
            return 1;
        replica = replica_of(*c, FastPathReplicaKind::Apply);
    }
    announce(*replica);
    return 0;
}

void VpnFastPathReplicaSendAll() {
    // One connection at a time, in id order within each bucket, so that the hooks are called
    // without the lock.
    for (std::uint32_t bucket = 0; bucket < kFastPathConnectionBuckets; ++bucket) {
        for (std::uint32_t after = 0;;) {
            std::optional<FastPathReplica> replica;
            {
                ReadGuard guard(g_fp.lock);
                const Connection* next = nullptr;
                for (const ConnLink* link = g_fp.connections[bucket]; link != nullptr; link = link->next) {
                    const Connection* c = link->owner;
                    if (&c->initiator_link == link && (c->flags & fastpath_flag::Replicated) != 0 &&
                        c->id > after && (next == nullptr || c->id < next->id))
                        next = c;
                }
                if (next == nullptr)
                    break;
                after = next->id;
                replica = replica_of(*next, FastPathReplicaKind::Apply);
            }
            announce(*replica);
        }
    }
    ClusterFlush();
}

std::uint32_t VpnFastPathConnectionCount() {
    ReadGuard guard(g_fp.lock);
    return g_fp.connection_count;
}

std::size_t VpnFastPathDump(bool verbose, std::span<char> out) {
    TextOut text(out);
    WriteGuard guard(g_fp.lock);
    std::uint32_t connected = 0, closed = 0, half = 0, failover_on = 0, failover = 0, chain = 0, highest = 0;
    if (verbose) {
        text.add("\nRule Records:");
        for (const Rule* head : g_fp.rules)
            for (const Rule* r = head; r != nullptr; r = r->next)
                text.add("\nI: %08x:%04x-%08x:%04x, R:%08x:%04x-%08x:%04x, F:%02x", r->initiator_address,
                         r->initiator_port, r->proxy_address, r->proxy_port, r->responder_source,
                         r->responder_source_port, r->responder_address, r->responder_port, r->flags);
        text.add("\nConnection Records:");
    }
    for (const ConnLink* head : g_fp.connections) {
        chain = 0;
        for (const ConnLink* link = head; link != nullptr; link = link->next) {
            ++chain;
            const Connection& c = *link->owner;
            if (&c.initiator_link != link)
                continue;
            if (verbose)
                text.add("\nI: %08x:%04x-%08x:%04x(T=%d), R:%08x:%04x-%08x:%04x(T=%d), S:%02x, F:%04x",
                         c.initiator.a, c.initiator.c, c.initiator.b, c.initiator.d,
                         c.initiator_tag.required() ? 1 : 0, c.responder.b, c.responder.d, c.responder.a,
                         c.responder.c, c.responder_tag.required() ? 1 : 0, c.state, c.flags);
            connected += (c.state & kEstablished) != 0 ? 1 : 0;
            closed += (c.state & kBothFins) == kBothFins ? 1 : 0;
            half +=
                ((c.state & kBothFins) == kInitiatorFin || (c.state & kBothFins) == kResponderFin) ? 1 : 0;
            failover_on += (c.flags & fastpath_flag::Replicated) != 0 ? 1 : 0;
            failover += (c.flags & fastpath_flag::Failover) != 0 ? 1 : 0;
        }
        highest = std::max(highest, chain);
    }
    g_fp.highest_chain = std::max(g_fp.highest_chain, highest);
    text.add("\nTotal rule records    : %d", static_cast<int>(g_fp.rule_count));
    text.add("\nTotal conn records    : %d", static_cast<int>(g_fp.connection_count));
    text.add("\nConnected records     : %d", static_cast<int>(connected));
    text.add("\nClosed                : %d", static_cast<int>(closed));
    text.add("\nHalf closed           : %d", static_cast<int>(half));
    text.add("\nFailover enabled      : %d", static_cast<int>(failover_on));
    text.add("\nFailover records      : %d", static_cast<int>(failover));
    text.add("\nCurrent spacing retry : %d", static_cast<int>(g_fp.current_spacing_retry));
    text.add("\nHighest spacing retry : %d", static_cast<int>(g_fp.highest_spacing_retry));
    text.add("\nCurrent hash collision: %d", static_cast<int>(highest));
    text.add("\nHighest hash collision: %d", static_cast<int>(g_fp.highest_chain));
    text.add("\nAverage hash collision: %d", static_cast<int>(g_fp.connection_count * 2 / 2047 + 1));
    return text.used();
}

void VpnFastPathInit() {
    VpnRwLockInit(g_fp.lock);
    g_fp.connections.fill(nullptr);
    g_fp.rules.fill(nullptr);
    g_fp.connection_count = g_fp.rule_count = 0;
    g_fp.next_port = kChosenPortFirst;
    g_fp.next_id = 1;
    g_fp.forward_set = 0;
    g_global.fastpath_record_count = 0;
    g_global.fastpath_rule_count = 0;
    g_global.conn_establishment_time = kDefaultSeconds;
    g_fp.establishment_limit = kDefaultSeconds;
    g_global.fastpath_cleanup_time = kDefaultSeconds;
    g_fp.timer.routine = timer_expired;
    g_fp.timer.argument = 0;
    SysTimerStart(g_fp.timer, kDefaultSeconds * 1000u);
    g_fp.armed = true;
    VpnPipelineSetHandler(HandlerSlot::FastPath, VpnFastPathReceive);
    VpnDumpSetText(dump_command::FastPath, dump);
    SysSetPurgeStep(PurgeStep::FastPath, purge_all);
}

void VpnFastPathShutdown() {
    if (g_fp.armed)
        SysTimerCancel(g_fp.timer);
    g_fp.armed = false;
    VpnPipelineSetHandler(HandlerSlot::FastPath, nullptr);
    VpnDumpSetText(dump_command::FastPath, nullptr);
    SysSetPurgeStep(PurgeStep::FastPath, nullptr);
    VpnFastPathPurgeConnections(nullptr);
    Rule* all = nullptr;
    {
        WriteGuard guard(g_fp.lock);
        for (auto& head : g_fp.rules)
            while (head != nullptr) {
                Rule* next = head->next;
                head->next = all;
                all = head;
                head = next;
            }
        g_fp.rule_count = 0;
    }
    while (all != nullptr) {
        Rule* next = all->next;
        VpnMemFreeSmall(all);
        all = next;
    }
}

}  // namespace korvell::engine
