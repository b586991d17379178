// IPsec task offload: for tunnels keyed into the driver, an adapter that offers the IPsec task
// encrypts and authenticates outgoing ESP packets (and verifies and decrypts arriving ones) for
// the SAs the driver loads into it. The driver builds the outer headers of outgoing packets,
// leaving IV, ciphertext and ICV to the adapter, and checks and strips those the adapter has
// processed. Every tunnel or packet the adapter cannot take stays on the tunnel daemon's path.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/droprsn.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpnpacket.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/ndis.h"
#include "lib/libvpn/crypto_ring.h"
#include "platform/wire.h"

namespace korvell::ndis {

// The six capability words of the IPsec task, in the adapter's order.
namespace ipsec_word {
inline constexpr std::size_t kCombinedAhEsp = 0;
inline constexpr std::size_t kCombinedModes = 1;
inline constexpr std::size_t kIpv4Options = 2;
inline constexpr std::size_t kReserved = 3;
inline constexpr std::size_t kAh = 4;
inline constexpr std::size_t kEsp = 5;
}  // namespace ipsec_word
using IpsecCapabilities = std::array<std::uint32_t, 6>;

namespace ah_cap {
inline constexpr std::uint32_t kMd5 = 1u << 0;
inline constexpr std::uint32_t kSha1 = 1u << 1;
inline constexpr std::uint32_t kTransport = 1u << 2;
inline constexpr std::uint32_t kTunnel = 1u << 3;
inline constexpr std::uint32_t kSend = 1u << 4;
inline constexpr std::uint32_t kReceive = 1u << 5;
}  // namespace ah_cap
namespace esp_cap {
inline constexpr std::uint32_t kDes = 1u << 0;
inline constexpr std::uint32_t kReserved = 1u << 1;
inline constexpr std::uint32_t kTripleDes = 1u << 2;
inline constexpr std::uint32_t kNull = 1u << 3;
inline constexpr std::uint32_t kTransport = 1u << 4;
inline constexpr std::uint32_t kTunnel = 1u << 5;
inline constexpr std::uint32_t kSend = 1u << 6;
inline constexpr std::uint32_t kReceive = 1u << 7;
}  // namespace esp_cap

// The task-offload header and task of OID_TCP_TASK_OFFLOAD, as the driver sets them.
inline constexpr std::uint32_t kTaskOffloadVersion = 1;
inline constexpr std::uint32_t kEncapsulationIeee8023 = 2;
struct TaskOffloadHeader {
    wire::le32 version;
    wire::le32 size;
    wire::le32 first_task_offset;
    wire::le32 encapsulation;
    wire::le32 encapsulation_flags;  // bit 0: fixed header size
    wire::le32 header_size;
    wire::le32 reserved;
};
static_assert(sizeof(TaskOffloadHeader) == 28);
struct TaskOffloadTask {
    wire::le32 version;
    wire::le32 size;
    wire::le32 task;
    wire::le32 next_offset;
    wire::le32 buffer_length;
    wire::le32 reserved;
};
static_assert(sizeof(TaskOffloadTask) == 24);
inline constexpr std::uint32_t kTaskOffloadRequestSize = 76;

// One SA of OID_TCP_TASK_IPSEC_ADD_SA: the addresses that select its packets, the algorithms,
// and, beyond the usual record, the SA's header and ICV sizes, so that the adapter knows where
// the IV and the ICV lie. The key material (confidentiality key, then integrity key) follows.
namespace add_sa {
inline constexpr std::uint16_t kInbound = 1u << 0;
inline constexpr std::uint16_t kTunnelMode = 1u << 1;
inline constexpr std::uint32_t kOperationEncrypt = 1;       // ESP
inline constexpr std::uint32_t kOperationAuthenticate = 2;  // AH
enum class Integrity : std::uint32_t { None = 0, Md5 = 1, Sha1 = 2 };
enum class Confidentiality : std::uint32_t { None = 0, Des = 1, TripleDes = 2 };
}  // namespace add_sa
struct AddSaRecord {
    wire::be32 source_address;  // the sending end of the SA's packets
    wire::be32 source_mask;
    wire::be32 destination_address;
    wire::be32 destination_mask;
    wire::le32 protocol;
    wire::be32 source_tunnel_address;
    wire::be32 destination_tunnel_address;
    wire::le16 flags;  // add_sa bits
    wire::le16 sa_count;
    wire::le32 spi;
    wire::le32 operation;
    wire::le32 integrity;
    wire::le32 integrity_key_length;
    wire::le32 confidentiality;
    wire::le32 confidentiality_key_length;
    wire::le16 header_size;
    wire::le16 icv_size;
    wire::le32 sequence_numbers;  // 1: the ESP or AH header carries a sequence number
    wire::le32 offload_handle;    // answered by the adapter
    std::array<std::uint8_t, 116> reserved;
};
static_assert(sizeof(AddSaRecord) == 184);
struct DeleteSaRecord {
    wire::le32 offload_handle;
};
static_assert(sizeof(DeleteSaRecord) == 4);

// The per-packet IPsec information: on send the SA's handle (and a second one, unused); on
// receive what the adapter did.
namespace ipsec_info {
inline constexpr std::size_t kSendHandle = 0;
inline constexpr std::size_t kReceiveFlags = 0;
inline constexpr std::size_t kReceiveStatus = 1;
inline constexpr std::uint32_t kSaDeleteRequest = 1u << 0;
inline constexpr std::uint32_t kCryptoDone = 1u << 1;
}  // namespace ipsec_info
// What the adapter found on a packet it processed.
enum class CryptoStatus : std::uint32_t {
    Success = 0,
    Unknown = 1,
    AhAuthenticationFailed = 2,
    AhTransformFailed = 4,
    EspDecryptFailed = 3,
    EspTransformFailed = 5,
    TransportMismatch = 6,
    ExpectedHeaderMissing = 7,
};

// Reasons a tunnel is not offloaded; 0 when it is.
enum class OffloadCode : std::uint32_t {
    Offloaded = 0,
    NoTunnel = 2,
    AlreadyOffloaded = 3,
    CompressionKind = 4,
    CompressionDisabled = 5,
    EspTypeTooHigh = 6,
    SwipeKind = 8,
    Mode = 11,
    NoAdapter = 17,
    AdapterNotRunning = 18,
    NotEnabled = 19,
    AhSendReceive = 20,
    AhTunnel = 21,
    AhTransport = 22,
    AhSha1 = 23,
    AhMd5 = 24,
    EspSendReceive = 30,
    EspTunnel = 31,
    EspTransport = 32,
    EspDes = 33,
    EspTripleDes = 34,
    EspNull = 35,
    EspMd5 = 36,
    EspSha1 = 37,
    Combined = 38,  // AH with ESP: only AH or ESP tunnels are ever kernel-keyed
    NoMemory = 40,
    EspType = 42,
    AhKeyedMd5 = 48,
    AhType = 49,
    AdapterStopped = 60,
    FirstSaRefused = 100,
    SecondSaRefused = 101,
};

// The sticky bits this module sets in the Miniport section's UnusualPaths+32 word.
namespace offload_path {
inline constexpr PathBit SecondBlockOutbound{1, 8};
inline constexpr PathBit FirstBlockInbound{1, 9};
inline constexpr PathBit UnknownDirection{1, 10};
inline constexpr PathBit AdapterRefusedSa{1, 11};
inline constexpr PathBit DeleteRefused{1, 12};
inline constexpr PathBit LoadRefused{1, 13};
inline constexpr PathBit AlreadyEnabled{1, 15};
inline constexpr PathBit OtherMedium{1, 16};  // every adapter of ours is Ethernet
inline constexpr PathBit EnableRefused{1, 17};
inline constexpr PathBit DeleteDeferred{1, 18};
inline constexpr PathBit PathMtuLimit{1, 19};
inline constexpr PathBit InboundKind{1, 20};
inline constexpr PathBit NoRoom{1, 21};
inline constexpr PathBit OutboundKind{1, 22};
inline constexpr PathBit AhLength{1, 23};
inline constexpr PathBit NoInterfaceOrPower{1, 24};
inline constexpr PathBit AlreadyCarriesIpsec{1, 25};
inline constexpr PathBit NoPacketInterface{1, 28};
}  // namespace offload_path

inline constexpr std::uint32_t kPacketControlCompressedOffload = 0x100000;
inline constexpr auto kOffloadRequestWait = std::chrono::milliseconds(20000);
inline constexpr std::uint32_t kMaxOffloadKey = 128;

enum class OffloadDirection : std::uint32_t { Outbound = 1, Inbound = 2 };

// A synchronous set request to the adapter below: its status, or RequestTimedOut when a pending
// answer did not come within the wait (the request block lives until it completes).
NdisStatus OffloadRequest(Adapter& adapter, Oid oid, std::span<std::uint8_t> buffer);
// The late completion of a request whose wait ran out: true when it was one, which is freed now
// and must not wake the request that waits at present. An SA that a late add request put on the
// adapter belongs to no tunnel: it is deleted through a deferred call (counted).
bool OffloadRequestLate(Adapter& adapter, const NdisRequest& request, NdisStatus status);
// How long a request is waited for (kOffloadRequestWait); tests shorten it.
void OffloadSetRequestWait(std::chrono::milliseconds wait);
// Asks the adapter below for its tasks, notes the IPsec capability words and enables the task.
void OffloadProbe(Adapter& adapter);
// Enables the IPsec task on the adapter with the capability words it answered.
void OffloadEnable(Adapter& adapter);
// The same as a deferred call, from the completion of a task query that answered the IPsec
// task; nothing when the adapter has gone meanwhile.
void OffloadEnableDeferred(void* adapter);

// Loads both SAs of a tunnel just keyed into the driver into its adapter, under the tunnel
// database's shared lock, which the caller must not hold exclusively.
OffloadCode OffloadAddTunnel(std::uint32_t tunnel_id);
// Takes an offloaded tunnel's SAs off it, under the database's exclusive lock: no frame leaves
// by them from now on. The adapter is told by the next OffloadSettle.
void OffloadDeleteTunnel(engine::Tunnel& tunnel);
// Deletes on their adapters the SAs of the tunnels withdrawn since the last call; the caller
// holds no database lock.
void OffloadSettle();
// Forgets what an adapter that goes held: its SAs, the tunnels offloaded to it, and the mark of
// its table slot as offload-capable. The caller holds no database lock.
void OffloadForgetAdapter(const Adapter& adapter, int slot);
// Whether the tunnel's SAs live on an adapter.
bool OffloadTunnelLoaded(std::uint32_t tunnel_id);

// Whether the adapter can do the work for this packet and SA block.
bool OffloadPacketAllowed(const engine::VpnPacket& packet, const engine::Tunnel& tunnel, std::uint32_t block,
                          OffloadDirection direction);
// Builds the outer headers of an outgoing packet: its new total length, or 0 (dropped).
std::uint32_t OffloadEncapsulate(engine::VpnPacket* packet, engine::Tunnel& tunnel, std::uint32_t block,
                                 std::uint32_t sequence);
// Checks an arriving packet the adapter processed and strips its headers: the inner length,
// 0 (dropped or held for reassembly) or -1 (not the adapter's: the daemon's path). A compressed
// inner packet that completes a reassembly is another packet: `packet` then names it.
int OffloadDecapsulate(engine::VpnPacket*& packet, engine::Tunnel& tunnel, std::uint32_t block);

// Whether a frame that carries IPsec information may leave by this adapter: only when the
// adapter holds the SA it names.
bool OffloadFrameAllowed(const Adapter& adapter, const NdisPacket& frame);

// Plugs the offload into the tunnel database and the kernel crypto path; the stop removes it
// and forgets every loaded SA.
void OffloadStart();
void OffloadStop();

}  // namespace korvell::ndis
