// The tunnel record: the 320-byte description of one tunnel that the daemons exchange and the
// driver keeps, its two 64-byte direction halves, the type codes, and the key blocks that carry
// each direction's keys with the hash and cipher states already computed from them.
//
// The record is little-endian; addresses are IPv4 in network order (be32 fields holding the
// address as a number), the SPI is a number in host order. The record's key-block pointer words
// mean nothing outside a process: the blocks themselves live beside the record in a Tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wire.h"

namespace korvell::vpn {

using wire::be16;
using wire::be32;
using wire::le16;
using wire::le32;
using wire::le64;

// Tunnel kinds (`tunnel_type` of a direction).
enum class TunnelKind : std::uint16_t {
    SwipeNone = 0,
    SwipeAuth = 1,
    SwipeCipher2 = 2,
    SwipeCipher = 3,
    Ah = 16,
    Esp = 32,
    AhEsp = 48,
    Compression = 256,
    AhCompressed = 272,
    EspCompressed = 288,
    AhEspCompressed = 304,
};

enum class AhType : std::uint16_t { None = 0, KeyedMd5 = 1, Md5 = 2, Sha1 = 4 };

enum class EspType : std::uint16_t {
    None = 0,
    Des = 1,
    DesMd5 = 2,
    TripleDes = 3,
    DesSha1 = 4,
    TripleDesMd5 = 5,
    TripleDesSha1 = 6,
    NullMd5 = 8,
    NullSha1 = 9,
    Aes = 10,
    AesMd5 = 11,
    AesSha1 = 12,
};

enum class SwipeType : std::uint16_t { None = 0, Authenticate = 1, Rc2 = 2, Des = 3 };

enum class TunnelMode : std::uint16_t { Tunnel = 0, Transport = 1, Udp = 2 };

// Record flags that this subsystem sets or reads; the other bits are the tunnel daemon's and
// the driver's.
namespace flag {
inline constexpr std::uint32_t NotSeen = 0x1;         // static-tunnel database only
inline constexpr std::uint32_t PassThrough = 0x10;    // a clear tunnel
inline constexpr std::uint32_t OwnedHere = 0x200000;  // this node owns the tunnel
}  // namespace flag

// Transform option bit: outgoing packets carry sequence numbers.
inline constexpr std::uint32_t kOptionSequenceNumbers = 0x10;

struct TunnelSa {
    be32 local_gateway;   // the sending end of this direction
    be32 remote_gateway;  // the receiving end
    be32 network;         // behind the remote gateway
    be32 mask;
    le16 tunnel_type;
    le16 ah_type;
    le16 esp_type;
    le16 compression;  // 2 Deflate, 3 LZS
    le16 cpi;
    le16 swipe_type;
    std::array<std::uint8_t, 8> reserved28;
    le16 ah_header_length;
    le16 esp_header_length;
    le16 swipe_header_length;
    std::array<std::uint8_t, 4> reserved42;
    le16 key_block_size;
    le32 spi;       // of the ESP block when there is one, else of the AH block
    le32 ah_block;  // pointer slots: carry no meaning outside a process
    le32 esp_block;
    le32 swipe_block;
};
static_assert(sizeof(TunnelSa) == 64);

struct TunnelRecord {
    le32 use_count;  // the driver's, in its own copy
    le32 flags;
    le32 tunnel_id;  // top byte: the owning daemon
    le32 handle;     // for static tunnels the number of the vpn.cf line
    be32 peer;       // the peer address of the tunnel handle; 0 for static tunnels
    be16 udp_port_client;
    be16 udp_port_gateway;
    le32 next;  // link slot; no meaning on the wire
    le32 hard_volume_kb;
    le32 soft_volume_kb;
    le32 reserved36;
    le64 bytes_received;
    le64 bytes_sent;
    le32 hard_idle_minutes;
    le32 soft_idle_minutes;
    le32 minute_stamp;
    le32 creation_minute;
    le32 hard_lifetime_minutes;
    le32 soft_lifetime_minutes;
    le32 last_rekey_minute;
    le32 reserved84;
    le16 filter_set;
    le16 mode;
    le16 path_mtu;
    le16 reserved94;
    le32 path_mtu_time;
    le32 last_inbound_minute;
    le32 statistics;
    le32 transform_option;
    le32 last_outbound_sequence;
    std::array<std::uint8_t, 68> replay_window;
    le32 owner;  // the cluster node that owns the tunnel
    std::array<TunnelSa, 2> sa;
    le32 reserved316;
};
static_assert(sizeof(TunnelRecord) == 320);
static_assert(offsetof(TunnelRecord, hard_volume_kb) == 28);
static_assert(offsetof(TunnelRecord, bytes_received) == 40);
static_assert(offsetof(TunnelRecord, hard_lifetime_minutes) == 72);
static_assert(offsetof(TunnelRecord, filter_set) == 88);
static_assert(offsetof(TunnelRecord, transform_option) == 108);
static_assert(offsetof(TunnelRecord, owner) == 184);
static_assert(offsetof(TunnelRecord, sa) == 188);

inline constexpr std::size_t kRecordSize = sizeof(TunnelRecord);
// The bytes of one unit of the volume limits (hard_volume_kb, soft_volume_kb).
inline constexpr std::uint64_t kVolumeUnit = 1024;
// The span that "expiration settings" compare: volume limits (28..39) and counters and idle
// words from 40 to 67; the lifetimes are compared apart.
inline constexpr std::size_t kExpiryWordsBegin = 28;
inline constexpr std::size_t kExpiryWordsEnd = 68;

// ---- Key blocks ---------------------------------------------------------------------------

inline constexpr std::size_t kKeyCapacity = 32;
inline constexpr std::size_t kDesKeyCapacity = 8;
inline constexpr std::size_t kMd5StateSize = 88;
inline constexpr std::size_t kSha1StateSize = 96;
inline constexpr std::size_t kScheduleSize = 128;

using Md5State = std::array<std::uint8_t, kMd5StateSize>;
using Sha1State = std::array<std::uint8_t, kSha1StateSize>;
using Schedule = std::array<std::uint8_t, kScheduleSize>;
using Key = std::array<std::uint8_t, kKeyCapacity>;
using DesKey = std::array<std::uint8_t, kDesKeyCapacity>;

// Bit 0 of every method word: the precomputed state is filled.
inline constexpr std::uint16_t kMethodStateFilled = 0x1;
namespace method {
inline constexpr std::uint16_t AhHmac = 0x2;
inline constexpr std::uint16_t AhKeyed = 0x4;
inline constexpr std::uint16_t Authenticated = 0x22;  // HMAC with the ICV cut to 96 bits
inline constexpr std::uint16_t Iv32 = 0x200;
inline constexpr std::uint16_t Iv64 = 0x400;
inline constexpr std::uint16_t CipherAuth = 0x422;
inline constexpr std::uint16_t Aes = 0x800;
inline constexpr std::uint16_t AesAuth = 0x822;
}  // namespace method

struct AhNoneBlock {
    le32 spi;
    le16 method;
    le16 reserved;
};
static_assert(sizeof(AhNoneBlock) == 8);

// An HMAC under AH, with the inner and outer states of its hash.
template <typename State>
struct AhHmacBlock {
    le32 spi;
    le16 method;
    le16 key_length;
    Key key;
    State inner;
    State outer;
};
using AhHmacMd5Block = AhHmacBlock<Md5State>;
using AhSha1Block = AhHmacBlock<Sha1State>;
static_assert(sizeof(AhHmacMd5Block) == 216);
static_assert(sizeof(AhSha1Block) == 232);

struct AhKeyedMd5Block {
    le32 spi;
    le16 method;
    le16 key_length;
    Key key;
    le16 key_length_again;
    Key key_again;
    std::array<std::uint8_t, 2> reserved74;
    Md5State state;  // after the key and its padding
};
static_assert(sizeof(AhKeyedMd5Block) == 164);
inline constexpr std::size_t kAhKeyedMd5BlockSize = 216;  // allotted; 164 used

// ESP blocks: bytes 6 to 11 stay zero here; the tunnel daemon keeps its cipher context
// reference at offset 8.
struct EspNoneBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
};
static_assert(sizeof(EspNoneBlock) == 12);

