// Engine memory: blocks with a header naming their pool type, counted against the budget; a
// cache of small blocks in 32-byte classes; two free lists of large work areas.
#include "driver/common/vpnmem.h"

#include <atomic>
#include <cstring>

#include "driver/common/host.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "messages/catalogue.h"

namespace korvell::engine {

const std::array<const char*, kPoolTypeCount> kPoolTypeNames = {
    "generic",
    "filter db",
    "group db",
    "transparency db",
    "connection db",
    "tcp 3t conn db",
    "reassembly",
    "RX packet",
    "TX packet",
    "VPN packet",
    "logging",
    "fastpath",
    "forwarding",
    "spoof db",
    "syn-flood db",
    "block host",
    "raw packet capture",
    "free",
    "pre-alloc",
    "recent hosts",
    "packet queue",
    "small work item",
    "large work item",
    "packet extention one",
    "big free paged",
    "big free nonpaged",
    "big paged",
    "big nonpaged",
    "pending free",
};

namespace {

constexpr std::uint32_t kMagicLive = 0xFEDCBA98;
constexpr std::uint32_t kMagicFreed = 0x12345678;
constexpr std::size_t kClassSearch = 6;

enum class Origin : std::uint16_t { General = 0, Cached = 1, Large = 2 };

// The row a block counts under: a pool type, or the cache while it rests there.
constexpr std::uint16_t kRowCache = 0xFFFF;
constexpr std::uint16_t kRowNone = 0xFFFE;  // a type outside the table: counted nowhere

struct BlockHeader {
    std::uint32_t magic;
    std::uint16_t row;
    Origin origin;
    std::uint32_t size;  // including this header
    std::uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);

// A cached block keeps its free-list link where its data was.
struct FreeBlock {
    FreeBlock* next;
};

struct SizeClass {
    std::atomic<std::uint32_t> owner{0};
    FreeBlock* head = nullptr;  // under owner
};

struct LargeList {
    FreeBlock* head = nullptr;  // under the lists' lock
    PoolType free_row;
};

struct Memory {
    std::array<PoolStats, kPoolTypeCount> pools{};
    PoolStats cache{};
    std::array<SizeClass, kSmallBlockClasses> classes{};
    std::array<LargeList, 2> large{{{nullptr, PoolType::BigFreePaged}, {nullptr, PoolType::BigFreeNonpaged}}};
    VpnRwLock large_lock;
    std::atomic<bool> warned{false};
    std::atomic<bool> stopped{false};
    // The Memory section: a node per pool type whose value is its statistics.
    std::array<StatRow, kPoolTypeCount> nodes{};
    std::array<StatRow, 2> fields{};
    bool registered = false;
};
Memory g_memory;

BlockHeader* HeaderOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<std::uint8_t*>(block) - kBlockHeaderSize);
}
void* DataOf(BlockHeader* header) {
    return reinterpret_cast<std::uint8_t*>(header) + kBlockHeaderSize;
}

std::uint16_t RowOf(PoolType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kPoolTypeCount ? static_cast<std::uint16_t>(index) : kRowNone;
}

PoolStats* StatsOf(std::uint16_t row) {
    if (row == kRowCache)
        return &g_memory.cache;
    return row < kPoolTypeCount ? &g_memory.pools[row] : nullptr;
}

void CountIn(std::uint16_t row, std::uint32_t bytes) {
    if (auto* stats = StatsOf(row)) {
        stats->items.add(1);
        stats->bytes.add(bytes);
    }
}

void CountOut(std::uint16_t row, std::uint32_t bytes) {
    if (auto* stats = StatsOf(row)) {
        stats->items.sub(1);
        stats->bytes.sub(bytes);
    }
}

void NoteInternalError() {
    g_global.internal_error_count.add(1);
}

