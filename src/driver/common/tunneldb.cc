#include "driver/common/tunneldb.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/filter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "messages/catalogue.h"

namespace korvell::engine {
namespace {

constexpr const char* kFile = "tunneldb";
CounterSite c_add_same_id{kFile, 210};
CounterSite c_negative_hit{kFile, 620};

constexpr std::uint8_t kHalfFirst = 0xF0;   // entries A and D
constexpr std::uint8_t kHalfSecond = 0x0F;  // entries B and C
constexpr std::uint8_t kStateLocality = 0x11;
constexpr std::uint8_t kUpperHalf = 0xAA;
constexpr std::uint8_t kLowerHalf = 0xCC;
constexpr std::uint16_t kIkePort = 500;
constexpr std::uint32_t kNoSecondSource = 0xFFFFFFFF;
constexpr std::uint32_t kTagFlags = TunnelTag::kTunnelRequired | TunnelTag::kValid;
constexpr std::uint32_t kSecondsPerMinute = 60;
constexpr std::uint32_t kSwipeSpiMask = 0x3FFF;

// Add steps named in the failure events.
enum class AddStep : std::uint32_t { OuterFirst = 1, InnerFirst, ProtocolChosen = 3, Mirror = 5 };

TunnelDb g_db;
TunnelDbHooks g_hooks;

std::uint32_t swap32(std::uint32_t value) {
    return __builtin_bswap32(value);
}
std::uint16_t swap16(std::uint16_t value) {
    return __builtin_bswap16(value);
}

bool mobile_mode() {
    return g_global.firewall_type == 'M';
}

// The IP protocol of a kind, or nothing for a kind the driver refuses (304 among them).
std::optional<std::uint32_t> kind_protocol(std::uint16_t kind) {
    switch (kind) {
        case 0:
        case 1:
        case 2:
        case tunnel_kind::kSwipeLast:
            return kIpProtocolSwipe;
        case tunnel_kind::kAh:
        case tunnel_kind::kAhEsp:
        case tunnel_kind::kAh | tunnel_kind::kCompressed:
            return kIpProtocolAh;
        case tunnel_kind::kEsp:
        case tunnel_kind::kEsp | tunnel_kind::kCompressed:
            return kIpProtocolEsp;
        default:
            return std::nullopt;
    }
}
bool is_swipe(std::uint16_t kind) {
    return kind <= tunnel_kind::kSwipeLast;
}
std::uint16_t keyable_kind(const Tunnel& tunnel) {
    const auto kind = static_cast<std::uint16_t>(tunnel.sa(0).tunnel_type & tunnel_kind::kKeyableMask);
    return kind == tunnel_kind::kAh || kind == tunnel_kind::kEsp ? kind : 0;
}

// locality: 1 when direction 1's remote gateway is local, plus 2 when direction 2's is.
std::uint32_t locality(const Tunnel& tunnel) {
    std::uint32_t value = 0;
    if (IfByAddress(tunnel.sa(0).remote_gateway) != nullptr)
        value |= 1;
    if (IfByAddress(tunnel.sa(1).remote_gateway) != nullptr)
        value |= 2;
    return value;
}
std::uint8_t state_of(std::uint8_t half, std::uint32_t locality) {
    return static_cast<std::uint8_t>(half & (kStateLocality << locality));
}
bool one_half(std::uint8_t state) {
    return ((state & kUpperHalf) != 0) != ((state & kLowerHalf) != 0);
}

std::uint32_t masked(const TunnelSa& sa) {
    return sa.network & sa.mask;
}
bool contains(std::uint32_t network, std::uint32_t mask, std::uint32_t address) {
    return (address & mask) == network;
}

// Nodes most specific first, so that a walk meets the longest prefixes first.
template <typename Node>
Node& node_for(std::vector<Node>& nodes, std::uint32_t network, std::uint32_t mask) {
    auto at = std::find_if(nodes.begin(), nodes.end(),
                           [&](const Node& n) { return n.network == network && n.mask == mask; });
    if (at != nodes.end())
        return *at;
    auto place = std::find_if(nodes.begin(), nodes.end(),
                              [&](const Node& n) { return std::popcount(n.mask) < std::popcount(mask); });
    Node node;
    node.network = network;
    node.mask = mask;
    return *nodes.insert(place, std::move(node));
}

SpiKey spi_key(const Tunnel& tunnel, std::size_t direction, std::uint32_t protocol) {
    const auto& sa = tunnel.sa(direction);
    const std::uint32_t gateway = is_swipe(sa.tunnel_type) ? sa.local_gateway : sa.remote_gateway;
    return {gateway, sa.spi, protocol};
}

bool same_direction(const TunnelSa& a, const TunnelSa& b) {
    return a.remote_gateway == b.remote_gateway && masked(a) == masked(b) && a.spi == b.spi;
}
// Step 7 of the add: the same kind, filter set, gateways, networks and SPIs, either way round.
bool duplicates(const Tunnel& stored, const Tunnel& fresh) {
    if (stored.sa(0).tunnel_type != fresh.sa(0).tunnel_type ||
        stored.record.filter_set != fresh.record.filter_set)
        return false;
    const bool straight = stored.sa(0).local_gateway == fresh.sa(0).local_gateway &&
                          same_direction(stored.sa(0), fresh.sa(0)) &&
                          same_direction(stored.sa(1), fresh.sa(1));
    const bool crossed = stored.sa(0).local_gateway == fresh.sa(1).local_gateway &&
                         same_direction(stored.sa(0), fresh.sa(1)) &&
                         same_direction(stored.sa(1), fresh.sa(0));
    return straight || crossed;
}

void erase_from(EntryList& list, const Tunnel* tunnel) {
    std::erase_if(list, [tunnel](const TunnelEntry& entry) { return entry.tunnel == tunnel; });
}
void erase_selector(std::uint32_t outer_net, std::uint32_t outer_mask, std::uint32_t inner_net,
                    std::uint32_t inner_mask, const Tunnel* tunnel) {
    auto outer = std::find_if(g_db.selectors.begin(), g_db.selectors.end(), [&](const OuterNode& n) {
        return n.network == outer_net && n.mask == outer_mask;
    });
    if (outer == g_db.selectors.end())
        return;
    auto inner = std::find_if(outer->inner.begin(), outer->inner.end(), [&](const InnerNode& n) {
        return n.network == inner_net && n.mask == inner_mask;
    });
    if (inner != outer->inner.end()) {
        erase_from(inner->entries, tunnel);
        if (inner->entries.empty())
            outer->inner.erase(inner);
    }
    if (outer->inner.empty())
        g_db.selectors.erase(outer);
}
void erase_spi(const SpiKey& key, const Tunnel* tunnel) {
    auto node = g_db.by_spi.find(key);
    if (node == g_db.by_spi.end())
        return;
    erase_from(node->second, tunnel);
    if (node->second.empty())
        g_db.by_spi.erase(node);
}

void release(Tunnel* tunnel) {
    for (auto*& block : tunnel->key_blocks) {
        VpnMemFree(block);
        block = nullptr;
    }
    tunnel->~Tunnel();
    VpnMemFree(tunnel);
}

// Takes every reference of a stored tunnel out of the trees and frees it (exclusive lock held).
TunnelResult remove(Tunnel* tunnel) {
    g_db.by_id.erase(tunnel->id());
    const auto& one = tunnel->sa(0);
    const auto& two = tunnel->sa(1);
    erase_selector(masked(one), one.mask, masked(two), two.mask, tunnel);
    erase_selector(masked(two), two.mask, masked(one), one.mask, tunnel);
    const auto protocol = kind_protocol(one.tunnel_type);
    auto result = TunnelResult::Ok;
    if (protocol) {
        erase_spi(spi_key(*tunnel, 0, *protocol), tunnel);
        erase_spi(spi_key(*tunnel, 1, *protocol), tunnel);
    } else {
        VpnLogEvent(msg::event::TunnelRemoveBadKind, {LogArg::D(one.tunnel_type), LogArg::S("tundb_remove")});
        result = TunnelResult::BadRecord;
    }
    g_db.removal_generation.fetch_add(1, std::memory_order_acq_rel);
    if (g_db.stored > 0)
        --g_db.stored;
    g_global.tunnel_record_count = g_db.stored;
    release(tunnel);
    return result;
}

// Takes an offloaded tunnel's SAs off its adapter; the caller holds the lock exclusively.
void withdraw_offload(Tunnel& tunnel) {
    if (g_hooks.offload_withdraw != nullptr)
        g_hooks.offload_withdraw(tunnel);
}

// Tells the adapter of the SAs withdrawn under the lock just released.
void settle_offload() {
    if (g_hooks.offload_settle != nullptr)
        g_hooks.offload_settle();
}

void raise_change() {
    if (!mobile_mode())
        return;
    SysHost().EventSet({NamedEvent::TunnelChange});
    if (g_hooks.tunnel_change != nullptr)
        g_hooks.tunnel_change();
}

// The add under the exclusive lock; `stored` tells whether the tunnel was kept (a duplicate
// succeeds without being stored).
TunnelResult add_locked(std::span<const std::uint8_t> bytes, bool& stored) {
    stored = false;
    auto* memory = VpnMemAllocZero(sizeof(Tunnel), PoolType::Generic);
    if (memory == nullptr)
        return TunnelResult::NoMemory;
    auto* tunnel = new (memory) Tunnel;
    std::memcpy(&tunnel->record, bytes.data(), sizeof(TunnelRecord));
    tunnel->record.use_count = 1;
    tunnel->last_minute.store(tunnel->record.minute_stamp, std::memory_order_relaxed);
    for (auto& sa : tunnel->record.sa)
        sa.ah_block = sa.esp_block = sa.swipe_block = 0;

    if (auto old = g_db.by_id.find(tunnel->id()); old != g_db.by_id.end()) {
        c_add_same_id.hit();
        withdraw_offload(*old->second);
        remove(old->second);
    }
    // Whether a tunnel is offloaded is the driver's to say.
    tunnel->record.flags = tunnel->record.flags & ~(tunnel_flag::kUnseen | tunnel_flag::kOffloaded);

    const auto kind = tunnel->sa(0).tunnel_type;
    const auto protocol = kind_protocol(kind);
    if (!protocol) {
        VpnLogEvent(msg::event::TunnelAddFailed,
                    {LogArg::D(kind), LogArg::D(static_cast<std::uint32_t>(AddStep::ProtocolChosen)),
                     LogArg::S("VpnTunnelIoctlAddOne")});
        release(tunnel);
        return TunnelResult::BadRecord;
    }
    const auto local = locality(*tunnel);
    if (local == 0 || local == 3) {
        if (local == 3)
            VpnLogEvent(msg::event::TunnelBothGatewaysLocal, {LogArg::T(tunnel->handle())});
        else if (!mobile_mode())
            VpnLogEvent(msg::event::TunnelNoLocalGateway, {LogArg::T(tunnel->handle())});
        release(tunnel);
        return TunnelResult::NotOneLocal;
    }

    const auto& one = tunnel->sa(0);
    const auto& two = tunnel->sa(1);
    auto& inner = node_for(node_for(g_db.selectors, masked(one), one.mask).inner, masked(two), two.mask);
    for (const auto& entry : inner.entries) {
        if (duplicates(*entry.tunnel, *tunnel)) {
            release(tunnel);
            return TunnelResult::Ok;
        }
    }
    auto& mirror = node_for(node_for(g_db.selectors, masked(two), two.mask).inner, masked(one), one.mask);
    // The first lookup may have moved when the mirror node was inserted beside it.
    auto& first =
        node_for(node_for(g_db.selectors, masked(one), one.mask).inner, masked(two), two.mask).entries;
    const bool owned = (tunnel->flags() & tunnel_flag::kOwned) != 0;
    const TunnelEntry a{tunnel, state_of(kHalfFirst, local), kHalfFirst};
    const TunnelEntry b{tunnel, state_of(kHalfSecond, local), kHalfSecond};
    if (owned) {
        first.insert(first.begin(), a);
        mirror.entries.insert(mirror.entries.begin(), b);
    } else {
        first.push_back(a);
        mirror.entries.push_back(b);
    }
    auto& c = g_db.by_spi[spi_key(*tunnel, 0, *protocol)];
    c.insert(c.begin(), TunnelEntry{tunnel, state_of(kHalfSecond, local), kHalfSecond});
    auto& d = g_db.by_spi[spi_key(*tunnel, 1, *protocol)];
    d.insert(d.begin(), TunnelEntry{tunnel, state_of(kHalfFirst, local), kHalfFirst});
    g_db.by_id[tunnel->id()] = tunnel;
    tunnel->record.use_count = tunnel->record.use_count + 5;
    ++g_db.stored;
    g_global.tunnel_record_count = g_db.stored;
    stored = true;
    return TunnelResult::Ok;
}

// Which tunnels a walk may return, and how filters judge the traffic.
struct Probe {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint8_t protocol = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    bool ports = false;
    std::uint32_t selector = 0;
    const VpnPacket* packet = nullptr;  // filters match the packet, else the tuple
};

bool filter_accepts(const Probe& probe, std::uint32_t set) {
    if (set == 0)
        return true;
    if (probe.packet != nullptr)
        return FilterMatchPacket(*probe.packet, set) == 1;
    const ConnectionTuple tuple{probe.source, probe.destination, probe.source_port, probe.destination_port,
                                probe.protocol};
    return FilterMatchTuple(tuple, set) == 1;
}

// IKE between a tunnel's own gateways never enters it.
bool ike_of_gateways(const Probe& probe, const Tunnel& tunnel, std::uint32_t direction) {
    if (probe.protocol != kIpProtocolUdp || !probe.ports ||
        (probe.source_port != kIkePort && probe.destination_port != kIkePort))
        return false;
    if (mobile_mode()) {
        const auto& sa = tunnel.sa(direction);
        return probe.source == sa.local_gateway && probe.destination == sa.remote_gateway;
    }
    const auto& one = tunnel.sa(0);
    return (probe.source == one.remote_gateway && probe.destination_port == kIkePort) ||
           (probe.source == one.local_gateway && probe.source_port == kIkePort);
}

std::uint32_t direction_of(std::uint8_t state) {
    return (state & 0x0F) != 0 ? 1 : 0;
}

bool cache_holds(NegativeCache& cache, std::uint32_t low, std::uint32_t high) {
    auto& entry = cache.entries[VpnNegativeCacheIndex(low, high)];
    const auto load = [](std::uint32_t& word) {
        return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_relaxed);
    };
    return load(entry.generation) == g_db.add_generation.load(std::memory_order_acquire) &&
           load(entry.low) == low && load(entry.high) == high;
}
void cache_note(NegativeCache& cache, std::uint32_t low, std::uint32_t high, std::uint32_t generation) {
    if (cache.busy.test_and_set(std::memory_order_acquire))
        return;
    auto& entry = cache.entries[VpnNegativeCacheIndex(low, high)];
    const auto store = [](std::uint32_t& word, std::uint32_t value) {
        std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_relaxed);
    };
    store(entry.generation, 0);
    store(entry.low, low);
    store(entry.high, high);
    store(entry.generation, generation);
    cache.busy.clear(std::memory_order_release);
}