struct EspDesBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    le16 key_length;
    DesKey key;
    std::array<std::uint8_t, 2> reserved22;
    Schedule schedule;
};
static_assert(sizeof(EspDesBlock) == 152);

// DES, or no cipher, with an HMAC.
template <typename State>
struct EspDesHmacBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    le16 key_length;
    le16 auth_key_length;
    DesKey key;
    Key auth_key;
    Schedule schedule;
    State inner;
    State outer;
};
// Types 2 (DES with HMAC-MD5) and 8 (null with HMAC-MD5).
using EspDesMd5Block = EspDesHmacBlock<Md5State>;
// Types 4 (DES with HMAC-SHA-1) and 9 (null with HMAC-SHA-1).
using EspDesSha1Block = EspDesHmacBlock<Sha1State>;
static_assert(sizeof(EspDesMd5Block) == 360);
static_assert(sizeof(EspDesSha1Block) == 376);

struct Esp3DesBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    std::array<le16, 3> key_length;
    std::array<DesKey, 3> key;
    std::array<std::uint8_t, 2> reserved42;
    std::array<Schedule, 3> schedule;
};
static_assert(sizeof(Esp3DesBlock) == 428);

// Triple DES with an HMAC.
template <typename State>
struct Esp3DesHmacBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    std::array<le16, 3> key_length;
    le16 auth_key_length;
    std::array<DesKey, 3> key;
    Key auth_key;
    std::array<Schedule, 3> schedule;
    State inner;
    State outer;
};
using Esp3DesMd5Block = Esp3DesHmacBlock<Md5State>;
using Esp3DesSha1Block = Esp3DesHmacBlock<Sha1State>;
static_assert(sizeof(Esp3DesMd5Block) == 636);
static_assert(sizeof(Esp3DesSha1Block) == 652);

