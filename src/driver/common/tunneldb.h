// The driver's tunnel database: its own copy of every tunnel the tunnel daemon loads, found by
// id, by the pair of protected networks (the tunnel a clear packet must enter or should have
// come out of) and by gateway, SPI and protocol (the tunnel an arriving IPsec packet belongs
// to), with the kernel copies of its keys and its counters.
//
// One engine reader/writer lock guards everything: control requests take it exclusively, the
// packet path takes it shared for as long as it uses a tunnel pointer it found.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "driver/common/status.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "lib/libvpn/tunnel_record.h"
#include "platform/wire.h"

namespace korvell::engine {

struct Interface;

using vpn::TunnelRecord;
using vpn::TunnelSa;

namespace tunnel_flag {
inline constexpr std::uint32_t kUnseen = 0x1;
inline constexpr std::uint32_t kDynamic = 0x2;    // keyed by the key exchange
inline constexpr std::uint32_t kOffloaded = 0x4;  // both SAs are on an adapter
inline constexpr std::uint32_t kPassThrough = 0x10;
inline constexpr std::uint32_t kKernelKeyed = 0x10000;
inline constexpr std::uint32_t kKernelUnusable = 0x20000;
inline constexpr std::uint32_t kKernelAllowed = 0x40000;
inline constexpr std::uint32_t kKernelReady = kKernelKeyed | kKernelAllowed;
inline constexpr std::uint32_t kKernelStateMask = kKernelKeyed | kKernelUnusable | kKernelAllowed;
inline constexpr std::uint32_t kCheckSequence = 0x100000;
inline constexpr std::uint32_t kOwned = 0x200000;
}  // namespace tunnel_flag

namespace transform_option {
inline constexpr std::uint32_t kNumbered = 1u << 4;
inline constexpr std::uint32_t kStopBeforeWrap = 1u << 12;
}  // namespace transform_option

// Kinds of a direction block.
namespace tunnel_kind {
inline constexpr std::uint16_t kSwipeLast = 3;
inline constexpr std::uint16_t kAh = 16;
inline constexpr std::uint16_t kEsp = 32;
inline constexpr std::uint16_t kAhEsp = 48;
inline constexpr std::uint16_t kCompressed = 0x100;
inline constexpr std::uint16_t kKeyableMask = 0x30;
}  // namespace tunnel_kind

inline constexpr std::uint16_t kModeUdpEncapsulation = 2;
inline constexpr std::uint8_t kIpProtocolEsp = 50;
inline constexpr std::uint8_t kIpProtocolAh = 51;
inline constexpr std::uint8_t kIpProtocolSwipe = 94;
inline constexpr std::uint8_t kIpProtocolIpComp = 108;
inline constexpr std::uint16_t kUdpEncapsulationPort = 786;

// Engine results of the database.
enum class TunnelResult : std::uint32_t {
    Ok = 0,
    BadRecord = 1,
    NoMemory = 2,
    Refused = 5,
    NotOneLocal = 7,
    IdTree = 8,
};

// Lookup masks of the state bits.
inline constexpr std::uint8_t kMaskOutgoing = 0xCA;
inline constexpr std::uint8_t kMaskArriving = 0x24;
inline constexpr std::uint8_t kMaskEmbeddedFlip = 0xEE;

inline constexpr std::uint32_t kMaxReplayWords = 16;

// The driver's tunnel object: the record, the kernel copies of the keys of its keyed kind, and
// the replay window of the kernel path (its highest number and bitmap words).
struct Tunnel {
    TunnelRecord record{};
    std::array<std::uint8_t*, 2> key_blocks{};  // directions 1 and 2, key_block_length bytes each
    std::uint32_t key_block_length = 0;
    std::uint32_t replay_highest = 0;
    std::array<std::uint32_t, kMaxReplayWords> replay_bitmap{};
    // Per direction, the SA on an adapter that offloads the tunnel: written under the exclusive
    // lock while the tunnel carries kOffloaded.
    struct OffloadedSa {
        std::uint32_t handle = 0;
        std::uint8_t state = 0;  // bit 0: on the adapter
    };
    std::array<OffloadedSa, 2> offloaded_sa{};
    // The minute of the last packet (VpnTunnelMinutes). Packet threads stamp it under the shared
    // lock, so it lives beside the record as a relaxed atomic; the added record's minute_stamp
    // only gives its first value.
    std::atomic<std::uint32_t> last_minute{0};

