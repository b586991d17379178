// Engine memory (vpnmem): every allocation names a pool type and counts against the engine's budget
// (Global/Max_Memory). Small blocks come from a cache of 32-byte size classes so that the
// packet path does not reach the system allocator; large compression work areas are kept on
// two free lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/common/param.h"

namespace korvell::engine {

// Pool types, in the order of the Memory section of the parameter tree.
enum class PoolType : std::uint8_t {
    Generic = 0,
    FilterDb,
    GroupDb,
    TransparencyDb,
    ConnectionDb,
    Tcp3tConnDb,
    Reassembly,
    RxPacket,
    TxPacket,
    VpnPacket,
    Logging,
    Fastpath,
    Forwarding,
    SpoofDb,
    SynFloodDb,
    BlockHost,
    RawPacketCapture,
    Free,
    PreAlloc,
    RecentHosts,
    PacketQueue,
    SmallWorkItem,
    LargeWorkItem,
    PacketExtentionOne,
    BigFreePaged,
    BigFreeNonpaged,
    BigPaged,
    BigNonpaged,
    PendingFree,
};
inline constexpr std::size_t kPoolTypeCount = 29;

// The display names of the pool types, as the Memory section lists them.
extern const std::array<const char*, kPoolTypeCount> kPoolTypeNames;

// Live allocations of one pool type.
struct PoolStats {
    Param32 items;
    Param32 bytes;
};

inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::uint32_t kSmallBlockStep = 32;
inline constexpr std::size_t kSmallBlockClasses = 96;
inline constexpr std::size_t kSmallBlockLimit = 3072;  // blocks of this size or more are never cached
inline constexpr std::size_t kLargeBufferBlock = 69568;
inline constexpr std::size_t kLargeBufferUsable = 69548;

void* VpnMemAlloc(std::size_t size, PoolType type);
void* VpnMemAllocZero(std::size_t size, PoolType type);
void VpnMemFree(void* block);  // accepts null

// The cached variant for descriptors, list items and other small records.
void* VpnMemAllocSmall(std::size_t size, PoolType type);
void VpnMemFreeSmall(void* block);  // accepts null; also frees large buffers

// A work area of 3072 to 69547 bytes; smaller sizes are served as small work items, larger
// ones refused. Freed with VpnMemFreeSmall.
void* VpnMemAllocLarge(std::size_t size, PoolType type);

// Empties the small-block cache and both large-buffer lists.
void VpnMemPurge();

// Start (locks and empty caches) and stop (purge, then further registrations are inert).
void VpnMemInit();
void VpnMemShutdown();
// Publishes the Memory section; needs the parameter tree.
void VpnMemRegisterStats();

// Statistics of one pool type, and of the blocks that rest in the cache.
const PoolStats& VpnMemPoolStats(PoolType type);
const PoolStats& VpnMemCacheStats();

}  // namespace korvell::engine