struct EspAesBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    le16 key_length;  // 16, 24 or 32
    Key key;
    std::array<std::uint8_t, 2> reserved46;
};
static_assert(sizeof(EspAesBlock) == 48);

// AES with an HMAC.
template <typename State>
struct EspAesHmacBlock {
    le32 spi;
    le16 method;
    std::array<std::uint8_t, 6> context;
    le16 key_length;
    le16 auth_key_length;
    Key key;
    Key auth_key;
    State inner;
    State outer;
};
using EspAesMd5Block = EspAesHmacBlock<Md5State>;
using EspAesSha1Block = EspAesHmacBlock<Sha1State>;
static_assert(sizeof(EspAesMd5Block) == 256);
static_assert(sizeof(EspAesSha1Block) == 272);

struct SwipeNoneBlock {
    le16 spi;
    le16 mode;
    std::array<std::uint8_t, 8> reserved4;
};
static_assert(sizeof(SwipeNoneBlock) == 12);

struct SwipeAuthBlock {
    le16 spi;
    le16 mode;  // 1 when keyed
    std::array<std::uint8_t, 8> reserved4;
    le16 key_length;
    Key key;
    std::array<std::uint8_t, 2> reserved46;
    Md5State state;  // MD5 after the key alone
};
static_assert(sizeof(SwipeAuthBlock) == 136);

struct SwipeCipherBlock {
    SwipeAuthBlock auth;
    Schedule schedule;  // RC2 (40 effective bits) or DES
};
static_assert(sizeof(SwipeCipherBlock) == 264);

// ---- Sizes --------------------------------------------------------------------------------

// Block sizes by type; 0 for a type without one.
std::size_t swipe_block_size(std::uint16_t swipe_type);
std::size_t ah_block_size(std::uint16_t ah_type);
std::size_t esp_block_size(std::uint16_t esp_type);

