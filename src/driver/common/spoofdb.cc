#include "driver/common/spoofdb.h"

#include <array>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine {

namespace {

struct AllowedInterface {
    AllowedInterface* next = nullptr;
    Interface* interface = nullptr;
};

struct SpoofEntry {
    SpoofEntry* next = nullptr;
    std::uint32_t network = 0;  // host order
    std::uint32_t mask = 0;
    std::uint32_t order = 0;  // the mask as stored by the loader, the key of the list's order
    AllowedInterface* allowed = nullptr;
};

inline constexpr std::size_t kBlockBuckets = 1024;

struct BlockedHost {
    BlockedHost* next = nullptr;
    std::uint32_t address = 0;  // host order
    std::uint32_t packets = 0;
    std::uint64_t bytes = 0;
};

struct SourceTables {
    VpnRwLock spoof_lock;
    SpoofEntry* spoof = nullptr;
    VpnRwLock block_lock;
    std::array<BlockedHost*, kBlockBuckets> blocked{};
};
SourceTables g_tables;

CounterSite c_spoof{"spoofdb", 394};
CounterSite c_block_no_memory{"blockhost", 101};
CounterSite c_block_remove_absent{"blockhost", 224};
CounterSite c_block_query_absent{"blockhost", 285};
CounterSite c_block_counted{"blockhost", 397};
CounterSite c_block_freed{"blockhost", 416};

template <typename T>
T* allocate(PoolType pool) {
    void* memory = VpnMemAllocSmall(sizeof(T), pool);
    return memory == nullptr ? nullptr : new (memory) T{};
}

void free_entry(SpoofEntry* entry) {
    while (entry->allowed != nullptr) {
        auto* next = entry->allowed->next;
        VpnMemFreeSmall(entry->allowed);
        entry->allowed = next;
    }
    VpnMemFreeSmall(entry);
}

// Bucket: the low two bits of the third octet, then the fourth octet.
std::size_t bucket_of(std::uint32_t address) {
    return ((address >> 8) & 3u) * 256u + (address & 0xFFu);
}

// Caller holds the block lock.
BlockedHost** find_host(std::uint32_t address) {
    BlockedHost** at = &g_tables.blocked[bucket_of(address)];
    while (*at != nullptr && (*at)->address != address)
        at = &(*at)->next;
    return at;
}

void fill(BlockHostRecord& record, const BlockedHost& host) {
    record.packets = host.packets;
    record.bytes = host.bytes;
}

}  // namespace

SpoofResult SpoofAdd(const SpoofAddRecord& record) {
    Interface* interface = IfByAddress(record.adapter);
    if (interface == nullptr)
        return SpoofResult::NoAdapter;
    auto* allowed = allocate<AllowedInterface>(PoolType::SpoofDb);
    if (allowed == nullptr)
        return SpoofResult::NoMemory;
    allowed->interface = interface;
    const std::uint32_t network = record.network;
    const std::uint32_t mask = record.mask;
    // The order key is the mask as a 32-bit number in memory order, as the loader stored it.
    const std::uint32_t order = __builtin_bswap32(mask);

    WriteGuard guard(g_tables.spoof_lock);
    SpoofEntry** at = &g_tables.spoof;
    for (; *at != nullptr; at = &(*at)->next) {
        if ((*at)->network == network && (*at)->mask == mask) {
            AllowedInterface** tail = &(*at)->allowed;
            while (*tail != nullptr)
                tail = &(*tail)->next;
            *tail = allowed;
            return SpoofResult::Done;
        }
    }
    auto* entry = allocate<SpoofEntry>(PoolType::SpoofDb);
    if (entry == nullptr) {
        VpnMemFreeSmall(allowed);
        return SpoofResult::NoMemory;
    }
    entry->network = network;
    entry->mask = mask;
    entry->order = order;
    entry->allowed = allowed;
    // Behind every entry of an equal or larger mask.
    at = &g_tables.spoof;
    while (*at != nullptr && (*at)->order >= order)
        at = &(*at)->next;
    entry->next = *at;
    *at = entry;
    return SpoofResult::Done;
}

void SpoofFlush() {
    SpoofEntry* list = nullptr;
    {
        WriteGuard guard(g_tables.spoof_lock);
        list = g_tables.spoof;
        g_tables.spoof = nullptr;
    }
    while (list != nullptr) {
        auto* next = list->next;
        free_entry(list);
        list = next;
    }
}

void SpoofForgetInterface(const Interface& interface) {
    AllowedInterface* removed = nullptr;
    {
        WriteGuard guard(g_tables.spoof_lock);
        for (SpoofEntry* entry = g_tables.spoof; entry != nullptr; entry = entry->next) {
            for (AllowedInterface** at = &entry->allowed; *at != nullptr;) {
                AllowedInterface* allowed = *at;
                if (allowed->interface == &interface) {
                    *at = allowed->next;
                    allowed->next = removed;
                    removed = allowed;
                } else {
                    at = &allowed->next;
                }
            }
        }
    }
    while (removed != nullptr) {
        auto* next = removed->next;
        VpnMemFreeSmall(removed);
        removed = next;
    }
}

