#include "driver/common/conndb.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrawpacket.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "messages/catalogue.h"

namespace korvell::engine {

namespace {

inline constexpr std::size_t kBuckets = 4096;
inline constexpr std::uint32_t kDefaultTimeout = 60;
inline constexpr std::uint32_t kMaxTimeout = 86400;
inline constexpr std::uint32_t kBackToBackSeconds = 2;
inline constexpr std::uint32_t kExpiryMs = 7000;
inline constexpr std::uint16_t kFirstPort = 50152;
inline constexpr std::uint16_t kLastPort = 65530;
inline constexpr std::uint16_t kPortStep = 2;
inline constexpr std::uint16_t kDnsClientPortMin = 1024;
inline constexpr std::uint32_t kDnsTimeout = 15;
inline constexpr std::uint8_t kProtocolEsp = 50;
inline constexpr std::uint8_t kProtocolAh = 51;
inline constexpr std::uint8_t kProtocol98 = 98;
inline constexpr std::uint32_t kReasonCreated = 1;
inline constexpr std::uint32_t kReasonRemoved = 4;
inline constexpr std::uint32_t kReasonExpired = 5;
inline constexpr std::size_t kLogPayload = 194;
inline constexpr std::size_t kLogText = 84;

struct Tuple {
    std::uint32_t source = 0, destination = 0;  // host order
    std::uint16_t source_port = 0, destination_port = 0;
    std::uint8_t protocol = 0;
    friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct Record;
struct Link {
    Link* next = nullptr;
    Record* owner = nullptr;
    bool responder = false;
};

struct Record {
    Link initiator_link, responder_link;
    Tuple initiator, responder;
    std::uint32_t initiator_interface = 0, responder_interface = 0;  // host order
    TunnelTag initiator_tag, responder_tag;
    std::uint32_t mode = 0;
    std::uint32_t start = 0, end = 0;
    std::atomic<std::uint32_t> last_use{0};
    std::uint32_t timeout = kDefaultTimeout;
    std::atomic<std::uint32_t> initiator_bytes{0}, responder_bytes{0};
    std::uint32_t rule = 0;
    std::array<char, 32> text{};
    std::uint32_t stream = 0;
    std::atomic<bool> valid{true};
    Record* gone = nullptr;  // the chain of records taken out, logged and freed after the lock

