#include "driver/common/vpnsyn.h"

#include <array>
#include <atomic>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/ifparms.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

using tcp::kAck;
using tcp::kRst;
using tcp::kSyn;

// Algorithm 1.
inline constexpr std::size_t kHalfOpenBuckets = 16;
inline constexpr std::size_t kGoodHostBuckets = 256;
inline constexpr std::uint32_t kHalfOpenLifetime = 46;  // seconds
inline constexpr std::uint32_t kDefaultStored = 4;
inline constexpr std::uint32_t kDefaultMaxHostResets = 10;
inline constexpr std::uint32_t kDefaultMaxHalfOpen = 32;
inline constexpr std::uint32_t kDefaultMaxHostsPerBucket = 16;

// Algorithm 2.
inline constexpr std::size_t kChallengeSlots = 1024;
inline constexpr std::size_t kVerifiedSlots = 65536;
inline constexpr std::uint32_t kChallengeOffset = 1000000;
inline constexpr std::uint32_t kChallengeSet = 0x10000;  // marks a slot that holds a challenge
inline constexpr std::uint32_t kSynMinLength = 40;
inline constexpr std::uint8_t kFlagBits = 0x3F;

struct HalfOpen {
    HalfOpen* next = nullptr;
    std::uint32_t created = 0;
    std::uint32_t client = 0, server = 0;  // host order
    std::uint16_t client_port = 0, server_port = 0;
    std::uint32_t client_isn = 0, server_isn = 0;
    bool trusted = false;
    std::uint8_t syn_acks = 0;
};

struct GoodHost {
    GoodHost* next = nullptr;
    std::uint32_t address = 0;
    std::uint32_t resets = 0;
};

struct SynTables {
    VpnRwLock half_open_lock;
    std::array<HalfOpen*, kHalfOpenBuckets> half_open{};
    VpnRwLock good_lock;
    std::array<GoodHost*, kGoodHostBuckets> good{};
    std::atomic<std::uint32_t> stored{kDefaultStored};
    std::atomic<std::uint32_t> max_host_resets{kDefaultMaxHostResets};
    std::atomic<std::uint32_t> max_half_open{kDefaultMaxHalfOpen};
    std::atomic<std::uint32_t> max_hosts_per_bucket{kDefaultMaxHostsPerBucket};
    // Challenges and verified sources: single words read and written without a lock.
    std::array<std::atomic<std::uint32_t>, kChallengeSlots> challenges{};
    std::array<std::atomic<std::uint16_t>, kVerifiedSlots> verified{};
};
SynTables g_syn;

CounterSite c_no_record{"vpnsyn", 300};
CounterSite c_lock{"vpnsyn", 314};
CounterSite c_expired{"vpnsyn", 331};
CounterSite c_pending{"vpnsyn", 380};
CounterSite c_full{"vpnsyn", 402};
CounterSite c_transmit_lock{"vpnsyn", 560};
CounterSite c_good_lock{"vpnsyn", 1136};
CounterSite c_verified{"vpnsyn2", 245};
CounterSite c_short_syn{"vpnsyn2", 458};
CounterSite c_challenge_tunnel{"vpnsyn2", 533};
CounterSite c_challenge_forward{"vpnsyn2", 544};

struct Segment {
    IpInfo ip;
    std::uint16_t source_port, destination_port;
    std::uint32_t sequence, acknowledgement;
    std::uint8_t flags;
};

std::optional<Segment> tcp_segment(VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->protocol != kIpProtocolTcp || ip->fragment())
        return std::nullopt;
    wire::ByteReader tcp(packet.bytes().subspan(std::min<std::size_t>(ip->header_length, packet.length)));
    const auto header = tcp.read<TcpHeader>();
    if (!header)
        return std::nullopt;
    return Segment{*ip,
                   header->source_port,
                   header->destination_port,
                   header->sequence,
                   header->acknowledgement,
                   header->flags};
}

bool protection_active(std::uint32_t algorithm) {
    return g_callout.syn_flood_alg == algorithm && IfSynFloodCount() > 0;
}

bool protected_interface(const VpnPacket& packet) {
    return packet.interface != nullptr && packet.interface->syn_flood_protection != 0;
}

// --- algorithm 1 ------------------------------------------------------------------------------

bool same_four(const HalfOpen& record, const Segment& s) {
    return record.client == s.ip.source && record.server == s.ip.destination &&
           record.client_port == s.source_port && record.server_port == s.destination_port;
}

// The reset a server gets for an abandoned request, as if from its client.
void reset_server(Interface* interface, const HalfOpen& record) {
    VpnSendTcpSegment(interface, SegmentDirection::TowardHost, record.client, record.server,
                      record.client_port, record.server_port, record.client_isn + 1, 0, kRst);
}

