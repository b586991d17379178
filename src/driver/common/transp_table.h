// The transparency table: one record per TCP connection that passes the host, found by the
// wire key (peer, wire endpoint) or the socket key (peer, socket endpoint). For the host's own
// connections the two endpoints are equal; they differ only for redirected connections. The
// module also keeps the port pairs of redirecting proxies, the address-spacing table of wire
// source endpoints, and answers the tunnel queries that local programs send to UDP port 416.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "driver/common/param.h"
#include "driver/common/pipeline.h"
#include "driver/common/status.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "platform/wire.h"

namespace korvell::engine {

struct TranspRecord;
struct ProxyHeld;

// A TCP endpoint, address and port in host order.
struct TcpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// One bucket membership of a record.
struct TranspLink {
    TranspLink* next = nullptr;
    TranspLink* prev = nullptr;
    TranspRecord* owner = nullptr;
    bool linked() const { return next != nullptr; }
};

// Connection states; 8 and 16 are added by the FINs, 32 marks a record that left the table.
namespace transp_state {
inline constexpr std::uint8_t New = 0;
inline constexpr std::uint8_t SynReceived = 1;
inline constexpr std::uint8_t SynAckSeen = 2;
inline constexpr std::uint8_t Established = 4;
inline constexpr std::uint8_t FinSent = 8;       // by the socket side
inline constexpr std::uint8_t FinReceived = 16;  // from the peer
inline constexpr std::uint8_t BothFins = FinSent | FinReceived;
inline constexpr std::uint8_t Reset = 32;
}  // namespace transp_state

// Mode bits kept for kernel proxy pairs and clusters.
namespace transp_mode {
inline constexpr std::uint32_t Relay = 1u << 3;
inline constexpr std::uint32_t AckCapping = 1u << 4;
inline constexpr std::uint32_t AckOffsets = 1u << 5;
inline constexpr std::uint32_t Replicated = 1u << 7;
inline constexpr std::uint32_t Failover = 1u << 8;
inline constexpr std::uint32_t TakenOver = 1u << 9;
inline constexpr std::uint32_t AddressSpacing = 1u << 24;
inline constexpr std::uint32_t SecondHalf = 1u << 28;
}  // namespace transp_mode

// A plain segment updates the acknowledgement, window, last-segment, state, FIN-acknowledged and
// byte-count fields under the shared lock, as relaxed atomics (the engine's shared_store); all
// other fields change only under the exclusive lock.
struct TranspRecord {
    TranspLink wire_link;
    std::uint32_t wire_bucket = 0;
    TranspLink socket_link;
    std::uint32_t socket_bucket = 0;
    Interface* interface = nullptr;
    std::uint32_t created = 0;
    std::uint32_t changed = 0;
    // 0 while in use; set by a collection pass that finds it 0. Lookups under the shared lock
    // clear it atomically.
    std::uint32_t idle_since = 0;
    std::int32_t sync_countdown = 0;
    std::uint32_t sequence_delta = 0;  // wire number minus socket number
    std::uint32_t wire_isn = 0;
    std::uint32_t peer_isn = 0;
    std::uint32_t highest_peer_ack = 0;
    std::uint32_t last_socket_ack = 0;
    std::uint32_t last_socket_length = 0;  // payload of the last socket segment, +1 with FIN
    std::uint32_t last_socket_sequence = 0;
    std::uint32_t last_socket_ack_raw = 0;
    TcpEndpoint peer;
    TcpEndpoint wire;
    TcpEndpoint socket;
    std::uint32_t socket_window = 0;       // last advertised by the socket side, scaled
    std::uint8_t socket_window_shift = 0;  // the socket's window scale, once both sides offered it
    bool socket_offered_scale = false;
    bool peer_offered_scale = false;
    std::uint8_t state = transp_state::New;
    TunnelTag inbound_tag;
    TunnelTag outbound_tag;
    bool arrived_through_tunnel = false;
    bool two_keys = false;
    std::uint8_t origin = 0;  // 1 for records added by a proxy's request
    bool peer_sequence_known = false;
    bool in_use = false;
    bool local_fin_unacknowledged = false;
    bool short_lived = false;
    TranspRecord* partner = nullptr;
    std::uint32_t mode = 0;
    std::int32_t partner_sequence_offset = 0;
    std::uint32_t bytes_from_socket = 0;
    std::uint32_t bytes_from_peer = 0;
    ProxyHeld* held = nullptr;  // a kernel proxy pair's held segments, oldest first
    std::uint32_t held_count = 0;
};

inline constexpr std::size_t kTranspBuckets = 8192;

// The bucket of two endpoints: L folds bytes 0 and 2 of both addresses with the high port
// bytes, H bytes 1 and 3 with the low port bytes.
std::uint32_t VpnTranspDbHash(std::uint32_t address1, std::uint16_t port1, std::uint32_t address2,
                              std::uint16_t port2);

struct TranspTable {
    VpnRwLock lock;
    std::array<TranspLink, kTranspBuckets> buckets;
    bool ready = false;
    std::atomic<std::uint32_t> collection_pending{0};
    std::atomic<bool> takeover{false};
    std::uint32_t establishment_limit = 60;
    std::uint32_t current_spacing_retry = 0;
    std::uint32_t highest_spacing_retry = 0;
    std::uint32_t highest_collision = 0;
};
extern TranspTable g_transp;

// Lookups; the caller holds the table lock (shared suffices). A hit marks the record in use.
TranspRecord* VpnTranspDbFindWire(TcpEndpoint peer, TcpEndpoint wire);
TranspRecord* VpnTranspDbFindSocket(TcpEndpoint peer, TcpEndpoint socket);

// Finds or makes the record for a template's endpoints; the caller holds the lock
// exclusively. Answers the record, null without memory, or the template itself on a conflict.
TranspRecord* VpnTranspDbUpsert(TranspRecord& templ);
// Marks a state bit; for Reset the record leaves the table and the caller hands it to
// VpnTranspDbRelease once the lock is released.
void VpnTranspDbSetState(std::uint8_t bit, TranspRecord& record);
void VpnTranspDbFree(TranspRecord* record);
// A record taken out of the table, after the lock: its address-spacing entry goes with the
// wire endpoint it gives up, and it is freed.
void VpnTranspDbRelease(TranspRecord* record);
// Adds a proxy's redirection: 0 done, 1 failure, 9 collision. Takes the lock itself.
std::uint32_t VpnTranspDbAddRedirect(TranspRecord& templ);
// Chooses the wire endpoint of a connection to `peer` that leaves through `interface`, as a
// redirection gets one. A wire address of 0 lets the driver choose the address and a first port
// drawn above the given one; on a cluster node the address and each port tried are moved so that
// the connection hashes to this node. `collides` probes each candidate. Answers whether a free
// endpoint was found, and the retries it took.
struct WireChoice {
    bool found = false;
    std::uint32_t retries = 0;
};
WireChoice VpnTranspChooseWire(const Interface* interface, TcpEndpoint peer, TcpEndpoint& wire,
                               const std::function<bool(const TcpEndpoint&)>& collides);
void VpnTranspDbPurgeInterface(Interface* interface);
// The collection pass; takes the lock itself.
void VpnTranspDbCollect();
// Runs the collection when it is due and this caller wins the flag.
void VpnTranspDbCollectIfDue();
void VpnTranspDbTakeoverBegin();
void VpnTranspDbTakeoverEnd();
std::size_t VpnTranspDbDump(bool verbose, std::span<char> out);

// A kernel proxy pair's state as the cluster hooks are handed it (addresses and ports in
// network order). Both forms open with their kind.
enum class TranspSyncKind : std::uint32_t { Add = 1, Update = 2, Remove = 3 };
struct TranspSyncRecord {
    wire::le32 kind;
    std::array<std::uint8_t, 16> inbound_tag;
    std::array<std::uint8_t, 16> partner_inbound_tag;
    wire::le32 offset;
    wire::le32 partner_offset;
    wire::be32 socket_address, peer_address, wire_address;
    wire::be16 peer_port, wire_port;
    wire::be32 partner_socket_address, partner_wire_address, partner_peer_address;
    wire::be16 partner_wire_port, partner_peer_port;
    wire::le32 idle_timeout;  // seconds, short-lived or not
};
static_assert(sizeof(TranspSyncRecord) == 80);
struct TranspSyncRemoval {
    wire::le32 kind;
    wire::be32 peer_address, wire_address;
    wire::be16 peer_port, wire_port;
};
static_assert(sizeof(TranspSyncRemoval) == 16);
// The records themselves (caller holds the table lock), and their hand-off to the hooks under
// the transparency table's message code. Add, Update and Remove are called under the table lock
// (the collection's replication countdown, a replicated record's unlinking); they queue the
// record, and the hooks are handed the queue once the lock is released (VpnTranspDbSyncDrain).
TranspSyncRecord VpnTranspDbSyncRecord(const TranspRecord& record, const TranspRecord& partner,
                                       TranspSyncKind kind);
TranspSyncRemoval VpnTranspDbSyncRemoval(const TranspRecord& record);
void VpnTranspDbSyncAdd(const TranspRecord& record);
void VpnTranspDbSyncUpdate(const TranspRecord& record);
void VpnTranspDbSyncRemove(const TranspRecord& record);
// Hands the queued replication records to the cluster hooks; called without the table lock by
// whoever held it exclusively.
void VpnTranspDbSyncDrain();

void VpnTranspDbInit();
void VpnTranspDbShutdown();

// Port pairs of redirecting proxies (ports in host order).
bool VpnTranspPortsAddRemove(std::uint32_t owner, std::uint16_t service_port, std::uint16_t proxy_port);
std::uint16_t VpnTranspPortsMap(int direction, std::uint16_t port);

// Address spacing of wire source endpoints.
void VpnAddrSpacingInit();
void VpnAddrSpacingShutdown();
std::uint32_t VpnAddrSpacingAdd(std::uint32_t wire_address, std::uint16_t wire_port,
                                std::uint32_t peer_address, std::uint16_t peer_port);
void VpnAddrSpacingRemove(std::uint32_t wire_address, std::uint16_t wire_port, std::uint32_t peer_address,
                          std::uint16_t peer_port);
std::size_t VpnAddrSpacingDump(bool verbose, std::span<char> out);

// The receive-pipeline gates that mark packets not addressed to their arrival interface.
Verdict VpnTranspCheckReceive(VpnPacket* packet);
Verdict VpnTranspCheckInjected(VpnPacket* packet);

// Answers a local program's UDP datagram to port 416 in place.
Verdict VpnTranspTunnelQuery(VpnPacket* packet);
inline constexpr std::uint16_t kTunnelQueryPort = 416;

// The record of the real-destination requests.
struct RealdestRec {
    std::uint8_t protocol;
    std::uint8_t through_tunnel;
    std::array<std::uint8_t, 2> unused1;
    wire::be32 address_a;  // lookup out: wire address; add in: peer address
    wire::be16 port_a;
    std::array<std::uint8_t, 2> unused2;
    wire::be32 address_b;  // lookup in: peer address; add: wire address
    wire::be16 port_b;
    std::array<std::uint8_t, 2> unused3;
    wire::be32 socket_address;
    wire::be16 socket_port;
    std::array<std::uint8_t, 2> unused4;
    wire::be32 interface_address;
    std::array<std::uint8_t, 16> tag1;
    std::array<std::uint8_t, 16> tag2;
};
static_assert(sizeof(RealdestRec) == 64);

// Control requests: the answer and the bytes written back into `buffer`.
struct ControlAnswer {
    NtStatus status = NtStatus::Success;
    std::uint32_t transferred = 0;
};
ControlAnswer VpnTranspLookupRequest(std::span<std::uint8_t> buffer, std::uint32_t input_length,
                                     std::uint32_t output_length);
ControlAnswer VpnTranspAddRequest(std::span<std::uint8_t> buffer, std::uint32_t input_length,
                                  std::uint32_t output_length);
ControlAnswer VpnTranspPortsAddRequest(std::span<const std::uint8_t> input);
ControlAnswer VpnTranspPortsRemoveRequest(std::span<const std::uint8_t> input);
ControlAnswer VpnTranspPortsLoadRequest(std::span<const std::uint8_t> input);

}  // namespace korvell::engine