    const Tuple& side(bool of_responder) const { return of_responder ? responder : initiator; }
};

struct Counters {
    std::atomic<std::uint32_t> initiator_collisions{0}, initiator_overwrites{0};
    std::atomic<std::uint32_t> responder_collisions{0}, responder_overwrites{0};
    std::atomic<std::uint32_t> deadlocks{0}, back_to_back{0};
};

struct ConnDb {
    VpnRwLock lock;
    std::array<Link*, kBuckets> buckets{};
    std::atomic<std::uint32_t> expiry_due{0};
    SysTimer timer;
    bool armed = false;
    std::uint16_t next_port = kFirstPort;
    Counters counters;
};
ConnDb g_db;

CounterSite c_ttl{"conndb", 273};
CounterSite c_no_stream{"conndb", 300};

std::uint16_t fold(std::uint32_t address) {
    return static_cast<std::uint16_t>(address ^ (address >> 16));
}

std::size_t bucket_of(const Tuple& t) {
    const std::uint16_t h = static_cast<std::uint16_t>(t.protocol ^ fold(t.source) ^ fold(t.destination) ^
                                                       t.source_port ^ t.destination_port);
    return ((h & 15u) * 256u) | (h >> 8);
}

bool live(const Record& r) {
    if (!r.valid.load())
        return false;
    return r.timeout == 0 || VpnClockNow() - r.last_use.load() <= r.timeout;
}

// The record of a tuple on either side (caller holds the lock); marks an expired one invalid.
Record* find(const Tuple& t, bool* responder_side = nullptr) {
    for (Link* link = g_db.buckets[bucket_of(t)]; link != nullptr; link = link->next) {
        Record* r = link->owner;
        if (r->side(link->responder) != t)
            continue;
        if (!live(*r)) {
            if (r->valid.exchange(false))
                r->end = VpnClockNow();
            continue;
        }
        if (responder_side != nullptr)
            *responder_side = link->responder;
        return r;
    }
    return nullptr;
}

void link_in(Link& link, const Tuple& t) {
    auto& head = g_db.buckets[bucket_of(t)];
    link.next = head;
    head = &link;
}

void unlink_from(Link& link, const Tuple& t) {
    for (Link** at = &g_db.buckets[bucket_of(t)]; *at != nullptr; at = &(*at)->next) {
        if (*at == &link) {
            *at = link.next;
            link.next = nullptr;
            return;
        }
    }
}

bool two_keys(const Record& r) {
    return bucket_of(r.initiator) != bucket_of(r.responder) || r.initiator != r.responder;
}

void insert(Record& r) {
    r.initiator_link = {nullptr, &r, false};
    r.responder_link = {nullptr, &r, true};
    link_in(r.initiator_link, r.initiator);
    if (two_keys(r))
        link_in(r.responder_link, r.responder);
    g_global.connection_record_count.bump();
}

void remove(Record& r) {
    unlink_from(r.initiator_link, r.initiator);
    if (two_keys(r))
        unlink_from(r.responder_link, r.responder);
    g_global.connection_record_count.set(g_global.connection_record_count.get() - 1);
}

void put_tag(wire::ByteWriter& out, const TunnelTag& tag) {
    if (auto room = out.claim(sizeof(TunnelTag)))
        TunnelTagToBytes(tag, *room);
}

// The connection log record (type 38) of a record made with bit 1.
void log_record(const Record& r, std::uint32_t reason) {
    if ((r.mode & conndb_mode::Logged) == 0)
        return;
    std::array<std::uint8_t, kLogFixedPart + kLogPayload> bytes{};
    LogRecordHeader header{};
    header.type = kLogConnectionType;
    header.payload_length = kLogPayload;
    header.length = kLogPayload;
    wire::store(bytes, 0, header);
    wire::ByteWriter out(wire::MutableBytes(bytes).subspan(kLogFixedPart));
    const std::uint32_t now = VpnClockNow();
    out.le_u32(r.start);
    out.le_u32((r.end != 0 ? r.end : now) - r.start);
    put_tag(out, r.responder_tag);
    put_tag(out, r.initiator_tag);
    out.be_u32(r.initiator_interface);
    out.be_u32(r.initiator.source);
    out.be_u32(r.initiator.destination);
    out.be_u16(r.initiator.source_port);
    out.be_u16(r.initiator.destination_port);
    out.be_u32(r.responder_interface);
    out.be_u32(r.responder.destination);
    out.be_u32(r.responder.source);
    out.be_u16(r.responder.destination_port);
    out.be_u16(r.responder.source_port);
    out.le_u32(r.initiator.protocol);
    out.le_u32(reason);
    out.le_u32(r.rule);
    std::array<std::uint8_t, kLogText> text{};
    std::memcpy(text.data(), r.text.data(), std::min(r.text.size() - 1, text.size() - 1));
    out.bytes(text);
    out.le_u32(r.initiator_bytes.load());
    out.le_u32(r.responder_bytes.load());
    out.u8(reason == kReasonCreated ? 4 : 32);
    VpnLogQueue(bytes);
}

Tuple tuple_of(const ConnDbSide& side) {
    return {side.source, side.destination, side.source_port, side.destination_port, side.protocol};
}

bool has_ports(std::uint8_t protocol) {
    return protocol == kIpProtocolTcp || protocol == kIpProtocolUdp;
}

void free_record(Record* r) {
    r->~Record();
    VpnMemFreeSmall(r);
}

// The next candidate port of the allocator for a responder tuple. On a cluster node it is moved
// so that the connection hashes to this node; moved out of the range, it starts again at its
// bottom.
std::uint16_t next_candidate(const Tuple& responder) {
    const std::uint16_t port = g_db.next_port;
    g_db.next_port = static_cast<std::uint16_t>(port + kPortStep);
    if (g_db.next_port > kLastPort)
        g_db.next_port = kFirstPort;
    const std::uint32_t moved =
        port + std::uint32_t{ClusterPortAdjust(responder.source, responder.destination, responder.source_port,
                                               port, responder.protocol)};
    if (moved > kLastPort) {
        g_db.next_port = kFirstPort + 1;
        return kFirstPort;
    }
    return static_cast<std::uint16_t>(moved);
}

// Allocates the responder-side destination port of a UDP request (caller holds the lock).
bool allocate_port(Tuple& responder, std::uint32_t responder_interface) {
    if (responder.destination == 0) {
        Interface* interface = IfByAddress(responder_interface);
        if (interface == nullptr || interface->address_count < 2)
            return false;
        const std::uint16_t port = next_candidate(responder);
        for (std::uint32_t i = 1; i < interface->address_count; ++i) {
            Tuple candidate = responder;
            candidate.destination = interface->addresses[i].address;
            candidate.destination_port = port;
            if (find(candidate) == nullptr) {
                responder = candidate;
                return true;
            }
        }
        return false;
    }
    const std::uint16_t first = next_candidate(responder);
    std::uint16_t port = first;
    do {
        Tuple candidate = responder;
        candidate.destination_port = port;
        if (find(candidate) == nullptr) {
            responder = candidate;
            return true;
        }
        port = static_cast<std::uint16_t>(port >= kLastPort ? kFirstPort : port + 1);
    } while (port != first);
    g_db.counters.deadlocks.fetch_add(1);
    return false;
}

// Logs a collision with the tuple ("ddddd").
void report_collision(std::uint32_t message, const Tuple& t) {
    VpnLogEvent(message, {LogArg::D(__builtin_bswap32(t.source)), LogArg::D(t.source_port),
                          LogArg::D(__builtin_bswap32(t.destination)), LogArg::D(t.destination_port),
                          LogArg::D(t.protocol)});
}

// Caller holds the lock exclusively. `removed` collects records to log and free after it.
ConnDbResult create(ConnDbRequest& request, std::uint32_t stream, Record*& removed) {
    Tuple initiator = tuple_of(request.initiator);
    Tuple responder = tuple_of(request.responder);
    const std::uint32_t now = VpnClockNow();
    const TunnelTag initiator_tag = TunnelTagFromBytes(request.initiator_tunnel);
    const TunnelTag responder_tag = TunnelTagFromBytes(request.responder_tunnel);
    if (Record* existing = find(initiator)) {
        if ((existing->mode & conndb_mode::Logged) != 0 && now - existing->start < kBackToBackSeconds) {
            existing->initiator_bytes.fetch_add(request.initial_bytes);
            g_db.counters.back_to_back.fetch_add(1);
            return ConnDbResult::Done;
        }
        if ((existing->mode & conndb_mode::Divert) != 0 &&
            existing->responder_tag.identity[1] == responder_tag.identity[1]) {
            g_db.counters.initiator_overwrites.fetch_add(1);
            remove(*existing);
            existing->valid = false;
            existing->gone = removed;
            removed = existing;
        } else {
            g_db.counters.initiator_collisions.fetch_add(1);
            report_collision(msg::event::TunnelConnectionConflict, initiator);
            return ConnDbResult::Conflict;
        }
    }
    if (responder.destination_port != 0 || responder.protocol != kIpProtocolUdp) {
        if (Record* existing = find(responder)) {
            if ((existing->mode & conndb_mode::Divert) != 0 &&
                existing->initiator_tag.identity[1] == initiator_tag.identity[1]) {
                g_db.counters.responder_overwrites.fetch_add(1);
                report_collision(msg::event::TunnelConnectionOverwritten, responder);
                remove(*existing);
                existing->valid = false;
                existing->gone = removed;
                removed = existing;
            } else {
                g_db.counters.responder_collisions.fetch_add(1);
                return ConnDbResult::Conflict;
            }
        }
    }
    if (responder.protocol == kIpProtocolUdp && responder.destination_port == 0 &&
        !allocate_port(responder, request.responder_interface))
        return ConnDbResult::Refused;
    void* memory = VpnMemAllocSmall(sizeof(Record), PoolType::ConnectionDb);
    if (memory == nullptr)
        return ConnDbResult::NoMemory;
    auto* r = new (memory) Record{};
    r->initiator = initiator;
    r->responder = responder;
    r->initiator_interface = request.initiator_interface;
    r->responder_interface = request.responder_interface;
    r->initiator_tag = initiator_tag;
    r->responder_tag = responder_tag;
    r->mode = request.mode;
    r->start = now;
    r->last_use = now;
    const std::uint32_t timeout = request.idle_timeout;
    if (request.unusual != 0 || timeout > kMaxTimeout)
        VpnNoteUnusualPath(UnusualPath::ConnDbUnusualRequest);
    r->timeout = timeout == 0 ? kDefaultTimeout : std::min(timeout, kMaxTimeout);
    r->initiator_bytes = request.initial_bytes;
    r->rule = request.rule;
    std::memcpy(r->text.data(), request.text.data(), r->text.size() - 1);
    r->stream = stream;
    request.responder.destination = responder.destination;
    request.responder.destination_port = responder.destination_port;
    insert(*r);
    log_record(*r, kReasonCreated);
    return ConnDbResult::Done;
}

void release(Record* list, std::uint32_t reason) {
    while (list != nullptr) {
        Record* next = list->gone;
        log_record(*list, reason);
        free_record(list);
        list = next;
    }
}

// Takes every record that `leaves` selects out of the table (caller holds the lock
// exclusively): first collected, then unlinked, so that no walk crosses a changed list.
template <typename Predicate>
Record* take_all(Predicate leaves) {
    Record* taken = nullptr;
    for (auto& head : g_db.buckets)
        for (Link* link = head; link != nullptr; link = link->next)
            if (!link->responder && leaves(*link->owner)) {
                link->owner->gone = taken;
                taken = link->owner;
            }
    for (Record* r = taken; r != nullptr; r = r->gone)
        remove(*r);
    return taken;
}

// The "ports" of a packet: TCP and UDP ports, ICMP type-and-code and identifier, protocol
// 98's third and fourth words.
Tuple packet_tuple(const VpnPacket& packet, const IpInfo& ip) {
    Tuple t{ip.source, ip.destination, 0, 0, ip.protocol};
    const auto transport = packet.bytes().subspan(std::min<std::size_t>(ip.header_length, packet.length));
    const auto word = [&](std::size_t at) { return wire::load<wire::be16>(transport, at).value_or(0); };
    switch (ip.protocol) {
        case kIpProtocolTcp:
        case kIpProtocolUdp:
            t.source_port = word(0);
            t.destination_port = word(2);
            break;
        case kIpProtocolIcmp:
            t.source_port = word(0);
            t.destination_port = word(4);
            break;
        case kProtocol98:
            t.source_port = word(4);
            t.destination_port = word(6);
            break;
        default:
            break;
    }
    return t;
}

// A DNS query that came through a tunnel to a local address gets a record of its own, so that
// the reply leaves through the same tunnel (caller holds the lock exclusively). Answers the
// port allocated for the query, 0 when no record was made.
std::uint16_t dns_record(const VpnPacket& packet, const Tuple& t) {
    if (t.protocol != kIpProtocolUdp || t.destination_port != kDnsPort || t.source_port < kDnsClientPortMin ||
        !packet.inbound_tag.required() || IfByAddress(t.destination) == nullptr)
        return 0;
    ConnDbRequest request{};
    request.initiator = {t.source, t.destination, t.source_port, t.destination_port, {}, t.protocol, 0};
    request.responder = {t.destination, t.source, kDnsPort, 0, {}, kIpProtocolUdp, 0};
    const std::uint32_t interface = packet.interface != nullptr ? packet.interface->primary_address() : 0;
    request.initiator_interface = interface;
    request.responder_interface = interface;
    wire::ByteWriter tag(request.responder_tunnel);
    put_tag(tag, packet.inbound_tag);
    request.mode = conndb_mode::ReplyMapping;
    request.idle_timeout = kDnsTimeout;
    Record* removed = nullptr;
    const auto result = create(request, 0, removed);
    release(removed, kReasonRemoved);
    return result == ConnDbResult::Done ? static_cast<std::uint16_t>(request.responder.destination_port) : 0;
}

void timer_expired(SysTimer&) {
    VpnRequestRaise(g_db.expiry_due);
    SysTimerStart(g_db.timer, kExpiryMs);
}

std::size_t dump(bool verbose, std::span<char> out) {
    return ConnDbDump(verbose, out);
}

void stream_closed(std::uint32_t stream) {
    ConnDbRemoveStream(stream);
}

}  // namespace

ConnDbResult ConnDbHandleRequest(ConnDbRequest& request, std::uint32_t stream) {
    if (g_callout.connection_database == 0)
        return ConnDbResult::Refused;
    const Tuple initiator = tuple_of(request.initiator);
    if (initiator.protocol == kIpProtocolUdp && initiator.destination_port == kDnsPort &&
        IfByAddress(initiator.destination) != nullptr)
        return ConnDbResult::Conflict;
    if (initiator.source == 0 || initiator.destination == 0 ||
        (has_ports(initiator.protocol) && initiator.source_port == 0 && initiator.destination_port == 0))
        return ConnDbResult::Invalid;
    const std::uint32_t mode = request.mode;
    const bool query = (mode & conndb_mode::Query) != 0;
    const bool removal = (mode & conndb_mode::Remove) != 0;
    if ((query || removal) && (mode & conndb_mode::Logged) == 0)
        return ConnDbResult::Refused;
    Record* removed = nullptr;
    ConnDbResult result = ConnDbResult::Refused;
    if (query) {
        ReadGuard guard(g_db.lock);
        const Record* r = find(initiator);
        result =
            r != nullptr && (r->mode & conndb_mode::Logged) != 0 ? ConnDbResult::Done : ConnDbResult::Refused;
    } else {
        auto guard = WriteGuard::Try(g_db.lock);
        if (!guard.owns())
            return ConnDbResult::Refused;
        if (removal) {
            Record* r = find(initiator);
            if (r != nullptr && (r->mode & conndb_mode::Logged) != 0) {
                remove(*r);
                removed = r;
                result = ConnDbResult::Done;
            }
        } else {
            result = create(request, stream, removed);
        }
    }
    release(removed, kReasonRemoved);
    return result;
}

Verdict ConnDbReceive(VpnPacket* packet) {
    if (g_callout.connection_database == 0)
        return Verdict::Pass;
    if (VpnRequestTake(g_db.expiry_due))
        ConnDbExpire();
    const auto ip = ip_info(packet->bytes());
    if (!ip || ip->protocol == kIpProtocolTcp)
        return Verdict::Pass;
    const Tuple t = packet_tuple(*packet, *ip);
    Tuple other;
    std::uint32_t mode = 0, stream = 0;
    bool from_responder = false;
    bool found = false;
    Record* record = nullptr;
    {
        ReadGuard guard(g_db.lock);
        record = find(t, &from_responder);
        if (record != nullptr) {
            found = true;
            record->last_use = VpnClockNow();
            other = record->side(!from_responder);
            mode = record->mode;
            stream = record->stream;
            const TunnelTag& tag = from_responder ? record->responder_tag : record->initiator_tag;
            if ((mode & conndb_mode::ReplyMapping) == 0 && (tag.flags & TunnelTag::kValid) != 0)
                packet->outbound_tag = tag;
            (from_responder ? record->responder_bytes : record->initiator_bytes)
                .fetch_add(packet->length - ip->header_length);
        }
    }
    if (!found) {
        std::uint16_t allocated = 0;
        if (t.destination_port == kDnsPort) {
            WriteGuard guard(g_db.lock);
            if (find(t) == nullptr)
                allocated = dns_record(*packet, t);
        }
        // The query that made the record already leaves with its port, as its repeats do.
        if (allocated != 0 && allocated != t.source_port)
            rewrite_transport16(*packet, *ip, l4off::kSourcePort, allocated);
        return Verdict::Pass;
    }
    if ((mode & conndb_mode::ReplyMapping) != 0) {
        if (t.protocol == kIpProtocolUdp && t.source_port != other.destination_port)
            rewrite_transport16(*packet, *ip, l4off::kSourcePort, other.destination_port);
        return Verdict::Pass;
    }
    if ((mode & conndb_mode::Divert) != 0) {
        if (stream == 0)
            return stage_drop_silently(packet, c_no_stream);
        VpnRawPacketSendToStream(packet, stream);
        return Verdict::Taken;
    }
    if (!VpnPacketDecrementTtl(packet)) {
        c_ttl.hit();
        return Verdict::Taken;
    }
    const auto now_ip = ip_info(packet->bytes());
    rewrite_ip_address(*packet, *now_ip, ipoff::kSource, other.destination);
    rewrite_ip_address(*packet, *now_ip, ipoff::kDestination, other.source);
    if (t.protocol == kIpProtocolUdp) {
        rewrite_transport16(*packet, *now_ip, l4off::kDestinationPort, other.source_port);
        rewrite_transport16(*packet, *now_ip, l4off::kSourcePort, other.destination_port);
    }
    g_global.udp_fastpath_transfer_count.bump();
    packet->destination_interface = nullptr;
    if (auto forward = VpnServices().forward_input)
        return forward(packet);
    SysPacketFree(packet);
    return Verdict::Taken;
}

void ConnDbDnsReply(VpnPacket& packet) {
    if (g_callout.connection_database == 0)
        return;
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->protocol != kIpProtocolUdp)
        return;
    const Tuple t = packet_tuple(packet, *ip);
    ReadGuard guard(g_db.lock);
    bool from_responder = false;
    const Record* r = find(t, &from_responder);
    if (r == nullptr || !from_responder || (r->mode & conndb_mode::ReplyMapping) == 0)
        return;
    if ((r->responder_tag.flags & TunnelTag::kValid) != 0)
        packet.outbound_tag = r->responder_tag;
    rewrite_transport16(packet, *ip, l4off::kDestinationPort, r->initiator.source_port);
}

void ConnDbRemoveStream(std::uint32_t stream) {
    if (stream == 0)
        return;
    Record* removed = nullptr;
    {
        WriteGuard guard(g_db.lock);
        removed = take_all([stream](const Record& r) { return r.stream == stream; });
    }
    release(removed, kReasonRemoved);
}

void ConnDbExpire() {
    Record* removed = nullptr;
    {
        WriteGuard guard(g_db.lock);
        removed = take_all([](Record& r) {
            if (live(r))
                return false;
            if (r.end == 0)
                r.end = VpnClockNow();
            return true;
        });
    }
    release(removed, kReasonExpired);
}

std::uint32_t ConnDbCount() {
    return g_global.connection_record_count.get();
}

std::size_t ConnDbDump(bool verbose, std::span<char> out) {
    TextOut text(out);
    ReadGuard guard(g_db.lock);
    if (verbose) {
        for (std::size_t b = 0; b < kBuckets; ++b) {
            for (const Link* link = g_db.buckets[b]; link != nullptr; link = link->next) {
                if (link->responder)
                    continue;
                const Record& r = *link->owner;
                text.add("\n|Field |Initiator           |Responder");
                text.add("\n|Index |%-20u|%u", static_cast<unsigned>(bucket_of(r.initiator)),
                         static_cast<unsigned>(bucket_of(r.responder)));
                text.add("\n|IFace |%08x            |%08x", r.initiator_interface, r.responder_interface);
                text.add("\n|SrcA:P|%08x:%04x       |%08x:%04x", r.initiator.source, r.initiator.source_port,
                         r.responder.source, r.responder.source_port);
                text.add("\n|DstA:P|%08x:%04x       |%08x:%04x", r.initiator.destination,
                         r.initiator.destination_port, r.responder.destination, r.responder.destination_port);
                text.add("\n|Proto |%-20u|%u", r.initiator.protocol, r.responder.protocol);
                text.add("\n|Tunnel|%08x            |%08x", r.initiator_tag.tunnel_id,
                         r.responder_tag.tunnel_id);
                text.add("\nStart Timestamp: %u, End Timestamp: %u, Idle Timestamp: %u", r.start, r.end,
                         r.last_use.load());
                text.add("\nIdle Timeout: %u, Total Sent: %u, Total Received: %u", r.timeout,
                         r.initiator_bytes.load(), r.responder_bytes.load());
                text.add("\nRule/Mode/Use: %u/%x/%d, TProto / Stream: %s / %u", r.rule, r.mode,
                         live(r) ? 1 : 0, r.text.data(), r.stream);
            }
        }
    }
    const auto& c = g_db.counters;
    text.add("\nConnDB Record Count: %u", g_global.connection_record_count.get());
    text.add("\nConnDB Initiator Collisions: %u", c.initiator_collisions.load());
    text.add("\nConnDB Initiator Overwrites: %u", c.initiator_overwrites.load());
    text.add("\nConnDB Responder Collisions: %u", c.responder_collisions.load());
    text.add("\nConnDB Responder Overwrites: %u", c.responder_overwrites.load());
    text.add("\nConnDB Port Allocation Deadlocks: %u", c.deadlocks.load());
    text.add("\nConnDB Fast Back-to-back Packets: %u", c.back_to_back.load());
    return text.used();
}

void ConnDbInit() {
    VpnRwLockInit(g_db.lock);
    g_db.buckets.fill(nullptr);
    g_db.next_port = kFirstPort;
    g_db.expiry_due = 0;
    g_global.connection_record_count = 0;
    VpnPipelineSetHandler(HandlerSlot::ConnectionDatabase, ConnDbReceive);
    VpnDumpSetText(dump_command::ConnectionDb, dump);
    VpnIpHooks().stream_closed = stream_closed;
}

void ConnDbFirewallSetup() {
    g_db.timer.routine = timer_expired;
    g_db.timer.argument = 0;
    SysTimerStart(g_db.timer, kExpiryMs);
    g_db.armed = true;
    g_callout.connection_database = 1;
}

void ConnDbShutdown() {
    if (g_db.armed)
        SysTimerCancel(g_db.timer);
    g_db.armed = false;
    VpnPipelineSetHandler(HandlerSlot::ConnectionDatabase, nullptr);
    VpnDumpSetText(dump_command::ConnectionDb, nullptr);
    VpnIpHooks().stream_closed = nullptr;
    Record* removed = nullptr;
    {
        WriteGuard guard(g_db.lock);
        removed = take_all([](const Record&) { return true; });
    }
    while (removed != nullptr) {
        Record* next = removed->gone;
        free_record(removed);
        removed = next;
    }
}

}  // namespace korvell::engine