TunnelMatch walk(const Probe& probe, std::uint8_t mask, NegativeCache& cache) {
    const auto low = std::min(probe.source, probe.destination);
    const auto high = std::max(probe.source, probe.destination);
    const auto generation = g_db.add_generation.load(std::memory_order_acquire);
    if (cache_holds(cache, low, high)) {
        c_negative_hit.hit();
        return {};
    }
    bool visited = false;
    for (const auto& outer : g_db.selectors) {
        if (!contains(outer.network, outer.mask, probe.destination))
            continue;
        for (const auto& inner : outer.inner) {
            if (!contains(inner.network, inner.mask, probe.source))
                continue;
            visited = true;
            for (const auto& entry : inner.entries) {
                if ((entry.state & mask) == 0)
                    continue;
                if (probe.selector != 0 && entry.tunnel->peer_word() != probe.selector)
                    continue;
                if (!filter_accepts(probe, entry.tunnel->record.filter_set) || !one_half(entry.state))
                    continue;
                const auto state = static_cast<std::uint8_t>(entry.state & mask);
                if (ike_of_gateways(probe, *entry.tunnel, direction_of(state)))
                    continue;
                return {entry.tunnel, state, direction_of(state)};
            }
        }
    }
    if (!visited)
        cache_note(cache, low, high, generation);
    return {};
}