// Step 1 of every allocation: false when the budget is spent.
bool BudgetAllows(bool large_request) {
    const std::uint64_t used = g_global.current_memory;
    const std::uint64_t budget = g_global.max_memory;
    if (used <= budget / 2)
        g_memory.warned.store(false, std::memory_order_relaxed);
    if (used > budget) {
        g_global.bad_memory_count.add(1);
        SysHost().ScheduleMemoryPurge();
        return false;
    }
    if (used > budget / 4 * 3 && !g_memory.warned.exchange(true)) {
        if (large_request)
            SysHost().ScheduleMemoryPurge();
        VpnLogEvent(msg::event::EngineMemoryHigh);
    }
    return true;
}

// A block of `size` usable bytes from the system, counted under `row`.
void* TakeFromSystem(std::size_t size, std::uint16_t row, Origin origin) {
    const std::size_t total = size + kBlockHeaderSize;
    auto* header = static_cast<BlockHeader*>(SysMemAlloc(total));
    if (header == nullptr) {
        g_global.bad_memory_count.add(1);
        return nullptr;
    }
    g_global.current_memory.add(static_cast<std::uint32_t>(total));
    *header = {kMagicLive, row, origin, static_cast<std::uint32_t>(total), 0};
    CountIn(row, header->size);
    return DataOf(header);
}

void ReturnToSystem(BlockHeader* header) {
    CountOut(header->row, header->size);
    g_global.current_memory.sub(header->size);
    header->magic = kMagicFreed;
    SysMemFree(header, header->size);
}

bool Own(SizeClass& size_class) {
    std::uint32_t expected = 0;
    return size_class.owner.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}
void Release(SizeClass& size_class) {
    size_class.owner.store(0, std::memory_order_release);
}

std::size_t ClassOf(std::size_t size) {
    return (size + kSmallBlockStep - 1) / kSmallBlockStep;
}

LargeList& ListFor(std::uint16_t row) {
    return row == RowOf(PoolType::BigPaged) ? g_memory.large[0] : g_memory.large[1];
}

bool IsLargeFreeRow(std::uint16_t row) {
    return row == RowOf(PoolType::BigFreePaged) || row == RowOf(PoolType::BigFreeNonpaged);
}

void FreeLarge(BlockHeader* header) {
    if (IsLargeFreeRow(header->row)) {
        NoteInternalError();  // already on a list
        return;
    }
    auto guard = WriteGuard::Try(g_memory.large_lock);
    if (!guard.owns()) {
        ReturnToSystem(header);
        return;
    }
    auto& list = ListFor(header->row);
    CountOut(header->row, header->size);
    header->row = RowOf(list.free_row);
    CountIn(header->row, header->size);
    auto* block = static_cast<FreeBlock*>(DataOf(header));
    block->next = list.head;
    list.head = block;
}

}  // namespace

void* VpnMemAlloc(std::size_t size, PoolType type) {
    if (!BudgetAllows(false))
        return nullptr;
    return TakeFromSystem(size, RowOf(type), Origin::General);
}

void* VpnMemAllocZero(std::size_t size, PoolType type) {
    void* block = VpnMemAlloc(size, type);
    if (block != nullptr)
        std::memset(block, 0, size);
    return block;
}

void VpnMemFree(void* block) {
    if (block == nullptr)
        return;
    auto* header = HeaderOf(block);
    if (header->magic != kMagicLive) {
        NoteInternalError();  // not an engine block, or freed already: leave it alone
        return;
    }
    if (header->origin == Origin::Large)
        return;  // large buffers go back with VpnMemFreeSmall
    ReturnToSystem(header);
}

void* VpnMemAllocSmall(std::size_t size, PoolType type) {
    const std::size_t wanted = ClassOf(size == 0 ? 1 : size);
    if (wanted * kSmallBlockStep >= kSmallBlockLimit)
        return VpnMemAlloc(size, type);
    std::size_t tried = wanted;
    bool owned = false;
    for (std::size_t index = wanted; index < wanted + kClassSearch && index < kSmallBlockClasses; ++index) {
        tried = index;
        auto& size_class = g_memory.classes[index];
        if (!Own(size_class))
            continue;
        owned = true;
        auto* block = size_class.head;
        if (block != nullptr)
            size_class.head = block->next;
        Release(size_class);
        if (block != nullptr) {
            auto* header = HeaderOf(block);
            CountOut(kRowCache, header->size);
            header->row = RowOf(type);
            CountIn(header->row, header->size);
            return block;
        }
        break;  // an owned but empty class ends the search
    }
    void* block = VpnMemAlloc(tried * kSmallBlockStep, type);
    if (block != nullptr && owned)
        HeaderOf(block)->origin = Origin::Cached;
    return block;
}