constexpr bool is_swipe_kind(std::uint16_t kind) {
    return kind <= 3;
}
constexpr bool has_ah(std::uint16_t kind) {
    return kind == 16 || kind == 48 || kind == 272 || kind == 304;
}
constexpr bool has_esp(std::uint16_t kind) {
    return kind == 32 || kind == 48 || kind == 288 || kind == 304;
}

// The sizes of the key blocks that travel after the record: `first` for each direction's first
// block (swIPe, AH or ESP), `second` for the ESP block of kinds 48 and 304.
struct KeySizes {
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t body() const { return kRecordSize + 2 * (first + second); }
};
// The size rule, from direction 1; a type or kind without a size is reported and gives nothing.
std::optional<KeySizes> vpncomm_key_lengths(const TunnelRecord& record);

// Stores one key-block size in both directions (AH size, else swIPe when no ESP, else ESP for
// types 1 to 9; AES types give 0) and returns it.
std::size_t xform_set_key_sizes(TunnelRecord& record);

// ---- A tunnel in memory -------------------------------------------------------------------

// The blocks of one direction; an empty vector is a null pointer. They hold cipher keys and
// HMAC states, zeroed when they go: when the object dies, and when an assignment replaces them
// (the old buffers are then taken whole into the discarded side, never reused or resized).
struct DirectionBlocks {
    std::vector<std::uint8_t> ah;
    std::vector<std::uint8_t> esp;
    std::vector<std::uint8_t> swipe;

    DirectionBlocks() = default;
    DirectionBlocks(const DirectionBlocks&) = default;
    DirectionBlocks(DirectionBlocks&&) noexcept = default;
    DirectionBlocks& operator=(const DirectionBlocks& other);
    DirectionBlocks& operator=(DirectionBlocks&& other) noexcept;
    ~DirectionBlocks();
    void swap(DirectionBlocks& other) noexcept;
};

// A record with the key blocks it owns.
struct Tunnel {
    TunnelRecord record{};
    std::array<DirectionBlocks, 2> blocks;

    TunnelSa& direction(std::size_t i) { return record.sa[i]; }
    const TunnelSa& direction(std::size_t i) const { return record.sa[i]; }
};

// The SPI of each direction as the kind selects it (swIPe, ESP or AH block; the CPI for
// compression only); nothing for another kind.
struct SpiPair {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};
std::optional<SpiPair> tunnel_get_spis(const Tunnel& tunnel);

// The keys of one direction for comparison: each key's bytes in a fixed order (swIPe key; AH
// key; ESP authentication key, then cipher keys), with the blocks' method words. Keys compare
// whole, by length and bytes, never up to a first zero byte.
struct ExtractedKeys {
    std::vector<std::vector<std::uint8_t>> keys;
    std::uint16_t ah_method = 0;
    std::uint16_t esp_method = 0;
    bool operator==(const ExtractedKeys&) const = default;
};
std::optional<ExtractedKeys> extract_keys(const Tunnel& tunnel, std::size_t direction);

// True when every key length of the tunnel's blocks fits its field and every header length is
// one that a transform can have: what a received tunnel must pass before it is used.
bool key_blocks_sound(const Tunnel& tunnel);

// The first word of a block as its SPI (u16 for swIPe blocks), 0 without a block.
std::uint32_t block_spi(const std::vector<std::uint8_t>& block, bool swipe);
std::uint16_t block_method(const std::vector<std::uint8_t>& block, bool swipe);

// A layout copied into a new block of exactly `size` bytes (size may exceed the layout).
template <wire::Layout T>
std::vector<std::uint8_t> make_block(const T& layout, std::size_t size = sizeof(T)) {
    std::vector<std::uint8_t> block(std::max(size, sizeof(T)), 0);
    wire::store(block, 0, layout);
    block.resize(size);
    return block;
}

// The handle text of a tunnel for reports and dumps.
std::string handle_text(const TunnelRecord& record);

}  // namespace korvell::vpn