// Caller holds the good-host lock.
GoodHost** find_good(std::uint32_t address) {
    GoodHost** at = &g_syn.good[address & 0xFF];
    while (*at != nullptr && (*at)->address != address)
        at = &(*at)->next;
    return at;
}

bool is_good_host(std::uint32_t address) {
    WriteGuard guard(g_syn.good_lock);
    return *find_good(address) != nullptr;
}

void make_good_host(std::uint32_t address) {
    GoodHost* dropped = nullptr;
    {
        WriteGuard guard(g_syn.good_lock);
        if (*find_good(address) != nullptr)
            return;
        auto& head = g_syn.good[address & 0xFF];
        std::uint32_t count = 0;
        GoodHost** last = &head;
        for (GoodHost** at = &head; *at != nullptr; at = &(*at)->next) {
            ++count;
            last = at;
        }
        if (count >= g_syn.max_hosts_per_bucket.load() && *last != nullptr) {
            dropped = *last;
            *last = nullptr;
        }
        void* memory = VpnMemAllocSmall(sizeof(GoodHost), PoolType::SynFloodDb);
        if (memory == nullptr) {
            c_good_lock.hit();
        } else {
            auto* host = new (memory) GoodHost{head, address, 0};
            head = host;
        }
    }
    VpnMemFreeSmall(dropped);
}

void count_reset(std::uint32_t address) {
    GoodHost* removed = nullptr;
    {
        WriteGuard guard(g_syn.good_lock);
        GoodHost** at = find_good(address);
        if (*at == nullptr)
            return;
        if (++(*at)->resets > g_syn.max_host_resets.load()) {
            removed = *at;
            *at = removed->next;
        }
    }
    VpnMemFreeSmall(removed);
}

Verdict receive_syn(VpnPacket* packet, const Segment& s) {
    void* memory = VpnMemAllocSmall(sizeof(HalfOpen), PoolType::SynFloodDb);
    if (memory == nullptr)
        return stage_drop_silently(packet, c_no_record);
    const bool trusted = !protected_interface(*packet) || is_good_host(s.ip.source);
    auto* fresh = new (memory) HalfOpen{nullptr,       VpnClockNow(),
                                        s.ip.source,   s.ip.destination,
                                        s.source_port, s.destination_port,
                                        s.sequence,    0,
                                        trusted,       0};
    HalfOpen* freed = nullptr;  // expired and evicted records, freed after the lock
    HalfOpen* evicted = nullptr;
    enum class Outcome { Added, Retransmit, Pending, Full } outcome = Outcome::Added;
    {
        auto guard = WriteGuard::Try(g_syn.half_open_lock);
        if (!guard.owns()) {
            VpnMemFreeSmall(fresh);
            return stage_drop_silently(packet, c_lock);
        }
        const std::uint32_t now = fresh->created;
        auto& head = g_syn.half_open[s.destination_port & (kHalfOpenBuckets - 1)];
        std::uint32_t count = 0;
        HalfOpen** candidate = nullptr;
        HalfOpen** at = &head;
        while (*at != nullptr) {
            HalfOpen* record = *at;
            if (now - record->created >= kHalfOpenLifetime) {
                *at = record->next;
                record->next = freed;
                freed = record;
                c_expired.hit();
                continue;
            }
            if (record->server_port == s.destination_port && outcome == Outcome::Added) {
                ++count;
                if (same_four(*record, s)) {
                    outcome = Outcome::Retransmit;
                } else if (record->client == s.ip.source && record->server == s.ip.destination &&
                           !record->trusted) {
                    outcome = Outcome::Pending;
                } else if (!record->trusted && candidate == nullptr) {
                    candidate = at;
                }
            }
            at = &(*at)->next;
        }
        if (outcome == Outcome::Added && count >= g_syn.max_half_open.load()) {
            if (candidate == nullptr) {
                outcome = Outcome::Full;
            } else {
                evicted = *candidate;
                *candidate = evicted->next;
                // `at` may have pointed at the evicted record's link; find the tail again.
                at = &head;
                while (*at != nullptr)
                    at = &(*at)->next;
            }
        }
        if (outcome == Outcome::Added) {
            *at = fresh;
            fresh = nullptr;
        }
    }
    VpnMemFreeSmall(fresh);
    while (freed != nullptr) {
        HalfOpen* next = freed->next;
        VpnMemFreeSmall(freed);
        freed = next;
    }
    if (evicted != nullptr) {
        reset_server(packet->interface, *evicted);
        VpnMemFreeSmall(evicted);
    }
    if (outcome == Outcome::Pending)
        return stage_drop_silently(packet, c_pending);
    if (outcome == Outcome::Full)
        return stage_drop_silently(packet, c_full);
    return Verdict::Pass;
}