void VpnMemFreeSmall(void* block) {
    if (block == nullptr)
        return;
    auto* header = HeaderOf(block);
    if (header->magic != kMagicLive || header->row == kRowCache) {
        NoteInternalError();  // a double free
        return;
    }
    switch (header->origin) {
        case Origin::General:
            ReturnToSystem(header);
            return;
        case Origin::Large:
            FreeLarge(header);
            return;
        case Origin::Cached:
            break;
    }
    auto& size_class = g_memory.classes[(header->size - kBlockHeaderSize) / kSmallBlockStep];
    if (!Own(size_class)) {
        ReturnToSystem(header);
        return;
    }
    CountOut(header->row, header->size);
    header->row = kRowCache;
    CountIn(kRowCache, header->size);
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = size_class.head;
    size_class.head = free_block;
    Release(size_class);
}

void* VpnMemAllocLarge(std::size_t size, PoolType type) {
    if (size < kSmallBlockLimit)
        return VpnMemAllocSmall(size, PoolType::SmallWorkItem);
    if (size >= kLargeBufferUsable)
        return nullptr;
    if (!BudgetAllows(true))
        return nullptr;
    const auto row = RowOf(type);
    {
        WriteGuard guard(g_memory.large_lock);
        auto& list = ListFor(row);
        if (auto* block = list.head) {
            list.head = block->next;
            auto* header = HeaderOf(block);
            CountOut(header->row, header->size);
            header->row = row;
            CountIn(row, header->size);
            return block;
        }
    }
    return TakeFromSystem(kLargeBufferBlock - kBlockHeaderSize, row, Origin::Large);
}

void VpnMemPurge() {
    for (auto& size_class : g_memory.classes) {
        while (!Own(size_class)) {
        }
        auto* block = size_class.head;
        size_class.head = nullptr;
        Release(size_class);
        while (block != nullptr) {
            auto* next = block->next;
            ReturnToSystem(HeaderOf(block));
            block = next;
        }
    }
    WriteGuard guard(g_memory.large_lock);
    for (auto& list : g_memory.large) {
        while (auto* block = list.head) {
            list.head = block->next;
            ReturnToSystem(HeaderOf(block));
        }
    }
}

void VpnMemInit() {
    VpnRwLockInit(g_memory.large_lock);
    g_memory.warned.store(false);
    g_memory.stopped.store(false);
}

void VpnMemShutdown() {
    VpnMemPurge();
    g_memory.stopped.store(true);
    g_memory.registered = false;
}

void VpnMemRegisterStats() {
    if (g_memory.stopped.load() || g_memory.registered)
        return;
    auto* section = VpnStatsLookup("Memory", true);
    if (section == nullptr)
        return;
    g_memory.fields[0] = StatField("bytes", StatType::Int, offsetof(PoolStats, bytes), false);
    g_memory.fields[1] = StatField("items", StatType::Int, offsetof(PoolStats, items), false);
    // Rows are added at the front, so "items" lists before "bytes".
    g_memory.fields[1].link = &g_memory.fields[0];
    g_memory.fields[0].link = nullptr;
    for (std::size_t index = 0; index < kPoolTypeCount; ++index) {
        auto& node = g_memory.nodes[index];
        node = StatNode(kPoolTypeNames[index]);
        node.value = &g_memory.pools[index];
        node.children = &g_memory.fields[1];
        VpnStatsAddChild(*section, node);
    }
    g_memory.registered = true;
}

const PoolStats& VpnMemPoolStats(PoolType type) {
    return g_memory.pools[static_cast<std::size_t>(type)];
}
const PoolStats& VpnMemCacheStats() {
    return g_memory.cache;
}

}  // namespace korvell::engine