// The addresses and ports of an IP packet (host order); the ports only when present.
std::optional<Probe> probe_of(const VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip)
        return std::nullopt;
    Probe probe;
    probe.source = ip->source;
    probe.destination = ip->destination;
    probe.protocol = ip->protocol;
    probe.packet = &packet;
    const auto transport = packet.bytes().subspan(std::min<std::size_t>(ip->header_length, packet.length));
    if ((ip->protocol == kIpProtocolTcp || ip->protocol == kIpProtocolUdp) && !ip->fragment() &&
        transport.size() >= 4) {
        probe.source_port = wire::load<wire::be16>(transport, 0).value_or(0);
        probe.destination_port = wire::load<wire::be16>(transport, 2).value_or(0);
        probe.ports = true;
    }
    return probe;
}

TunnelAnswerTag answer_tag(const TunnelMatch& match) {
    const auto tag = VpnTunnelTag(match);
    return {tag.tunnel_id, tag.identity[0], tag.identity[1], tag.flags};
}

}  // namespace

TunnelDb& VpnTunnelDb() {
    return g_db;
}
TunnelDbHooks& VpnTunnelDbHooks() {
    return g_hooks;
}

std::uint32_t VpnNegativeCacheIndex(std::uint32_t low, std::uint32_t high) {
    const std::uint32_t a = ((low & 0xFF0000u) + ((low >> 16) & 0xFFFFu)) >> 8;
    const std::uint32_t b = ((high & 0xFF0000u) + (high >> 16)) >> 8;
    return ((a ^ b ^ (((high << 24) | b) >> 5)) & 0x3FFu) ^ ((a & 31u) * 32u);
}