BlockHostResult BlockHostAdd(const BlockHostRecord& record) {
    const std::uint32_t address = record.host;
    WriteGuard guard(g_tables.block_lock);
    BlockedHost** at = find_host(address);
    if (*at != nullptr) {
        (*at)->packets = record.packets;
        (*at)->bytes = record.bytes;
        return BlockHostResult::Done;
    }
    auto* host = allocate<BlockedHost>(PoolType::BlockHost);
    if (host == nullptr) {
        c_block_no_memory.hit();
        return BlockHostResult::Refused;
    }
    host->address = address;
    host->packets = record.packets;
    host->bytes = record.bytes;
    auto& head = g_tables.blocked[bucket_of(address)];
    host->next = head;
    head = host;
    return BlockHostResult::Done;
}

void BlockHostFlush() {
    std::array<BlockedHost*, kBlockBuckets> lists{};
    {
        WriteGuard guard(g_tables.block_lock);
        lists = g_tables.blocked;
        g_tables.blocked.fill(nullptr);
    }
    for (auto* host : lists) {
        while (host != nullptr) {
            auto* next = host->next;
            VpnMemFreeSmall(host);
            host = next;
        }
    }
}

BlockHostResult BlockHostRemove(BlockHostRecord& record) {
    BlockedHost* host = nullptr;
    {
        WriteGuard guard(g_tables.block_lock);
        BlockedHost** at = find_host(record.host);
        host = *at;
        if (host != nullptr)
            *at = host->next;
    }
    if (host == nullptr) {
        c_block_remove_absent.hit();
        return BlockHostResult::Refused;
    }
    fill(record, *host);
    VpnMemFreeSmall(host);
    return BlockHostResult::Done;
}

BlockHostResult BlockHostQuery(BlockHostRecord& record) {
    WriteGuard guard(g_tables.block_lock);
    const BlockedHost* host = *find_host(record.host);
    if (host == nullptr) {
        c_block_query_absent.hit();
        return BlockHostResult::Refused;
    }
    fill(record, *host);
    return BlockHostResult::Done;
}

Verdict SpoofCheck(VpnPacket* packet) {
    if (g_callout.spoof_check == 0)
        return Verdict::Pass;
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    bool spoofed = false;
    {
        ReadGuard guard(g_tables.spoof_lock);
        const SpoofEntry* entry = g_tables.spoof;
        while (entry != nullptr && ((ip->source ^ entry->network) & entry->mask) != 0)
            entry = entry->next;
        if (entry != nullptr) {
            spoofed = true;
            for (const auto* allowed = entry->allowed; allowed != nullptr; allowed = allowed->next)
                if (allowed->interface == packet->interface)
                    spoofed = false;
        }
    }
    if (!spoofed)
        return Verdict::Pass;
    return stage_drop(packet, c_spoof, DropReason::PossibleSpoof);
}

Verdict BlockHostCheck(VpnPacket* packet) {
    if (g_callout.block_host == 0)
        return Verdict::Pass;
    const auto ip = ip_info(packet->bytes());
    if (!ip)
        return Verdict::Pass;
    bool blocked = false;
    {
        WriteGuard guard(g_tables.block_lock);
        if (BlockedHost* host = *find_host(ip->source)) {
            ++host->packets;
            host->bytes += packet->length;
            blocked = true;
        }
    }
    if (!blocked)
        return Verdict::Pass;
    c_block_counted.hit();
    return stage_drop_silently(packet, c_block_freed);
}

std::size_t SpoofDump(std::span<char> out) {
    TextOut text(out);
    WriteGuard guard(g_tables.spoof_lock);
    for (const auto* entry = g_tables.spoof; entry != nullptr; entry = entry->next) {
        text.add("\nNet %08x@%08x is allowed on following adapters:", entry->network, entry->mask);
        for (const auto* allowed = entry->allowed; allowed != nullptr; allowed = allowed->next)
            text.add("\n  %08x", allowed->interface->primary_address());
    }
    return text.used();
}

std::size_t BlockHostDump(std::span<char> out) {
    TextOut text(out);
    WriteGuard guard(g_tables.block_lock);
    text.add("Address,Number of Discarded Packets");
    for (const auto* host : g_tables.blocked)
        for (; host != nullptr; host = host->next)
            text.add("\n%08x,%d", host->address, static_cast<int>(host->packets));
    return text.used();
}

void SpoofInit() {
    VpnRwLockInit(g_tables.spoof_lock);
    VpnRwLockInit(g_tables.block_lock);
    VpnPipelineSetHandler(HandlerSlot::SpoofCheck, SpoofCheck);
    VpnPipelineSetHandler(HandlerSlot::BlockedHost, BlockHostCheck);
}

void SpoofShutdown() {
    VpnPipelineSetHandler(HandlerSlot::SpoofCheck, nullptr);
    VpnPipelineSetHandler(HandlerSlot::BlockedHost, nullptr);
    SpoofFlush();
    BlockHostFlush();
}

}  // namespace korvell::engine