// Takes the record of the segment's four values out of its bucket, or null.
HalfOpen* take_record(const Segment& s) {
    WriteGuard guard(g_syn.half_open_lock);
    for (HalfOpen** at = &g_syn.half_open[s.destination_port & (kHalfOpenBuckets - 1)]; *at != nullptr;
         at = &(*at)->next) {
        if (same_four(**at, s)) {
            HalfOpen* record = *at;
            *at = record->next;
            return record;
        }
    }
    return nullptr;
}

// --- algorithm 2 ------------------------------------------------------------------------------

// The challenge slot of a tuple, from the address and ports as they lie on the wire.
std::size_t challenge_slot(const VpnPacket& packet, const IpInfo& ip) {
    const auto bytes = packet.bytes();
    const std::uint32_t source = wire::load<wire::le32>(bytes, ipoff::kSource).value_or(0);
    const std::uint32_t ports = wire::load<wire::le32>(bytes, ip.header_length).value_or(0);
    return (source ^ (ports & 0xFFFF) ^ (ports >> 16)) & (kChallengeSlots - 1);
}

std::uint16_t verified_slot(std::uint32_t address) {
    return static_cast<std::uint16_t>(address & 0xFFFF);
}

bool is_verified(std::uint32_t address) {
    const std::uint16_t slot = verified_slot(address);
    return slot != 0 && g_syn.verified[slot].load(std::memory_order_relaxed) == slot;
}

// Answers the SYN with an acknowledgement that no honest stack expects, so that it resets.
void send_challenge(VpnPacket* packet, const Segment& s) {
    const std::uint32_t acknowledgement = s.sequence + kChallengeOffset;
    g_syn.challenges[challenge_slot(*packet, s.ip)].store(kChallengeSet | (acknowledgement & 0xFFFF));
    VpnPacket* challenge =
        VpnBuildTcpPacket(packet->interface, s.ip.destination, s.ip.source, s.destination_port, s.source_port,
                          ~acknowledgement, acknowledgement, 0, kAck);
    if (challenge == nullptr)
        return;
    challenge->outbound_tag = packet->inbound_tag;
    challenge->outbound_tag.flags &= ~TunnelTag::kValid;
    if (packet->inbound_tag.required()) {
        challenge->outbound_tag.flags |= TunnelTag::kValid;
        if (auto encapsulate = VpnPipelineHandler(HandlerSlot::TunnelEncapsulation);
            encapsulate == nullptr || encapsulate(challenge) != Verdict::Taken) {
            c_challenge_tunnel.hit();
            SysPacketFree(challenge);
        }
        return;
    }
    if (auto forward = VpnServices().forward_input; forward != nullptr)
        forward(challenge);
    else
        stage_drop_silently(challenge, c_challenge_forward);
}

}  // namespace

void SynFloodSetParams(const SynFloodParams& params) {
    const auto value = [](std::uint32_t given, std::uint32_t fallback) {
        return given != 0 ? given : fallback;
    };
    g_syn.stored.store(value(params.stored, kDefaultStored));
    g_syn.max_host_resets.store(value(params.max_host_resets, kDefaultMaxHostResets));
    g_syn.max_half_open.store(value(params.max_half_open, kDefaultMaxHalfOpen));
    g_syn.max_hosts_per_bucket.store(value(params.max_hosts_per_bucket, kDefaultMaxHostsPerBucket));
}

bool SynFloodHalfOpenActive() {
    return protection_active(1);
}

Verdict SynFloodReceive(VpnPacket* packet) {
    if (!protection_active(1))
        return Verdict::Pass;
    const auto s = tcp_segment(*packet);
    if (!s)
        return Verdict::Pass;
    if ((s->flags & kSyn) != 0 && (s->flags & kAck) == 0)
        return receive_syn(packet, *s);
    if ((s->flags & kRst) != 0) {
        VpnMemFreeSmall(take_record(*s));
        return Verdict::Pass;
    }
    if ((s->flags & kAck) != 0 && (s->flags & kSyn) == 0) {
        HalfOpen* record = take_record(*s);
        if (record == nullptr || record->trusted || s->acknowledgement == record->server_isn + 1)
            make_good_host(s->ip.source);
        else
            reset_server(packet->interface, *record);
        VpnMemFreeSmall(record);
    }
    return Verdict::Pass;
}