TunnelTag VpnTunnelTag(const TunnelMatch& match) {
    TunnelTag tag;
    if (match.tunnel == nullptr)
        return tag;
    tag.tunnel_id = match.tunnel->id() | match.direction;
    tag.identity = {match.tunnel->record.handle, match.tunnel->peer_word()};
    tag.flags = kTagFlags;
    if ((match.tunnel->flags() & tunnel_flag::kPassThrough) != 0)
        tag.flags |= TunnelTag::kPassThrough;
    return tag;
}

TunnelResult VpnTunnelIoctlAddOne(std::span<const std::uint8_t> record) {
    if (record.size() != sizeof(TunnelRecord))
        return TunnelResult::BadRecord;
    bool stored = false;
    TunnelResult result;
    {
        WriteGuard guard(g_db.lock);
        result = add_locked(record, stored);
    }
    settle_offload();
    g_db.add_generation.fetch_add(1, std::memory_order_acq_rel);
    return result;
}

TunnelResult VpnTunnelDelete(std::uint32_t tunnel_id) {
    TunnelResult result = TunnelResult::Refused;
    {
        WriteGuard guard(g_db.lock);
        auto found = g_db.by_id.find(tunnel_id & ~1u);
        if (found == g_db.by_id.end())
            return TunnelResult::Refused;
        withdraw_offload(*found->second);
        result = remove(found->second);
    }
    settle_offload();
    return result;
}