    std::uint32_t id() const { return record.tunnel_id & ~1u; }
    std::uint32_t flags() const { return record.flags; }
    const TunnelSa& sa(std::size_t index) const { return record.sa[index]; }
    // The handle's third word as the record holds it: tags and headers carry its bytes.
    std::uint32_t peer_word() const {
        std::uint32_t word = 0;
        std::memcpy(&word, &record.peer, sizeof(word));
        return word;
    }
    std::array<std::uint32_t, 3> handle() const { return {record.tunnel_id, record.handle, peer_word()}; }
};

// A tunnel and the half of it that matched: direction 0 (the first block) or 1.
struct TunnelMatch {
    Tunnel* tunnel = nullptr;
    std::uint8_t state = 0;
    std::uint32_t direction = 0;
    explicit operator bool() const { return tunnel != nullptr; }
};

// The 56-byte record of TUNNEL_KEY, TUNNEL_UNKEY and TUNNEL_QUERY. The two key blocks travel
// beside it; the pointer slots only say that the caller gave them.
struct TunnelKeyRequest {
    wire::le32 tunnel_id;
    wire::le32 key_block_length;
    std::array<wire::le32, 4> counters;
    wire::le32 minutes;
    wire::le16 path_mtu;
    wire::le16 unused30;
    wire::le32 flags;
    wire::le32 spi2;
    wire::le32 spi1;
    wire::le32 key_block1;
    wire::le32 key_block2;
    wire::le32 unused52;
};
static_assert(sizeof(TunnelKeyRequest) == 56);

// The 80-byte record of TUNNEL_LOOKUP.
struct TunnelAnswerTag {
    wire::le32 tunnel_id;
    wire::le32 word2;
    wire::le32 word3;
    wire::le32 flags;
};
struct TunnelLookupRecord {
    std::array<std::uint8_t, 12> unused0;
    wire::le32 selector;
    wire::le32 unused16;
    TunnelAnswerTag answer1;
    TunnelAnswerTag answer2;
    wire::le32 unused52;
    wire::be32 source1;
    wire::be32 source2;  // 0xFFFFFFFF: none
    wire::be32 work;
    wire::be32 destination;
    wire::be16 source_port;
    wire::be16 destination_port;
    wire::le32 protocol;
};
static_assert(sizeof(TunnelLookupRecord) == 80);

// One 32-byte entry of TUNNEL_DUMP.
struct TunnelDumpEntry {
    wire::be32 remote_gateway1;
    wire::be32 network1;
    wire::be32 mask1;
    wire::be32 local_gateway1;
    wire::be32 network2;
    wire::be32 mask2;
    wire::le32 flags;
    wire::le16 port_or_protocol;
    std::uint8_t mode;
    std::uint8_t kind;
};
static_assert(sizeof(TunnelDumpEntry) == 32);

inline constexpr std::size_t kNegativeCacheSize = 1024;
struct NegativeEntry {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t generation = 0;
};
struct NegativeCache {
    std::atomic_flag busy;
    std::array<NegativeEntry, kNegativeCacheSize> entries{};
};

// One reference of a tunnel in a selector or SPI list.
struct TunnelEntry {
    Tunnel* tunnel = nullptr;
    std::uint8_t state = 0;
    std::uint8_t half = 0;
};
using EntryList = std::vector<TunnelEntry>;

// A prefix and its list or its inner prefixes; kept most specific first.
struct InnerNode {
    std::uint32_t network = 0;  // host order, already masked
    std::uint32_t mask = 0;
    EntryList entries;
};
struct OuterNode {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    std::vector<InnerNode> inner;
};
using SpiKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // gateway, SPI, protocol

struct TunnelDb {
    VpnRwLock lock;
    std::map<std::uint32_t, Tunnel*> by_id;
    std::vector<OuterNode> selectors;
    std::map<SpiKey, EntryList> by_spi;
    std::uint32_t stored = 0;
    std::atomic<std::uint32_t> add_generation{1};
    std::atomic<std::uint32_t> removal_generation{0};
    NegativeCache packet_cache;
    NegativeCache lookup_cache;
};
TunnelDb& VpnTunnelDb();

// Index of an address pair in the negative caches.
std::uint32_t VpnNegativeCacheIndex(std::uint32_t low, std::uint32_t high);

// What the database calls elsewhere; empty hooks do nothing.
struct TunnelDbHooks {
    // Raised in mobile mode when tunnels were added, deleted or flushed.
    void (*tunnel_change)() = nullptr;
    // Task offload of the adapter (none on hosts without it). A withdrawal, under the exclusive
    // lock, takes a tunnel's SAs off it; the adapter is told by the settling that follows once
    // the lock is released, so that no packet waits for the adapter's answers. The offer of a
    // tunnel just keyed comes after the lock too: it takes the lock shared itself.
    void (*offload_withdraw)(Tunnel& tunnel) = nullptr;
    void (*offload_settle)() = nullptr;
    void (*offload_offer)(std::uint32_t tunnel_id) = nullptr;
};
TunnelDbHooks& VpnTunnelDbHooks();

// The engine interface.
TunnelResult VpnTunnelIoctlAddOne(std::span<const std::uint8_t> record);
TunnelResult VpnTunnelDelete(std::uint32_t tunnel_id);
void VpnTunnelFlush();
// Key blocks beside the request, key_block_length bytes each.
TunnelResult VpnTunnelKey(TunnelKeyRequest& request, std::span<const std::uint8_t> key1,
                          std::span<const std::uint8_t> key2);
// Copies the detached blocks into the given buffers (request length bytes each).
TunnelResult VpnTunnelUnkey(TunnelKeyRequest& request, std::span<std::uint8_t> key1,
                            std::span<std::uint8_t> key2);
TunnelResult VpnTunnelQuery(TunnelKeyRequest& request);
// Answers the bytes written: 0 with no tunnels, 4 carrying the needed size when `out` is short.
std::uint32_t VpnTunnelDump(std::span<std::uint8_t> out);
bool VpnTunnelLookupRecord(TunnelLookupRecord& record);
// The diagnostic text: one line per tunnel; answers the characters written.
std::size_t VpnTunnelDumpText(std::span<char> out);

// The control requests on their system buffers: status and bytes answered.
ControlAnswer VpnTunnelAddRequest(std::span<const std::uint8_t> input);
ControlAnswer VpnTunnelDeleteRequest(std::span<const std::uint8_t> input);
ControlAnswer VpnTunnelFlushRequest();
ControlAnswer VpnTunnelLookupRequest(std::span<std::uint8_t> buffer);
ControlAnswer VpnTunnelDumpRequest(std::span<std::uint8_t> out);
// TUNNEL_KEY, TUNNEL_UNKEY and TUNNEL_QUERY: the 56 bytes in and out, the key blocks beside.
ControlAnswer VpnTunnelKeyRequest(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key1,
                                  std::span<const std::uint8_t> key2);
ControlAnswer VpnTunnelUnkeyRequest(std::span<std::uint8_t> buffer, std::span<std::uint8_t> key1,
                                    std::span<std::uint8_t> key2);
ControlAnswer VpnTunnelQueryRequest(std::span<std::uint8_t> buffer);

// Lookups; the caller holds the shared lock for as long as it uses the tunnel.
Tunnel* VpnTunnelFindById(std::uint32_t tunnel_id);
TunnelMatch VpnTunnelFindForPacket(const VpnPacket& packet, std::uint8_t mask);
TunnelMatch VpnTunnelFindBySpi(const VpnPacket& packet);
void VpnTunnelDbReadLock();
void VpnTunnelDbReadUnlock();

// Whether an address lies in the network behind a direction's receiving end.
bool VpnTunnelSaCovers(const TunnelSa& sa, std::uint32_t address);
// The engine clock in minutes, as tunnel records count them.
std::uint32_t VpnTunnelMinutes();

void VpnTunnelDbRecheckInterfaces();
std::uint32_t VpnTunnelDeleteForInterface(const Interface& interface);

void VpnTunnelDbInit();
void VpnTunnelDbShutdown();

// The tag of a match: id with the direction bit, the next two handle words, flags 6 plus the
// pass-through bit for a clear tunnel.
TunnelTag VpnTunnelTag(const TunnelMatch& match);

}  // namespace korvell::engine
