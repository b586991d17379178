#include "driver/common/transp_table.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnproxy.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "messages/catalogue.h"

namespace korvell::engine {

TranspTable g_transp;

namespace {

constexpr const char* kFile = "transpdb";
CounterSite c_query_short{kFile, 272};
CounterSite c_query_type2_short{kFile, 294};
CounterSite c_query_embedded{kFile, 315};
CounterSite c_query_type1_short{kFile, 385};
CounterSite c_query_type{kFile, 407};
CounterSite c_gate_refused{kFile, 631};
CounterSite c_injected_refused{kFile, 686};
CounterSite c_proxy_record_interface{kFile, 773};
CounterSite c_proxy_record_adopted{kFile, 770};
CounterSite c_socket_key_relinked{kFile, 802};
CounterSite c_wire_key_relinked{kFile, 830};
CounterSite c_no_memory{kFile, 870};
CounterSite c_tunnel_conflict{kFile, 988};
CounterSite c_reused_closed{kFile, 1003};
CounterSite c_reused_other{kFile, 1005};
CounterSite c_collected_closed{kFile, 1567};
CounterSite c_collected_no_interface{kFile, 1578};
CounterSite c_collected_reset{kFile, 1591};
CounterSite c_interface_purged{kFile, 1789};
CounterSite c_pairs_load_memory{kFile, 1862};
CounterSite c_pair_memory{kFile, 1944};
CounterSite c_pair_duplicate{kFile, 1966};
CounterSite c_pair_owner{kFile, 1995};
CounterSite c_redirect_no_interface{kFile, 2135};
CounterSite c_redirect_registered{kFile, 2156};
CounterSite c_redirect_exhausted{kFile, 2263};
CounterSite c_redirect_failed{kFile, 2339};
CounterSite c_sync_no_memory{kFile, 1450};

constexpr std::uint32_t kDefaultCleanupSeconds = 60;
constexpr std::uint32_t kDefaultEstablishmentSeconds = 60;
constexpr std::uint32_t kDefaultGarbageMinutes = 65;
constexpr std::uint32_t kHalfClosedLinger = 60;
constexpr std::uint32_t kUnestablishedFlood = 100;
constexpr std::uint16_t kPortSearchWrap = 65503;
constexpr std::uint16_t kPortSearchRestart = 1025;
constexpr std::uint8_t kIpProtocolTcpNumber = 6;

std::uint16_t swap16(std::uint16_t value) {
    return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

struct PortPair {
    PortPair* next = nullptr;
    std::uint32_t owner = 0;
    std::uint16_t service = 0;
    std::uint16_t proxy = 0;
};

struct SpacingEntry {
    SpacingEntry* next = nullptr;
    std::uint32_t wire_address = 0;
    std::uint16_t wire_port = 0;
    std::uint16_t peer_port = 0;
};

// A replication record made under the table lock, waiting for the lock's release.
struct PendingSync {
    PendingSync* next = nullptr;
    std::uint32_t size = 0;
    std::array<std::uint8_t, sizeof(TranspSyncRecord)> bytes{};
};

struct Companions {
    std::mutex sync_lock;
    PendingSync* sync_head = nullptr;
    PendingSync** sync_tail = &sync_head;
    std::atomic<bool> sync_waiting{false};
    VpnRwLock pair_lock;
    PortPair* pairs = nullptr;
    VpnRwLock spacing_lock;
    std::array<SpacingEntry*, kTranspBuckets> spacing{};
    std::uint32_t spacing_count = 0;
    std::uint32_t spacing_highest_chain = 0;
    std::uint32_t spacing_collisions = 0;
    SysTimer timer;
};
Companions g_companions;

void init_bucket(TranspLink& head) {
    head.next = head.prev = &head;
}

void link_at_head(TranspLink& head, TranspLink& link, TranspRecord* owner) {
    link.owner = owner;
    link.next = head.next;
    link.prev = &head;
    head.next->prev = &link;
    head.next = &link;
}

void unlink_one(TranspLink& link) {
    if (!link.linked())
        return;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.next = link.prev = nullptr;
}

bool linked_twice(const TranspRecord& record) {
    return record.two_keys && record.socket_bucket != record.wire_bucket;
}

void link_record(TranspRecord& record) {
    record.wire_bucket =
        VpnTranspDbHash(record.peer.address, record.peer.port, record.wire.address, record.wire.port);
    link_at_head(g_transp.buckets[record.wire_bucket], record.wire_link, &record);
    g_global.transparency_record_count.add(1);
    record.two_keys = !(record.wire == record.socket);
    if (record.two_keys) {
        record.socket_bucket =
            VpnTranspDbHash(record.peer.address, record.peer.port, record.socket.address, record.socket.port);
        if (record.socket_bucket != record.wire_bucket)
            link_at_head(g_transp.buckets[record.socket_bucket], record.socket_link, &record);
    } else {
        record.socket_bucket = record.wire_bucket;
    }
}

template <wire::Layout T>
void queue_sync(const T& record) {
    static_assert(sizeof(T) <= sizeof(PendingSync::bytes));
    void* memory = VpnMemAllocSmall(sizeof(PendingSync), PoolType::TransparencyDb);
    if (memory == nullptr) {
        c_sync_no_memory.hit();
        return;
    }
    auto* node = new (memory) PendingSync;
    node->size = sizeof(T);
    wire::store(node->bytes, 0, record);
    std::lock_guard guard(g_companions.sync_lock);
    *g_companions.sync_tail = node;
    g_companions.sync_tail = &node->next;
    g_companions.sync_waiting.store(true, std::memory_order_release);
}

// Declared before a table guard: what the locked work queued for the cluster hooks is handed
// to them once the guard has released the lock.
struct SyncAfterLock {
    SyncAfterLock() = default;
    SyncAfterLock(const SyncAfterLock&) = delete;
    SyncAfterLock& operator=(const SyncAfterLock&) = delete;
    ~SyncAfterLock() { VpnTranspDbSyncDrain(); }
};

// Takes a record out of the table; caller holds the lock exclusively.
void unlink_record(TranspRecord& record) {
    if (record.wire_link.linked()) {
        unlink_one(record.wire_link);
        g_global.transparency_record_count.sub(1);
    }
    unlink_one(record.socket_link);
    if (TranspRecord* partner = record.partner) {
        partner->partner = nullptr;
        partner->in_use = false;
        partner->changed = VpnClockNow();
        record.partner = nullptr;
        if ((record.mode & transp_mode::Replicated) != 0)
            VpnTranspDbSyncRemove(record);
    }
}

void move_to_head(TranspRecord& record) {
    unlink_one(record.wire_link);
    link_at_head(g_transp.buckets[record.wire_bucket], record.wire_link, &record);
    if (record.socket_link.linked()) {
        unlink_one(record.socket_link);
        link_at_head(g_transp.buckets[record.socket_bucket], record.socket_link, &record);
    }
}

// A record's address-spacing entry names its wire endpoint toward its peer's port; it goes
// when the record gives that endpoint up.
void release_spacing(TranspRecord& record) {
    if ((record.mode & transp_mode::AddressSpacing) == 0)
        return;
    record.mode &= ~transp_mode::AddressSpacing;
    VpnAddrSpacingRemove(record.wire.address, record.wire.port, record.peer.address, record.peer.port);
}

void initialise(TranspRecord& record, const TranspRecord& templ) {
    record.state = transp_state::New;
    record.interface = templ.interface;
    record.arrived_through_tunnel = templ.arrived_through_tunnel;
    record.inbound_tag = templ.inbound_tag;
    record.outbound_tag = templ.outbound_tag;
    record.origin = templ.origin;
    record.short_lived = templ.short_lived;
    record.peer_sequence_known = false;
    record.local_fin_unacknowledged = false;
    record.in_use = true;
    record.idle_since = 0;
    record.mode = 0;
    record.highest_peer_ack = 0;
    record.last_socket_ack = 0;
    record.bytes_from_socket = 0;
    record.bytes_from_peer = 0;
    record.socket_window = 0;
    record.socket_window_shift = 0;
    record.socket_offered_scale = false;
    record.peer_offered_scale = false;
    record.created = VpnClockNow();
    record.changed = record.created;
    record.wire_isn =
        VpnFlowRandom(record.peer.address, record.wire.address, record.peer.port, record.wire.port);
}

// Step 5 of a collection pass, for a kept record: the first half of a failover pair counts
// both halves' countdown down; when it runs out the pair is marked for replication and added,
// and from then on every pass refreshes it (or adds it again when its offsets moved).
void replication_countdown(TranspRecord& r) {
    TranspRecord* p = r.partner;
    if (p == nullptr || (r.mode & transp_mode::Failover) == 0 || (r.state & transp_state::BothFins) != 0 ||
        (r.mode & transp_mode::SecondHalf) != 0)
        return;
    const bool from_acks = (r.mode & transp_mode::AckOffsets) != 0;
    const auto store = [&](const ProxyOffsets& offsets) {
        r.partner_sequence_offset = offsets.first;
        p->partner_sequence_offset = offsets.second;
    };
    if (r.sync_countdown > 0) {
        const std::int64_t step = g_global.transparency_cleanup_time.get();
        for (TranspRecord* half : {&r, p})
            half->sync_countdown =
                static_cast<std::int32_t>(std::max<std::int64_t>(half->sync_countdown - step, 0));
        if (r.sync_countdown > 0)
            return;
        if (from_acks)
            store(VpnProxyOffsetsFromAcks(r, *p));
        for (TranspRecord* half : {&r, p}) {
            half->mode |= transp_mode::Replicated;
            if ((half->mode & (transp_mode::Relay | transp_mode::AckOffsets)) == 0)
                half->mode |= transp_mode::AckCapping;
        }
        VpnTranspDbSyncAdd(r);
        return;
    }
    const ProxyOffsets kept{r.partner_sequence_offset, p->partner_sequence_offset};
    const ProxyOffsets now = from_acks ? VpnProxyOffsetsFromAcks(r, *p) : kept;
    if (now == kept) {
        VpnTranspDbSyncUpdate(r);
        return;
    }
    store(now);
    VpnTranspDbSyncAdd(r);
}

bool tag_valid(const TunnelTag& tag) {
    return (tag.flags & TunnelTag::kValid) != 0;
}

void timer_expired(SysTimer&) {
    VpnRequestRaise(g_transp.collection_pending);
    SysTimerStart(g_companions.timer, cleanup_period_ms(g_global.transparency_cleanup_time));
}

// A lookup holds the table lock shared, so the receive and the transmit path may find one
// record at the same time: the mark is atomic, and written only when a collection set it.
// Every other access to it holds the lock exclusively.
void mark_in_use(TranspRecord& record) {
    std::atomic_ref idle(record.idle_since);
    if (idle.load(std::memory_order_relaxed) != 0)
        idle.store(0, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t VpnTranspDbHash(std::uint32_t address1, std::uint16_t port1, std::uint32_t address2,
                              std::uint16_t port2) {
    const auto byte = [](std::uint32_t value, unsigned index) { return (value >> (24 - 8 * index)) & 0xFF; };
    const std::uint32_t low = byte(address1, 0) ^ byte(address1, 2) ^ byte(address2, 0) ^ byte(address2, 2) ^
                              (port1 >> 8) ^ (port2 >> 8);
    const std::uint32_t high = byte(address1, 1) ^ byte(address1, 3) ^ byte(address2, 1) ^ byte(address2, 3) ^
                               (port1 & 0xFF) ^ (port2 & 0xFF);
    return (low % 32) * 256 + high;
}

TranspRecord* VpnTranspDbFindWire(TcpEndpoint peer, TcpEndpoint wire) {
    auto& head = g_transp.buckets[VpnTranspDbHash(peer.address, peer.port, wire.address, wire.port)];
    for (TranspLink* link = head.next; link != &head; link = link->next) {
        TranspRecord* record = link->owner;
        if (record->peer == peer && record->wire == wire) {
            mark_in_use(*record);
            return record;
        }
    }
    return nullptr;
}

TranspRecord* VpnTranspDbFindSocket(TcpEndpoint peer, TcpEndpoint socket) {
    auto& head = g_transp.buckets[VpnTranspDbHash(peer.address, peer.port, socket.address, socket.port)];
    for (TranspLink* link = head.next; link != &head; link = link->next) {
        TranspRecord* record = link->owner;
        if (record->peer == peer && record->socket == socket) {
            mark_in_use(*record);
            return record;
        }
    }
    return nullptr;
}

TranspRecord* VpnTranspDbUpsert(TranspRecord& templ) {
    TranspRecord* a = VpnTranspDbFindWire(templ.peer, templ.wire);
    TranspRecord* b = VpnTranspDbFindSocket(templ.peer, templ.socket);
    if (a != nullptr && a == b) {
        TranspRecord& record = *a;
        if (record.state > transp_state::Established) {
            (record.state == transp_state::BothFins ? c_reused_closed : c_reused_other).hit();
            // The record keeps its wire endpoint, and with it its address-spacing entry.
            const std::uint32_t spacing = record.mode & transp_mode::AddressSpacing;
            initialise(record, templ);
            record.mode |= spacing;
            return &record;
        }
        if (record.state == transp_state::Established && tag_valid(templ.inbound_tag) &&
            tag_valid(record.inbound_tag) &&
            templ.inbound_tag.identity[1] != record.inbound_tag.identity[1]) {
            VpnLogEvent(
                msg::event::TunnelConnectionConflict,
                {LogArg::D(templ.peer.address), LogArg::D(templ.peer.port), LogArg::D(templ.wire.address),
                 LogArg::D(templ.wire.port), LogArg::D(kIpProtocolTcpNumber)});
            c_tunnel_conflict.hit();
            return &templ;
        }
        if (record.origin == 1) {
            record.interface = templ.interface;
            record.idle_since = 0;
        }
        return &record;
    }
    if (b != nullptr) {
        if (b->origin == 1 && b->state <= transp_state::Established) {
            if (b->interface != nullptr) {
                c_proxy_record_interface.hit();
            } else {
                c_proxy_record_adopted.hit();
                b->interface = templ.interface;
            }
            b->idle_since = 0;
            return b;
        }
        c_socket_key_relinked.hit();
        unlink_record(*b);
    }
    if (a != nullptr) {
        c_wire_key_relinked.hit();
        unlink_record(*a);
    }
    TranspRecord* chosen = b != nullptr ? b : a;
    // The record takes the template's wire endpoint: A's address-spacing entry, which names it,
    // stays in use; B's names the endpoint B leaves.
    const std::uint32_t spacing = a != nullptr ? a->mode & transp_mode::AddressSpacing : 0;
    if (b != nullptr)
        release_spacing(*b);
    if (b != nullptr && a != nullptr)
        VpnTranspDbFree(a);
    if (chosen == nullptr) {
        void* memory = VpnMemAllocSmall(sizeof(TranspRecord), PoolType::TransparencyDb);
        if (memory == nullptr) {
            c_no_memory.hit();
            return nullptr;
        }
        chosen = new (memory) TranspRecord;
    }
    // What a kernel proxy held for the connection it carried does not belong to the next one.
    VpnProxyFreeHeld(*chosen);
    chosen->peer = templ.peer;
    chosen->wire = templ.wire;
    chosen->socket = templ.socket;
    link_record(*chosen);
    initialise(*chosen, templ);
    chosen->mode |= spacing;
    return chosen;
}

void VpnTranspDbSetState(std::uint8_t bit, TranspRecord& record) {
    if ((record.state & bit) != 0)
        return;
    record.changed = VpnClockNow();
    if (bit == transp_state::Reset) {
        unlink_record(record);
        record.state = transp_state::Reset;
        return;
    }
    record.state = static_cast<std::uint8_t>((record.state & ~transp_state::Established) | bit);
    if (record.state == transp_state::BothFins)
        move_to_head(record);
}

void VpnTranspDbFree(TranspRecord* record) {
    if (record == nullptr)
        return;
    VpnProxyFreeHeld(*record);
    record->~TranspRecord();
    VpnMemFreeSmall(record);
}

void VpnTranspDbRelease(TranspRecord* record) {
    if (record == nullptr)
        return;
    release_spacing(*record);
    VpnTranspDbFree(record);
}

void VpnTranspDbCollectIfDue() {
    if (VpnRequestTake(g_transp.collection_pending))
        VpnTranspDbCollect();
}

void VpnTranspDbCollect() {
    TranspRecord* removed = nullptr;  // through wire_link.owner... kept on a private chain
    std::uint32_t unestablished = 0;
    if (g_global.transparency_record_count != 0) {
        SyncAfterLock sync;
        WriteGuard guard(g_transp.lock);
        const auto now = VpnClockNow();
        std::uint32_t longest = 0;
        for (std::uint32_t bucket = 0; bucket < kTranspBuckets; ++bucket) {
            auto& head = g_transp.buckets[bucket];
            std::uint32_t chain = 0;
            TranspLink* link = head.next;
            while (link != &head) {
                TranspLink* next = link->next;
                TranspRecord& record = *link->owner;
                ++chain;
                // A record linked in two buckets is visited in the lower one.
                const bool visit =
                    !linked_twice(record) || bucket == std::min(record.wire_bucket, record.socket_bucket);
                bool remove = false;
                if (visit) {
                    const bool fins = (record.state & transp_state::BothFins) != 0;
                    if (record.state < transp_state::Established &&
                        now > record.created + g_transp.establishment_limit) {
                        remove = true;
                        ++unestablished;
                    } else if (record.state == transp_state::BothFins && !record.local_fin_unacknowledged) {
                        remove = true;
                    } else if (!fins && record.in_use) {
                        if (record.idle_since == 0) {
                            record.idle_since = now;
                        } else {
                            const auto limit = record.short_lived ? g_global.shortlived_tcp_idle_timeout.get()
                                                                  : g_global.tcp_idle_timeout.get();
                            remove = limit != 0 && VpnClockAge(record.idle_since) > limit;
                        }
                    } else if (VpnClockAge(record.changed) > kHalfClosedLinger) {
                        if (record.idle_since == 0)
                            record.idle_since = now;
                        else
                            remove = true;
                    }
                }
                if (remove) {
                    if (next == &record.socket_link)
                        next = next->next;
                    unlink_record(record);
                    // The private list reuses the unlinked wire link's owner slot as its chain.
                    record.wire_link.owner = removed;
                    removed = &record;
                } else if (visit) {
                    replication_countdown(record);
                }
                link = next;
            }
            longest = std::max(longest, chain);
        }
        g_transp.highest_collision = std::max(g_transp.highest_collision, longest);
    }
    while (removed != nullptr) {
        TranspRecord* record = removed;
        removed = record->wire_link.owner;
        if (record->state == transp_state::BothFins) {
            c_collected_closed.hit();
        } else if (record->interface == nullptr) {
            c_collected_no_interface.hit();
        } else {
            c_collected_reset.hit();
            const auto next = record->last_socket_sequence + record->last_socket_length;
            VpnSendTcpSegment(record->interface, SegmentDirection::TowardHost, record->peer.address,
                              record->socket.address, record->peer.port, record->socket.port,
                              record->last_socket_ack_raw, next, tcp::kRst | tcp::kAck);
            if ((record->mode & transp_mode::TakenOver) == 0)
                VpnSendTcpSegment(record->interface, SegmentDirection::Outward, record->wire.address,
                                  record->peer.address, record->wire.port, record->peer.port,
                                  next + record->sequence_delta, record->last_socket_ack_raw,
                                  tcp::kRst | tcp::kAck);
        }
        if (record->state < transp_state::Established && record->interface != nullptr)
            record->interface->tcp_establishment_failures.bump();
        VpnTranspDbRelease(record);
    }
    ClusterFlush();
    const auto establishment = g_global.conn_establishment_time.get();
    g_transp.establishment_limit = unestablished > kUnestablishedFlood ? establishment / 2 : establishment;
}

void VpnTranspDbPurgeInterface(Interface* interface) {
    if (g_global.transparency_record_count == 0)
        return;
    TranspRecord* removed = nullptr;
    {
        SyncAfterLock sync;
        WriteGuard guard(g_transp.lock);
        for (auto& head : g_transp.buckets) {
            TranspLink* link = head.next;
            while (link != &head) {
                TranspLink* next = link->next;
                TranspRecord& record = *link->owner;
                if (record.interface == interface) {
                    if (next == &record.socket_link)
                        next = next->next;
                    unlink_record(record);
                    record.wire_link.owner = removed;
                    removed = &record;
                }
                link = next;
            }
        }
    }
    while (removed != nullptr) {
        TranspRecord* record = removed;
        removed = record->wire_link.owner;
        c_interface_purged.hit();
        VpnTranspDbRelease(record);
    }
}

namespace {

// How far a candidate's port must move for the connection to hash to this node (0 off a cluster).
std::uint32_t offset_of(TcpEndpoint peer, std::uint32_t address, std::uint32_t port) {
    return ClusterPortAdjust(address, peer.address, static_cast<std::uint16_t>(port), peer.port,
                             kIpProtocolTcp);
}

// Adds a port's offset; a sum that carries the low byte into the high one hashes anew, so the
// new port's offset is added once more.
std::uint32_t with_offset(TcpEndpoint peer, std::uint32_t address, std::uint32_t port) {
    const std::uint32_t offset = offset_of(peer, address, port);
    const bool carried = (port & 0xFF) + offset > 0xFF;
    port += offset;
    return carried ? port + offset_of(peer, address, port) : port;
}

}  // namespace

WireChoice VpnTranspChooseWire(const Interface* interface, TcpEndpoint peer, TcpEndpoint& wire,
                               const std::function<bool(const TcpEndpoint&)>& collides) {
    WireChoice choice;
    const std::uint32_t primary = interface != nullptr ? interface->primary_address() : 0;
    const bool clustering = g_callout.clustering != 0;
    // On a cluster node a port steps by the node count, so that it keeps hashing to this node.
    const bool stepping = clustering && wire.address != primary;
    const std::uint32_t step = stepping ? ClusterNodeCount() : 1;
    const auto restart = [&] {
        return stepping ? with_offset(peer, wire.address, kPortSearchRestart) : kPortSearchRestart;
    };
    std::uint32_t port = wire.port;
    if (wire.address == 0) {
        const auto entries = interface != nullptr ? interface->entries() : std::span<const IfAddress>{};
        if (clustering && entries.size() > 1) {
            // A secondary address on which the given port already hashes here, and is free.
            for (const auto& entry : entries.subspan(1)) {
                const TcpEndpoint candidate{entry.address, wire.port};
                if (offset_of(peer, candidate.address, candidate.port) == 0 && !collides(candidate)) {
                    wire = candidate;
                    choice.found = true;
                    return choice;
                }
            }
            wire.address = entries[1].address;
        } else {
            wire.address = primary;
        }
        const std::uint32_t start = wire.port;
        const auto spread = (65535u - start) / 2u + 1u;
        port = with_offset(peer, wire.address, start + SysTimeMs() % spread);
        if (port > kPortSearchWrap)
            port = restart();
    }
    const std::uint32_t first = port;
    bool wrapped = false;
    for (wire.port = static_cast<std::uint16_t>(port); collides(wire);
         wire.port = static_cast<std::uint16_t>(port)) {
        if (wrapped && port > first)
            return choice;
        const std::uint32_t stepped = port + step;
        port = stepping && (port & 0xFF) + step > 0xFF ? stepped + offset_of(peer, wire.address, stepped)
                                                       : stepped;
        if (port > kPortSearchWrap) {
            port = restart();
            wrapped = true;
        }
        ++choice.retries;
    }
    choice.found = true;
    return choice;
}

std::uint32_t VpnTranspDbAddRedirect(TranspRecord& templ) {
    if (!g_transp.ready)
        return 1;
    if (templ.interface == nullptr) {
        c_redirect_no_interface.hit();
        return 1;
    }
    SyncAfterLock sync;
    WriteGuard guard(g_transp.lock);
    if (TranspRecord* existing = VpnTranspDbFindSocket(templ.peer, templ.socket);
        existing != nullptr && existing->state != transp_state::BothFins) {
        c_redirect_registered.hit();
        return 9;
    }
    const bool tight = g_global.tight_address_spacing != 0;
    const auto choice =
        VpnTranspChooseWire(templ.interface, templ.peer, templ.wire, [&](const TcpEndpoint& wire) {
            if (tight)
                return VpnAddrSpacingAdd(wire.address, wire.port, templ.peer.address, templ.peer.port) != 0;
            return VpnTranspDbFindWire(templ.peer, wire) != nullptr;
        });
    if (!choice.found) {
        c_redirect_exhausted.hit();
        return 1;
    }
    templ.short_lived = VpnShortLivedPortCheck(swap16(templ.peer.port));
    TranspRecord* record = VpnTranspDbUpsert(templ);
    const bool upserted = record != nullptr && record != &templ;
    // The probe's entry is the record's, or nobody's when the upsert failed.
    if (tight && upserted)
        record->mode |= transp_mode::AddressSpacing;
    else if (tight)
        VpnAddrSpacingRemove(templ.wire.address, templ.wire.port, templ.peer.address, templ.peer.port);
    g_transp.current_spacing_retry = choice.retries;
    g_transp.highest_spacing_retry = std::max(g_transp.highest_spacing_retry, choice.retries);
    if (record == &templ) {
        VpnNoteUnusualPath(UnusualPath::RedirectConflict);
        c_redirect_failed.hit();
        return 1;
    }
    if (record == nullptr) {
        c_redirect_failed.hit();
        return 1;
    }
    return 0;
}

void VpnTranspDbTakeoverBegin() {
    g_transp.takeover = true;
    if (g_global.transparency_record_count == 0)
        return;
    WriteGuard guard(g_transp.lock);
    const auto now = VpnClockNow();
    for (auto& head : g_transp.buckets)
        for (TranspLink* link = head.next; link != &head; link = link->next) {
            TranspRecord& record = *link->owner;
            if ((record.mode & transp_mode::Failover) != 0) {
                record.in_use = false;
                record.mode |= transp_mode::TakenOver;
                record.changed = now;
            }
        }
}

void VpnTranspDbTakeoverEnd() {
    g_transp.takeover = false;
}

TranspSyncRecord VpnTranspDbSyncRecord(const TranspRecord& record, const TranspRecord& partner,
                                       TranspSyncKind kind) {
    TranspSyncRecord out{};
    out.kind = static_cast<std::uint32_t>(kind);
    TunnelTagToBytes(record.inbound_tag, out.inbound_tag);
    TunnelTagToBytes(partner.inbound_tag, out.partner_inbound_tag);
    out.offset = static_cast<std::uint32_t>(record.partner_sequence_offset);
    out.partner_offset = static_cast<std::uint32_t>(partner.partner_sequence_offset);
    out.socket_address = record.socket.address;
    out.peer_address = record.peer.address;
    out.wire_address = record.wire.address;
    out.peer_port = record.peer.port;
    out.wire_port = record.wire.port;
    out.partner_socket_address = partner.socket.address;
    out.partner_wire_address = partner.wire.address;
    out.partner_peer_address = partner.peer.address;
    out.partner_wire_port = partner.wire.port;
    out.partner_peer_port = partner.peer.port;
    out.idle_timeout =
        record.short_lived ? g_global.shortlived_tcp_idle_timeout.get() : g_global.tcp_idle_timeout.get();
    return out;
}

TranspSyncRemoval VpnTranspDbSyncRemoval(const TranspRecord& record) {
    TranspSyncRemoval out{};
    out.kind = static_cast<std::uint32_t>(TranspSyncKind::Remove);
    out.peer_address = record.peer.address;
    out.wire_address = record.wire.address;
    out.peer_port = record.peer.port;
    out.wire_port = record.wire.port;
    return out;
}

namespace {

void sync_pair(const TranspRecord& record, TranspSyncKind kind) {
    if (record.partner == nullptr)
        return;
    queue_sync(VpnTranspDbSyncRecord(record, *record.partner, kind));
}

}  // namespace

void VpnTranspDbSyncAdd(const TranspRecord& record) {
    sync_pair(record, TranspSyncKind::Add);
}

void VpnTranspDbSyncUpdate(const TranspRecord& record) {
    sync_pair(record, TranspSyncKind::Update);
}

void VpnTranspDbSyncRemove(const TranspRecord& record) {
    queue_sync(VpnTranspDbSyncRemoval(record));
}

void VpnTranspDbSyncDrain() {
    if (!g_companions.sync_waiting.load(std::memory_order_acquire))
        return;
    PendingSync* list = nullptr;
    {
        std::lock_guard guard(g_companions.sync_lock);
        list = g_companions.sync_head;
        g_companions.sync_head = nullptr;
        g_companions.sync_tail = &g_companions.sync_head;
        g_companions.sync_waiting.store(false, std::memory_order_relaxed);
    }
    while (PendingSync* node = list) {
        list = node->next;
        ClusterNotify(cluster_message::Transparency, std::span(node->bytes).first(node->size));
        node->~PendingSync();
        VpnMemFreeSmall(node);
    }
}

std::size_t VpnTranspDbDump(bool verbose, std::span<char> out) {
    TextOut text(out);
    int connected = 0, fin_closed = 0, closed = 0, unestablished = 0, half_closed = 0, other = 0,
        failover = 0, ap_failover = 0;
    std::uint32_t longest = 0;
    {
        WriteGuard guard(g_transp.lock);
        const auto now = VpnClockNow();
        for (std::uint32_t bucket = 0; bucket < kTranspBuckets; ++bucket) {
            auto& head = g_transp.buckets[bucket];
            std::uint32_t chain = 0;
            for (TranspLink* link = head.next; link != &head; link = link->next) {
                ++chain;
                const TranspRecord& r = *link->owner;
                if (linked_twice(r) && bucket != std::min(r.wire_bucket, r.socket_bucket))
                    continue;
                if (verbose)
                    text.add("P: %08x:%04x, W:%08x:%04x, S:%08x:%04x, State:%02x, Mode:%08x, InUse:%d\n",
                             r.peer.address, static_cast<unsigned>(r.peer.port), r.wire.address,
                             static_cast<unsigned>(r.wire.port), r.socket.address,
                             static_cast<unsigned>(r.socket.port), static_cast<unsigned>(r.state), r.mode,
                             r.in_use ? 1 : 0);
                if (r.state < transp_state::Established && now > r.created + g_transp.establishment_limit) {
                    ++unestablished;
                } else if (r.state == transp_state::BothFins && !r.local_fin_unacknowledged) {
                    ++fin_closed;
                } else if ((r.state & transp_state::BothFins) != 0 || !r.in_use) {
                    ++half_closed;
                } else if ((r.state & transp_state::Reset) != 0) {
                    ++closed;
                } else if ((r.state & transp_state::Established) != 0) {
                    ++connected;
                } else {
                    ++other;
                    failover += (r.mode & transp_mode::Failover) != 0 ? 1 : 0;
                    ap_failover += (r.mode & transp_mode::AckOffsets) != 0 ? 1 : 0;
                }
            }
            longest = std::max(longest, chain);
        }
    }
    const int total = static_cast<int>(g_global.transparency_record_count.get());
    text.add("Total                 : %d\n", total);
    text.add("Connected records     : %d\n", connected);
    text.add("FIN Closed            : %d\n", fin_closed);
    text.add("Closed                : %d\n", closed);
    text.add("Unestablished         : %d\n", unestablished);
    text.add("Half closed           : %d\n", half_closed);
    text.add("Other records         : %d\n", other);
    text.add("Failover enabled      : %d\n", failover);
    text.add("AP Failover enabled   : %d\n", ap_failover);
    text.add("Current spacing retry : %d\n", static_cast<int>(g_transp.current_spacing_retry));
    text.add("Highest spacing retry : %d\n", static_cast<int>(g_transp.highest_spacing_retry));
    text.add("Current hash collision: %d\n", static_cast<int>(longest));
    text.add("Highest hash collision: %d\n", static_cast<int>(std::max(longest, g_transp.highest_collision)));
    text.add("Average hash collision: %d\n", total * 2 / 8191 + 1);
    return text.used();
}

void VpnTranspDbInit() {
    VpnRwLockInit(g_transp.lock);
    VpnRwLockInit(g_companions.pair_lock);
    {
        WriteGuard guard(g_transp.lock);
        for (auto& head : g_transp.buckets)
            init_bucket(head);
        g_global.transparency_record_count = 0;
    }
    {
        WriteGuard guard(g_companions.pair_lock);
        while (PortPair* pair = g_companions.pairs) {
            g_companions.pairs = pair->next;
            VpnMemFreeSmall(pair);
        }
    }
    g_global.transparency_cleanup_time = kDefaultCleanupSeconds;
    g_global.conn_establishment_time = kDefaultEstablishmentSeconds;
    g_transp.establishment_limit = kDefaultEstablishmentSeconds;
    g_global.transparency_garbage_time = kDefaultGarbageMinutes;
    g_transp.collection_pending = 0;
    g_transp.takeover = false;
    g_companions.timer.routine = timer_expired;
    g_companions.timer.argument = 0;
    SysTimerStart(g_companions.timer, kDefaultCleanupSeconds * 1000u);
    g_transp.ready = true;
}

void VpnTranspDbShutdown() {
    SysTimerCancel(g_companions.timer);
    g_transp.ready = false;
    TranspRecord* removed = nullptr;
    {
        SyncAfterLock sync;
        WriteGuard guard(g_transp.lock);
        for (auto& head : g_transp.buckets) {
            while (head.next != nullptr && head.next != &head) {
                TranspRecord& record = *head.next->owner;
                unlink_record(record);
                record.wire_link.owner = removed;
                removed = &record;
            }
        }
    }
    while (removed != nullptr) {
        TranspRecord* record = removed;
        removed = record->wire_link.owner;
        VpnTranspDbFree(record);
    }
    WriteGuard guard(g_companions.pair_lock);
    while (PortPair* pair = g_companions.pairs) {
        g_companions.pairs = pair->next;
        VpnMemFreeSmall(pair);
    }
}

// --- port pairs --------------------------------------------------------------------------

bool VpnTranspPortsAddRemove(std::uint32_t owner, std::uint16_t service_port, std::uint16_t proxy_port) {
    if (!g_transp.ready)
        return false;
    if (proxy_port != 0) {
        void* memory = VpnMemAllocSmall(sizeof(PortPair), PoolType::TransparencyDb);
        if (memory == nullptr) {
            c_pair_memory.hit();
            return false;
        }
        auto* pair = new (memory) PortPair{nullptr, owner, service_port, proxy_port};
        WriteGuard guard(g_companions.pair_lock);
        for (const PortPair* at = g_companions.pairs; at != nullptr; at = at->next) {
            if (at->service == service_port || at->proxy == proxy_port) {
                c_pair_duplicate.hit();
                VpnMemFreeSmall(pair);
                return false;
            }
        }
        pair->next = g_companions.pairs;
        g_companions.pairs = pair;
        return true;
    }
    WriteGuard guard(g_companions.pair_lock);
    for (PortPair** at = &g_companions.pairs; *at != nullptr; at = &(*at)->next) {
        if ((*at)->service != service_port)
            continue;
        if ((*at)->owner != owner) {
            c_pair_owner.hit();
            return false;
        }
        PortPair* pair = *at;
        *at = pair->next;
        VpnMemFreeSmall(pair);
        return true;
    }
    return false;
}

std::uint16_t VpnTranspPortsMap(int direction, std::uint16_t port) {
    if (!g_transp.ready)
        return 0;
    ReadGuard guard(g_companions.pair_lock);
    for (const PortPair* at = g_companions.pairs; at != nullptr; at = at->next) {
        if (direction != 0 && at->service == port)
            return at->proxy;
        if (direction == 0 && at->proxy == port)
            return at->service;
    }
    return 0;
}

namespace {

void remove_owner_locked(std::uint32_t owner) {
    for (PortPair** at = &g_companions.pairs; *at != nullptr;) {
        if ((*at)->owner == owner) {
            PortPair* pair = *at;
            *at = pair->next;
            VpnMemFreeSmall(pair);
        } else {
            at = &(*at)->next;
        }
    }
}

struct PortPairRequest {
    wire::le32 unused;
    wire::le32 owner;
    wire::be16 service;
    wire::be16 proxy;
};
static_assert(sizeof(PortPairRequest) == 12);

struct PortsLoadHead {
    wire::le32 owner;
    wire::le32 count;
    wire::le32 length;
};
static_assert(sizeof(PortsLoadHead) == 12);

}  // namespace

ControlAnswer VpnTranspPortsAddRequest(std::span<const std::uint8_t> input) {
    const auto record = wire::load<PortPairRequest>(input, 0);
    if (input.size() != sizeof(PortPairRequest) || !record)
        return {NtStatus::InfoLengthMismatch, 0};
    if (record->proxy == 0 || !VpnTranspPortsAddRemove(record->owner, record->service, record->proxy))
        return {NtStatus::Unsuccessful, 0};
    return {};
}

ControlAnswer VpnTranspPortsRemoveRequest(std::span<const std::uint8_t> input) {
    const auto record = wire::load<PortPairRequest>(input, 0);
    if (input.size() != sizeof(PortPairRequest) || !record)
        return {NtStatus::InfoLengthMismatch, 0};
    if (!VpnTranspPortsAddRemove(record->owner, record->service, 0))
        return {NtStatus::Unsuccessful, 0};
    return {};
}

ControlAnswer VpnTranspPortsLoadRequest(std::span<const std::uint8_t> input) {
    wire::ByteReader in(input);
    const auto head = in.read<PortsLoadHead>();
    if (!head || input.size() != sizeof(PortsLoadHead) + std::uint64_t{head->length} ||
        std::uint64_t{head->count} * sizeof(PortPairRequest) > head->length)
        return {NtStatus::InfoLengthMismatch, 0};
    if (!g_transp.ready)
        return {NtStatus::Unsuccessful, 0};
    WriteGuard guard(g_companions.pair_lock);
    remove_owner_locked(head->owner);
    for (std::uint32_t i = 0; i < head->count; ++i) {
        const auto entry = in.read<PortPairRequest>();
        void* memory = VpnMemAllocSmall(sizeof(PortPair), PoolType::TransparencyDb);
        if (memory == nullptr) {
            c_pairs_load_memory.hit();
            remove_owner_locked(head->owner);
            return {NtStatus::Unsuccessful, 0};
        }
        auto* pair = new (memory) PortPair{g_companions.pairs, head->owner, entry->service, entry->proxy};
        g_companions.pairs = pair;
    }
    return {};
}

// --- address spacing ---------------------------------------------------------------------

namespace {

std::uint32_t spacing_bucket(std::uint32_t address, std::uint16_t p, std::uint16_t q) {
    const auto byte = [](std::uint32_t value, unsigned index) { return (value >> (24 - 8 * index)) & 0xFF; };
    const std::uint32_t low = byte(address, 0) ^ byte(address, 2) ^ (p >> 8) ^ (q >> 8);
    const std::uint32_t high = byte(address, 1) ^ byte(address, 3) ^ (p & 0xFF) ^ (q & 0xFF);
    return (low % 32) * 256 + high;
}

}  // namespace

void VpnAddrSpacingInit() {
    VpnRwLockInit(g_companions.spacing_lock);
    WriteGuard guard(g_companions.spacing_lock);
    for (auto& head : g_companions.spacing) {
        while (SpacingEntry* entry = head) {
            head = entry->next;
            VpnMemFreeSmall(entry);
        }
    }
    g_companions.spacing_count = 0;
}

void VpnAddrSpacingShutdown() {
    VpnAddrSpacingInit();
    VpnRwLockDestroy(g_companions.spacing_lock);
}

std::uint32_t VpnAddrSpacingAdd(std::uint32_t wire_address, std::uint16_t wire_port, std::uint32_t,
                                std::uint16_t peer_port) {
    WriteGuard guard(g_companions.spacing_lock);
    SpacingEntry** at = &g_companions.spacing[spacing_bucket(wire_address, wire_port, peer_port)];
    std::uint32_t chain = 0;
    for (; *at != nullptr; at = &(*at)->next, ++chain) {
        if ((*at)->wire_address == wire_address && (*at)->wire_port == wire_port &&
            (*at)->peer_port == peer_port) {
            ++g_companions.spacing_collisions;
            return 1;
        }
    }
    void* memory = VpnMemAllocSmall(sizeof(SpacingEntry), PoolType::Tcp3tConnDb);
    if (memory == nullptr)
        return 2;
    *at = new (memory) SpacingEntry{nullptr, wire_address, wire_port, peer_port};
    ++g_companions.spacing_count;
    g_companions.spacing_highest_chain = std::max(g_companions.spacing_highest_chain, chain + 1);
    return 0;
}

void VpnAddrSpacingRemove(std::uint32_t wire_address, std::uint16_t wire_port, std::uint32_t,
                          std::uint16_t peer_port) {
    WriteGuard guard(g_companions.spacing_lock);
    for (SpacingEntry** at = &g_companions.spacing[spacing_bucket(wire_address, wire_port, peer_port)];
         *at != nullptr; at = &(*at)->next) {
        SpacingEntry* entry = *at;
        if (entry->wire_address == wire_address && entry->wire_port == wire_port &&
            entry->peer_port == peer_port) {
            *at = entry->next;
            VpnMemFreeSmall(entry);
            --g_companions.spacing_count;
            return;
        }
    }
}

std::size_t VpnAddrSpacingDump(bool verbose, std::span<char> out) {
    TextOut text(out);
    ReadGuard guard(g_companions.spacing_lock);
    std::uint32_t longest = 0;
    for (const SpacingEntry* head : g_companions.spacing) {
        std::uint32_t chain = 0;
        for (const SpacingEntry* entry = head; entry != nullptr; entry = entry->next, ++chain)
            if (verbose)
                text.add("Src: %08x:%04x, Dst: *:%04x\n", entry->wire_address,
                         static_cast<unsigned>(entry->wire_port), static_cast<unsigned>(entry->peer_port));
        longest = std::max(longest, chain);
    }
    const int count = static_cast<int>(g_companions.spacing_count);
    text.add("Current record count:   %d\n", count);
    text.add("TCP 3-Tuple collisions: %d\n", static_cast<int>(g_companions.spacing_collisions));
    text.add("Current hash collision: %d\n", static_cast<int>(longest));
    text.add("Highest hash collision: %d\n", static_cast<int>(g_companions.spacing_highest_chain));
    text.add("Average hash collision: %d\n", count * 2 / 8191 + 1);
    return text.used();
}

// --- gates -------------------------------------------------------------------------------

namespace {

Verdict refuse_at_gate(VpnPacket* packet, CounterSite& site) {
    if (!packet->link_multicast)
        VpnIcmpSend(packet, kIcmpUnreachable, kUnreachHostProhibited, 0, true);
    return stage_drop_silently(packet, site);
}

}  // namespace

Verdict VpnTranspCheckReceive(VpnPacket* packet) {
    if (g_callout.check_transparency != 1)
        return Verdict::Pass;
    if (packet->destination_interface == packet->interface) {
        packet->not_for_arrival_interface = false;
        return Verdict::Pass;
    }
    if (g_global.firewall_up != 1)
        return refuse_at_gate(packet, c_gate_refused);
    packet->not_for_arrival_interface = true;
    return Verdict::Pass;
}

Verdict VpnTranspCheckInjected(VpnPacket* packet) {
    if (g_callout.check_transparency != 1)
        return Verdict::Pass;
    if (packet->destination_interface != nullptr) {
        packet->not_for_arrival_interface = false;
        return Verdict::Pass;
    }
    if (g_global.firewall_up != 1)
        return refuse_at_gate(packet, c_injected_refused);
    packet->not_for_arrival_interface = true;
    return Verdict::Pass;
}

// --- tunnel query ------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kQueryTypeInterface = 1;
constexpr std::uint32_t kQueryTypeTunnels = 2;
constexpr std::size_t kQueryAnswerAt = 60;
constexpr std::size_t kQueryType1Min = kQueryAnswerAt + 4;
constexpr std::size_t kQueryTagIn = 12;
constexpr std::size_t kQueryFirstTag = 28;
constexpr std::size_t kQuerySecondTag = 44;
constexpr std::size_t kQueryFirstSource = 64;
constexpr std::size_t kQuerySecondSource = 68;
constexpr std::size_t kQueryDatagram = 72;
constexpr std::size_t kQueryType2Min = 140;
constexpr std::uint32_t kQueryNoSecond = 0xFFFFFFFF;
constexpr std::uint32_t kTagCarried = TunnelTag::kTunnelRequired | TunnelTag::kValid;

// One lookup: the embedded datagram's source set (0: the primary, written back) and the tag
// of the tunnel that would carry it written into the answer.
void answer_lookup(FieldView payload, std::size_t source_at, std::size_t tag_at, std::uint32_t primary,
                   const TunnelTag& outbound) {
    auto source = payload.u32(source_at);
    if (source == 0) {
        source = primary;
        payload.set_u32(source_at, source);
    }
    auto datagram = payload.from(kQueryDatagram);
    datagram.set_u32(ipoff::kSource, source);
    TunnelTag found;
    auto* lookup = VpnIpHooks().tunnel_for_datagram;
    if (lookup == nullptr || !lookup(datagram.bytes(), outbound, found)) {
        TunnelTagToBytes(TunnelTag{}, payload.bytes().subspan(tag_at, sizeof(TunnelTag)));
        return;
    }
    found.flags |= kTagCarried;
    TunnelTagToBytes(found, payload.bytes().subspan(tag_at, sizeof(TunnelTag)));
}

}  // namespace

Verdict VpnTranspTunnelQuery(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    if (!ip || ip->header_length + kUdpHeaderSize >= packet->length)
        return stage_drop_silently(packet, c_query_short);
    const auto payload_at = ip->header_length + kUdpHeaderSize;
    auto payload = packet_view(*packet).from(payload_at);
    const auto type = wire::load<wire::le32>(payload.bytes(), 0).value_or(0);
    const std::uint32_t primary = packet->interface != nullptr ? packet->interface->primary_address() : 0;
    if (type == kQueryTypeInterface) {
        // The answer word lies at 60: a shorter query has no room for it.
        if (payload.size() < kQueryType1Min)
            return stage_drop_silently(packet, c_query_type1_short);
        rewrite_transport32(*packet, *ip, kUdpHeaderSize + kQueryAnswerAt, primary);
    } else if (type == kQueryTypeTunnels) {
        if (payload.size() < kQueryType2Min)
            return stage_drop_silently(packet, c_query_type2_short);
        if (!ip_info(payload.from(kQueryDatagram).bytes())) {
            c_query_embedded.hit();
            return stage_drop_silently(packet, c_query_embedded);
        }
        payload.set_u32(kQueryAnswerAt, primary);
        packet->outbound_tag = TunnelTagFromBytes(payload.bytes().subspan(kQueryTagIn, sizeof(TunnelTag)));
        answer_lookup(payload, kQueryFirstSource, kQueryFirstTag, primary, packet->outbound_tag);
        if (payload.u32(kQuerySecondSource) != kQueryNoSecond)
            answer_lookup(payload, kQuerySecondSource, kQuerySecondTag, primary, packet->outbound_tag);
        auto udp = packet_view(*packet).from(ip->header_length);
        udp.set_u16(l4off::kUdpChecksum, 0);
        // The checksum over the pseudo-header and the datagram, recomputed whole.
        const auto sum =
            internet_checksum(udp.bytes(), pseudo_header_sum(ip->source, ip->destination, kIpProtocolUdp,
                                                             static_cast<std::uint32_t>(udp.size())));
        udp.set_u16(l4off::kUdpChecksum, sum == 0 ? 0xFFFF : sum);
    } else {
        return stage_drop_silently(packet, c_query_type);
    }
    // Swapped addresses and ports leave both checksums as they are.
    auto view = packet_view(*packet);
    view.set_u32(ipoff::kSource, ip->destination);
    view.set_u32(ipoff::kDestination, ip->source);
    auto udp = view.from(ip->header_length);
    const auto source_port = udp.u16(l4off::kSourcePort);
    udp.set_u16(l4off::kSourcePort, udp.u16(l4off::kDestinationPort));
    udp.set_u16(l4off::kDestinationPort, source_port);
    return VpnForwardToIp(packet);
}

// --- control requests --------------------------------------------------------------------

ControlAnswer VpnTranspLookupRequest(std::span<std::uint8_t> buffer, std::uint32_t input_length,
                                     std::uint32_t output_length) {
    if (input_length != sizeof(RealdestRec) || output_length != sizeof(RealdestRec) ||
        buffer.size() < sizeof(RealdestRec))
        return {NtStatus::InfoLengthMismatch, 0};
    auto record = *wire::load<RealdestRec>(buffer, 0);
    {
        ReadGuard guard(g_transp.lock);
        const TranspRecord* found = VpnTranspDbFindSocket({record.address_b, record.port_b},
                                                          {record.socket_address, record.socket_port});
        if (found == nullptr)
            return {NtStatus::ObjectNameNotFound, 0};
        record.through_tunnel = found->arrived_through_tunnel ? 1 : 0;
        record.address_a = found->wire.address;
        record.port_a = found->wire.port;
        record.interface_address = found->interface != nullptr ? found->interface->primary_address() : 0;
        const auto put_tag = [](const TunnelTag& tag, std::array<std::uint8_t, 16>& into) {
            if (tag_valid(tag)) {
                TunnelTagToBytes(tag, into);
                return;
            }
            auto flags = wire::load<wire::le32>(into, 12).value_or(0);
            wire::store(std::span(into), 12, wire::le32(flags & ~TunnelTag::kValid));
        };
        put_tag(found->inbound_tag, record.tag1);
        put_tag(found->outbound_tag, record.tag2);
    }
    wire::store(buffer, 0, record);
    return {NtStatus::Success, sizeof(RealdestRec)};
}

ControlAnswer VpnTranspAddRequest(std::span<std::uint8_t> buffer, std::uint32_t input_length,
                                  std::uint32_t output_length) {
    if (input_length != sizeof(RealdestRec) || buffer.size() < sizeof(RealdestRec))
        return {NtStatus::InfoLengthMismatch, 0};
    const auto record = *wire::load<RealdestRec>(buffer, 0);
    TranspRecord templ;
    templ.peer = {record.address_a, record.port_a};
    templ.wire = {record.address_b, record.port_b};
    templ.socket = {record.socket_address, record.socket_port};
    const auto outbound = TunnelTagFromBytes(record.tag1);
    const auto inbound = TunnelTagFromBytes(record.tag2);
    if (tag_valid(outbound))
        templ.outbound_tag = outbound;
    if (tag_valid(inbound))
        templ.inbound_tag = inbound;
    templ.origin = 1;
    templ.interface = IfByAddress(templ.socket.address);
    const auto asked = templ.wire;
    switch (VpnTranspDbAddRedirect(templ)) {
        case 0:
            break;
        case 9:
            return {NtStatus::ObjectNameCollision, 0};
        default:
            return {NtStatus::Unsuccessful, 0};
    }
    if (templ.wire == asked || output_length < sizeof(RealdestRec))
        return {};
    auto answer = record;
    answer.address_b = templ.wire.address;
    answer.port_b = templ.wire.port;
    wire::store(buffer, 0, answer);
    return {NtStatus::Success, sizeof(RealdestRec)};
}

}  // namespace korvell::engine