void VpnTunnelFlush() {
    {
        WriteGuard guard(g_db.lock);
        // An offloaded tunnel's SAs leave the adapter with it, as at a delete: a tunnel added
        // again under the same id must not find them still loaded.
        for (auto& [id, tunnel] : g_db.by_id) {
            withdraw_offload(*tunnel);
            release(tunnel);
        }
        g_db.by_id.clear();
        g_db.selectors.clear();
        g_db.by_spi.clear();
        g_db.stored = 0;
        g_global.tunnel_record_count = 0;
        g_db.removal_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    settle_offload();
    VpnMemPurge();
}

namespace {
TunnelResult key_locked(TunnelKeyRequest& request, std::span<const std::uint8_t> key1,
                        std::span<const std::uint8_t> key2) {
    auto* tunnel = VpnTunnelFindById(request.tunnel_id);
    const std::uint32_t length = request.key_block_length;
    if (tunnel == nullptr || length == 0 || length != tunnel->sa(0).key_block_size || key1.size() < length ||
        key2.size() < length || keyable_kind(*tunnel) == 0 || tunnel->key_blocks[0] != nullptr ||
        tunnel->key_blocks[1] != nullptr)
        return TunnelResult::Refused;
    auto* first = static_cast<std::uint8_t*>(VpnMemAlloc(length, PoolType::Generic));
    auto* second = static_cast<std::uint8_t*>(VpnMemAlloc(length, PoolType::Generic));
    if (first == nullptr || second == nullptr) {
        VpnMemFree(first);
        VpnMemFree(second);
        return TunnelResult::Refused;
    }
    std::memcpy(first, key1.data(), length);
    std::memcpy(second, key2.data(), length);
    auto& record = tunnel->record;
    record.bytes_received = (std::uint64_t{request.counters[1]} << 32) |
                            std::uint64_t{static_cast<std::uint32_t>(request.counters[0])};
    record.bytes_sent = (std::uint64_t{request.counters[3]} << 32) |
                        std::uint64_t{static_cast<std::uint32_t>(request.counters[2])};
    tunnel->last_minute.store(VpnTunnelMinutes() - request.minutes, std::memory_order_relaxed);
    record.path_mtu = request.path_mtu;
    record.path_mtu_time = VpnClockNow();
    tunnel->key_blocks = {first, second};
    tunnel->key_block_length = length;
    record.flags = (record.flags | tunnel_flag::kKernelKeyed) & ~tunnel_flag::kKernelUnusable;
    return TunnelResult::Ok;
}
}  // namespace

TunnelResult VpnTunnelKey(TunnelKeyRequest& request, std::span<const std::uint8_t> key1,
                          std::span<const std::uint8_t> key2) {
    TunnelResult result;
    {
        WriteGuard guard(g_db.lock);
        result = key_locked(request, key1, key2);
    }
    if (result == TunnelResult::Ok && g_hooks.offload_offer != nullptr)
        g_hooks.offload_offer(request.tunnel_id);
    return result;
}

namespace {
void answer_counters(TunnelKeyRequest& request, const Tunnel& tunnel) {
    const std::uint64_t received = tunnel.record.bytes_received;
    const std::uint64_t sent = tunnel.record.bytes_sent;
    request.counters = {static_cast<std::uint32_t>(received), static_cast<std::uint32_t>(received >> 32),
                        static_cast<std::uint32_t>(sent), static_cast<std::uint32_t>(sent >> 32)};
    request.minutes = VpnTunnelMinutes() - tunnel.last_minute.load(std::memory_order_relaxed);
    request.path_mtu = tunnel.record.path_mtu;
}

TunnelResult unkey_locked(TunnelKeyRequest& request, std::span<std::uint8_t> key1,
                          std::span<std::uint8_t> key2) {
    auto* tunnel = VpnTunnelFindById(request.tunnel_id);
    if (tunnel == nullptr || keyable_kind(*tunnel) == 0)
        return TunnelResult::Refused;
    auto blocks = tunnel->key_blocks;
    tunnel->key_blocks = {};
    const auto free_blocks = [&blocks] {
        VpnMemFree(blocks[0]);
        VpnMemFree(blocks[1]);
    };
    const bool keyed = (tunnel->flags() & tunnel_flag::kKernelKeyed) != 0;
    const std::uint32_t length = request.key_block_length;
    if (!keyed) {
        free_blocks();
        return TunnelResult::Refused;
    }
    tunnel->record.flags = tunnel->record.flags & ~tunnel_flag::kKernelKeyed;
    withdraw_offload(*tunnel);
    if (blocks[0] == nullptr || blocks[1] == nullptr || length > tunnel->key_block_length ||
        key1.size() < length || key2.size() < length) {
        free_blocks();
        return TunnelResult::Refused;
    }
    answer_counters(request, *tunnel);
    if (length != 0) {
        std::memcpy(key1.data(), blocks[0], length);
        std::memcpy(key2.data(), blocks[1], length);
    }
    free_blocks();
    return TunnelResult::Ok;
}
}  // namespace

TunnelResult VpnTunnelUnkey(TunnelKeyRequest& request, std::span<std::uint8_t> key1,
                            std::span<std::uint8_t> key2) {
    TunnelResult result;
    {
        WriteGuard guard(g_db.lock);
        result = unkey_locked(request, key1, key2);
    }
    settle_offload();
    return result;
}

TunnelResult VpnTunnelQuery(TunnelKeyRequest& request) {
    ReadGuard guard(g_db.lock);
    auto* tunnel = VpnTunnelFindById(request.tunnel_id);
    if (tunnel == nullptr || keyable_kind(*tunnel) == 0)
        return TunnelResult::Refused;
    answer_counters(request, *tunnel);
    request.flags = tunnel->flags();
    request.spi2 = tunnel->sa(1).spi;
    request.spi1 = tunnel->sa(0).spi;
    const bool both = tunnel->key_blocks[0] != nullptr && tunnel->key_blocks[1] != nullptr;
    request.key_block_length = both ? tunnel->key_block_length : 0;
    return TunnelResult::Ok;
}

std::uint32_t VpnTunnelDump(std::span<std::uint8_t> out) {
    ReadGuard guard(g_db.lock);
    if (g_db.by_id.empty() || out.size() < sizeof(std::uint32_t))
        return 0;
    const auto needed = static_cast<std::uint32_t>((g_db.by_id.size() + 1) * sizeof(TunnelDumpEntry));
    if (out.size() < needed) {
        wire::store(out, 0, wire::le32(needed));
        return sizeof(std::uint32_t);
    }
    std::size_t at = 0;
    for (const auto& [id, tunnel] : g_db.by_id) {
        const auto& one = tunnel->sa(0);
        const auto& two = tunnel->sa(1);
        TunnelDumpEntry entry{};
        entry.remote_gateway1 = one.remote_gateway;
        entry.network1 = one.network;
        entry.mask1 = one.mask;
        entry.local_gateway1 = one.local_gateway;
        entry.network2 = two.network;
        entry.mask2 = two.mask;
        entry.flags = tunnel->flags();
        const std::uint16_t mode = tunnel->record.mode;
        std::uint16_t port_or_protocol = 0;
        if (mode == kModeUdpEncapsulation)
            port_or_protocol =
                mobile_mode() ? tunnel->record.udp_port_client : tunnel->record.udp_port_gateway;
        else
            port_or_protocol = (one.tunnel_type & ~tunnel_kind::kCompressed) == tunnel_kind::kEsp
                                   ? kIpProtocolEsp
                                   : kIpProtocolAh;
        entry.port_or_protocol = port_or_protocol;
        entry.mode = static_cast<std::uint8_t>(mode);
        entry.kind = static_cast<std::uint8_t>(one.tunnel_type);
        wire::store(out, at, entry);
        at += sizeof(entry);
    }
    std::memset(out.data() + at, 0, sizeof(TunnelDumpEntry));
    return needed;
}

bool VpnTunnelLookupRecord(TunnelLookupRecord& record) {
    ReadGuard guard(g_db.lock);
    record.answer1 = {};
    record.answer2 = {};
    if (g_db.stored == 0)
        return false;
    Probe probe;
    probe.destination = record.destination;
    probe.protocol = static_cast<std::uint8_t>(record.protocol);
    probe.source_port = record.source_port;
    probe.destination_port = record.destination_port;
    probe.ports = true;
    probe.selector = record.selector;
    bool found = false;
    const auto run = [&](std::uint32_t source, TunnelAnswerTag& answer) {
        record.work = source;
        probe.source = source;
        if (const auto match = walk(probe, kMaskOutgoing, g_db.lookup_cache)) {
            answer = answer_tag(match);
            found = true;
        }
    };
    run(record.source1, record.answer1);
    if (record.source2 != kNoSecondSource)
        run(record.source2, record.answer2);
    return found;
}

std::size_t VpnTunnelDumpText(std::span<char> out) {
    ReadGuard guard(g_db.lock);
    std::size_t at = 0;
    for (const auto& [id, tunnel] : g_db.by_id) {
        if (at + 1 >= out.size())
            break;
        const auto& one = tunnel->sa(0);
        const auto& two = tunnel->sa(1);
        const std::uint16_t kind = one.tunnel_type;
        const int written = VpnSprintf(
            out.data() + at, out.size() - at,
            "\nid:%08x, gw: %08x - %08x, net: %08x - %08x, type: %04x, flag: %08x, spi: %08x-%08x, owner: "
            "%08x",
            static_cast<std::uint32_t>(tunnel->record.tunnel_id), swap32(std::uint32_t{two.remote_gateway}),
            swap32(std::uint32_t{one.remote_gateway}), swap32(masked(two)), swap32(masked(one)),
            static_cast<unsigned>(swap16(kind)), swap32(tunnel->flags()), swap32(std::uint32_t{one.spi}),
            swap32(std::uint32_t{two.spi}), swap32(std::uint32_t{tunnel->record.owner}));
        at += std::min<std::size_t>(static_cast<std::size_t>(std::max(written, 0)), out.size() - at - 1);
    }
    return at;
}

namespace {
ControlAnswer status_of(TunnelResult result) {
    return {result == TunnelResult::Ok ? NtStatus::Success : NtStatus::Unsuccessful, 0};
}
// Key requests: a database refusal completes with its result and no answer bytes.
ControlAnswer key_answer(TunnelResult result, std::span<std::uint8_t> buffer,
                         const TunnelKeyRequest& request) {
    if (result != TunnelResult::Ok)
        return {static_cast<NtStatus>(result), 0};
    wire::store(buffer, 0, request);
    return {NtStatus::Success, sizeof(TunnelKeyRequest)};
}
std::optional<TunnelKeyRequest> key_request(std::span<const std::uint8_t> buffer) {
    return wire::load<TunnelKeyRequest>(buffer, 0);
}
}  // namespace

ControlAnswer VpnTunnelAddRequest(std::span<const std::uint8_t> input) {
    if (input.size() != sizeof(TunnelRecord))
        return {NtStatus::InfoLengthMismatch, 0};
    const auto result = VpnTunnelIoctlAddOne(input);
    if (result == TunnelResult::Ok)
        raise_change();
    return status_of(result);
}

ControlAnswer VpnTunnelDeleteRequest(std::span<const std::uint8_t> input) {
    const auto id = wire::load<wire::le32>(input, 0);
    if (input.size() != sizeof(std::uint32_t) || !id)
        return {NtStatus::InfoLengthMismatch, 0};
    const auto result = VpnTunnelDelete(*id);
    if (result == TunnelResult::Ok) {
        if (g_db.stored == 0)
            VpnMemPurge();
        raise_change();
    }
    return status_of(result);
}

ControlAnswer VpnTunnelFlushRequest() {
    VpnTunnelFlush();
    raise_change();
    return {};
}

ControlAnswer VpnTunnelLookupRequest(std::span<std::uint8_t> buffer) {
    auto record = wire::load<TunnelLookupRecord>(buffer, 0);
    if (!record)
        return {NtStatus::InfoLengthMismatch, 0};
    if (!VpnTunnelLookupRecord(*record))
        return {NtStatus::ObjectNameNotFound, 0};
    wire::store(buffer, 0, *record);
    return {NtStatus::Success, sizeof(TunnelLookupRecord)};
}

ControlAnswer VpnTunnelDumpRequest(std::span<std::uint8_t> out) {
    if (out.size() < sizeof(std::uint32_t))
        return {NtStatus::BufferTooSmall, 0};
    return {NtStatus::Success, VpnTunnelDump(out)};
}

ControlAnswer VpnTunnelKeyRequest(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key1,
                                  std::span<const std::uint8_t> key2) {
    auto request = key_request(buffer);
    if (!request)
        return {NtStatus::InfoLengthMismatch, 0};
    return key_answer(VpnTunnelKey(*request, key1, key2), buffer, *request);
}

ControlAnswer VpnTunnelUnkeyRequest(std::span<std::uint8_t> buffer, std::span<std::uint8_t> key1,
                                    std::span<std::uint8_t> key2) {
    auto request = key_request(buffer);
    if (!request)
        return {NtStatus::InfoLengthMismatch, 0};
    return key_answer(VpnTunnelUnkey(*request, key1, key2), buffer, *request);
}

ControlAnswer VpnTunnelQueryRequest(std::span<std::uint8_t> buffer) {
    auto request = key_request(buffer);
    if (!request)
        return {NtStatus::InfoLengthMismatch, 0};
    return key_answer(VpnTunnelQuery(*request), buffer, *request);
}

bool VpnTunnelSaCovers(const TunnelSa& sa, std::uint32_t address) {
    return contains(masked(sa), sa.mask, address);
}

std::uint32_t VpnTunnelMinutes() {
    return VpnClockNow() / kSecondsPerMinute;
}

Tunnel* VpnTunnelFindById(std::uint32_t tunnel_id) {
    auto found = g_db.by_id.find(tunnel_id & ~1u);
    return found == g_db.by_id.end() ? nullptr : found->second;
}

TunnelMatch VpnTunnelFindForPacket(const VpnPacket& packet, std::uint8_t mask) {
    if (g_db.stored == 0)
        return {};
    const auto probe = probe_of(packet);
    if (!probe)
        return {};
    const auto ip = ip_info(packet.bytes());
    if (ip->protocol == kIpProtocolIcmp && !ip->fragment()) {
        // An ICMP error is judged by the packet it quotes, looked at from the other side.
        const auto message = packet.bytes().subspan(std::min<std::size_t>(ip->header_length, packet.length));
        const auto type = message.empty() ? 0 : message[0];
        const auto quoted =
            message.size() >= kIcmpHeaderSize ? ip_info(message.subspan(kIcmpHeaderSize)) : std::nullopt;
        if ((type == kIcmpUnreachable || type == kIcmpTimeExceeded) && quoted) {
            Probe embedded = *probe;
            embedded.source = quoted->source;
            embedded.destination = quoted->destination;
            embedded.protocol = quoted->protocol;
            embedded.ports = false;
            if (auto match = walk(embedded, mask ^ kMaskEmbeddedFlip, g_db.packet_cache)) {
                match.state = static_cast<std::uint8_t>((match.state << 4) | (match.state >> 4));
                match.direction = direction_of(match.state);
                return match;
            }
        }
    }
    Probe selected = *probe;
    if ((mask & kMaskOutgoing) != 0)
        selected.selector = packet.outbound_tag.identity[1];
    return walk(selected, mask, g_db.packet_cache);
}

TunnelMatch VpnTunnelFindBySpi(const VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || packet.length < ip->header_length)
        return {};
    const auto payload = packet.bytes().subspan(ip->header_length);
    const auto u32 = [&payload](std::size_t at) { return wire::load<wire::be32>(payload, at); };
    std::optional<std::uint32_t> spi;
    std::uint32_t gateway = ip->destination;
    std::uint32_t protocol = ip->protocol;
    bool udp = false;
    switch (ip->protocol) {
        case kIpProtocolUdp: {
            const auto sport = wire::load<wire::be16>(payload, 0);
            const auto dport = wire::load<wire::be16>(payload, 2);
            if (!sport || (*sport != kUdpEncapsulationPort && *dport != kUdpEncapsulationPort))
                return {};
            spi = u32(kUdpHeaderSize + sizeof(std::uint32_t));
            protocol = kIpProtocolEsp;
            udp = true;
            break;
        }
        case kIpProtocolEsp:
            spi = u32(0);
            break;
        case kIpProtocolAh:
            spi = u32(4);
            break;
        case kIpProtocolSwipe:
            if (const auto word = u32(0))
                spi = *word & kSwipeSpiMask;
            gateway = ip->source;
            break;
        default:
            return {};
    }
    if (!spi)
        return {};
    auto node = g_db.by_spi.find(SpiKey{gateway, *spi, protocol});
    if (node == g_db.by_spi.end() || node->second.empty())
        return {};
    const auto& entry = node->second.front();
    const bool upper = (entry.state & kUpperHalf) != 0;
    const bool lower = (entry.state & kLowerHalf) != 0;
    if (upper == lower)
        return {};
    if (udp && entry.tunnel->record.mode != kModeUdpEncapsulation) {
        VpnNoteUnusualPath(UnusualPath::UdpEncapsulationMismatch);
        return {};
    }
    return {entry.tunnel, entry.state, upper ? 0u : 1u};
}