Verdict SynFloodTransmit(VpnPacket* packet) {
    if (!protection_active(1))
        return Verdict::Pass;
    const auto s = tcp_segment(*packet);
    if (!s)
        return Verdict::Pass;
    // Leaving, the server is the source: the record is keyed by the client's view.
    Segment reversed{s->ip, s->destination_port, s->source_port, s->acknowledgement, s->sequence, s->flags};
    reversed.ip.source = s->ip.destination;
    reversed.ip.destination = s->ip.source;
    if ((s->flags & (kSyn | kAck)) == (kSyn | kAck)) {
        WriteGuard guard(g_syn.half_open_lock);
        for (HalfOpen* record = g_syn.half_open[reversed.destination_port & (kHalfOpenBuckets - 1)];
             record != nullptr; record = record->next) {
            if (same_four(*record, reversed)) {
                ++record->syn_acks;
                record->server_isn = s->sequence;
            }
        }
    } else if ((s->flags & kRst) != 0) {
        HalfOpen* removed = nullptr;
        {
            auto guard = WriteGuard::Try(g_syn.half_open_lock);
            if (!guard.owns())
                return stage_drop_silently(packet, c_transmit_lock);
            for (HalfOpen** at = &g_syn.half_open[reversed.destination_port & (kHalfOpenBuckets - 1)];
                 *at != nullptr; at = &(*at)->next) {
                if (same_four(**at, reversed)) {
                    removed = *at;
                    *at = removed->next;
                    break;
                }
            }
        }
        if (removed != nullptr) {
            if (removed->trusted)
                count_reset(removed->client);
            VpnMemFreeSmall(removed);
        }
    }
    return Verdict::Pass;
}

Verdict SynFloodReceive2(VpnPacket* packet) {
    if (!protection_active(2))
        return Verdict::Pass;
    const auto s = tcp_segment(*packet);
    if (!s)
        return Verdict::Pass;
    const std::uint8_t flags = s->flags & kFlagBits;
    if (flags == kSyn && protected_interface(*packet) && !is_verified(s->ip.source)) {
        if (packet->length < kSynMinLength)
            return stage_drop_silently(packet, c_short_syn);
        send_challenge(packet, *s);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    if (flags == kRst) {
        auto& slot = g_syn.challenges[challenge_slot(*packet, s->ip)];
        const std::uint32_t expected = slot.load();
        // An empty slot never matches: a reset whose low bits are 0 must not verify itself.
        if ((expected & kChallengeSet) != 0 && (expected & 0xFFFF) == (s->sequence & 0xFFFF)) {
            slot.store(0);
            const std::uint16_t verified = verified_slot(s->ip.source);
            g_syn.verified[verified].store(verified);
            return stage_drop_silently(packet, c_verified);
        }
    }
    return Verdict::Pass;
}

void SynFloodProtectOff() {
    std::array<HalfOpen*, kHalfOpenBuckets> half_open{};
    std::array<GoodHost*, kGoodHostBuckets> good{};
    {
        WriteGuard guard(g_syn.half_open_lock);
        half_open = g_syn.half_open;
        g_syn.half_open.fill(nullptr);
    }
    {
        WriteGuard guard(g_syn.good_lock);
        good = g_syn.good;
        g_syn.good.fill(nullptr);
    }
    for (auto* record : half_open)
        while (record != nullptr) {
            auto* next = record->next;
            VpnMemFreeSmall(record);
            record = next;
        }
    for (auto* host : good)
        while (host != nullptr) {
            auto* next = host->next;
            VpnMemFreeSmall(host);
            host = next;
        }
}

std::uint32_t SynFloodHalfOpenCount() {
    ReadGuard guard(g_syn.half_open_lock);
    std::uint32_t count = 0;
    for (const auto* record : g_syn.half_open)
        for (; record != nullptr; record = record->next)
            ++count;
    return count;
}

void SynFloodInit() {
    VpnRwLockInit(g_syn.half_open_lock);
    VpnRwLockInit(g_syn.good_lock);
    SynFloodSetParams({});
    for (auto& slot : g_syn.challenges)
        slot.store(0);
    for (auto& slot : g_syn.verified)
        slot.store(0);
    VpnPipelineSetHandler(HandlerSlot::SynFloodSecond, SynFloodReceive2);
    VpnPipelineSetHandler(HandlerSlot::SynFlood, SynFloodReceive);
    VpnPipelineSetHandler(HandlerSlot::SynFloodOutbound, SynFloodTransmit);
}

void SynFloodShutdown() {
    VpnPipelineSetHandler(HandlerSlot::SynFloodSecond, nullptr);
    VpnPipelineSetHandler(HandlerSlot::SynFlood, nullptr);
    VpnPipelineSetHandler(HandlerSlot::SynFloodOutbound, nullptr);
    SynFloodProtectOff();
}

}  // namespace korvell::engine