void VpnTunnelDbReadLock() {
    VpnRwLockRead(g_db.lock);
}
void VpnTunnelDbReadUnlock() {
    VpnRwUnlockRead(g_db.lock);
}

void VpnTunnelDbRecheckInterfaces() {
    WriteGuard guard(g_db.lock);
    const auto recompute = [](TunnelEntry& entry) {
        const auto local = locality(*entry.tunnel);
        if (entry.half == kHalfFirst) {  // report each tunnel once
            if (local == 3)
                VpnLogEvent(msg::event::TunnelBothGatewaysLocal, {LogArg::T(entry.tunnel->handle())});
            else if (local == 0 && !mobile_mode())
                VpnLogEvent(msg::event::TunnelNoLocalGateway, {LogArg::T(entry.tunnel->handle())});
        }
        entry.state = state_of(entry.half, local);
    };
    for (auto& outer : g_db.selectors)
        for (auto& inner : outer.inner)
            for (auto& entry : inner.entries)
                recompute(entry);
    for (auto& [key, list] : g_db.by_spi)
        for (auto& entry : list)
            entry.state = state_of(entry.half, locality(*entry.tunnel));
    g_db.add_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t VpnTunnelDeleteForInterface(const Interface& interface) {
    std::vector<std::uint32_t> ids;
    {
        ReadGuard guard(g_db.lock);
        for (const auto& [id, tunnel] : g_db.by_id)
            if (IfOwnsAddress(interface, tunnel->sa(0).local_gateway))
                ids.push_back(id);
    }
    std::uint32_t deleted = 0;
    for (const auto id : ids)
        if (VpnTunnelDelete(id) == TunnelResult::Ok)
            ++deleted;
    return deleted;
}

void VpnTunnelDbInit() {
    VpnRwLockInit(g_db.lock);
    g_db.stored = 0;
    g_db.add_generation = 1;
    g_db.removal_generation = 0;
    g_db.packet_cache.entries = {};
    g_db.lookup_cache.entries = {};
    g_global.tunnel_record_count = 0;
}

void VpnTunnelDbShutdown() {
    VpnTunnelFlush();
    VpnRwLockDestroy(g_db.lock);
}

}  // namespace korvell::engine
