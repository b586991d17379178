// The fast path: a user-level proxy hands TCP connections over to the driver. A rule announces
// an initiator's connection to the proxy and the responder it is to be joined to; the matching
// SYN makes a connection record, and from then on the driver rewrites and forwards every
// segment of both halves itself (addresses, ports and shifted sequence numbers), follows the
// TCP state and logs the connection when it ends. Off in client mode.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

inline constexpr std::size_t kFastPathLogBlock = 68;
inline constexpr std::uint32_t kFastPathConnectionBuckets = 2048;

// FASTPATH_ADD's record (addresses and ports in network order).
struct FastPathAddRecord {
    wire::be32 local_address;
    wire::be32 responder_interface;
    std::array<std::uint8_t, 16> initiator_tag;
    std::array<std::uint8_t, 16> responder_tag;
    wire::be32 initiator_address;
    wire::be32 proxy_address;
    wire::be32 responder_source;
    wire::be32 responder_address;
    wire::be16 initiator_port;
    wire::be16 proxy_port;
    wire::be16 responder_source_port;
    wire::be16 responder_port;
    wire::le16 type_of_service;  // low byte value, high byte mask
    wire::le16 flags;            // 0 removes the rule
    std::array<std::uint8_t, kFastPathLogBlock> log_block;
    wire::le16 initiator_capture;
    wire::le16 responder_capture;
    wire::le32 idle_timeout;
};
static_assert(sizeof(FastPathAddRecord) == 144);

// A connection as FASTPATH_EXISTS, FASTPATH_DELETE and FASTPATH_CLOSE name it.
struct FastPathKey {
    wire::le32 connection;
    wire::le32 bucket;
};
static_assert(sizeof(FastPathKey) == 8);

namespace fastpath_flag {
inline constexpr std::uint16_t Create = 1;
inline constexpr std::uint16_t LogEnd = 2;
inline constexpr std::uint16_t LogInterim = 4;
inline constexpr std::uint16_t Capture = 8;
inline constexpr std::uint16_t ResponderPayload = 32;
inline constexpr std::uint16_t InitiatorPayload = 64;
inline constexpr std::uint16_t OneShot = 128;
inline constexpr std::uint16_t Failover = 1024;
inline constexpr std::uint16_t Replicated = 4096;
}  // namespace fastpath_flag

// The TCP form of the connection log record (type 38): the fast path writes it for its
// connections, kernel proxy pairs for theirs. Addresses and ports in host order.
struct TcpConnectionSide {
    std::uint32_t interface = 0;  // its primary address
    std::uint32_t source = 0, destination = 0;
    std::uint16_t source_port = 0, destination_port = 0;
};
struct TcpConnectionLog {
    std::uint32_t created = 0;
    std::uint32_t duration_ms = 0;
    TunnelTag initiator_tag{}, responder_tag{};
    TcpConnectionSide initiator, responder;
    std::uint32_t reason = 0;  // 1 for the start or interim record
    std::array<std::uint8_t, kFastPathLogBlock> log_block{};
    std::uint32_t flags = 0, id = 0, bucket = 0;
    std::uint32_t initiator_isn = 0, responder_isn = 0, initiator_end = 0, responder_end = 0;
    std::uint8_t state = 0;
};
// Queues the record on the log device; `captured` (the capture offsets, lengths and bytes)
// grows it beyond its fixed payload.
void VpnLogTcpConnection(const TcpConnectionLog& record, std::span<const std::uint8_t> captured = {});

// 0 done, nonzero refused.
std::uint32_t VpnFastPathAddRule(const FastPathAddRecord& record);
void VpnFastPathSetOption(std::uint16_t filter_set);
std::uint32_t VpnFastPathExists(const FastPathKey& key);
std::uint32_t VpnFastPathDelete(const FastPathKey& key);
std::uint32_t VpnFastPathClose(const FastPathKey& key);
void VpnFastPathPurgeRules();
// The connections of an interface that goes away, or all of them (null).
void VpnFastPathPurgeConnections(const Interface* interface);
// The packet is a TCP segment of a fast-path connection.
bool VpnFastPathClaims(const VpnPacket& packet);

Verdict VpnFastPathReceive(VpnPacket* packet);
Verdict VpnFastPathIcmp(VpnPacket* packet);
// The collection pass: rules that went unused, connections that are idle, unestablished or
// closed for long enough.
void VpnFastPathCollect();
// Runs the collection when its timer asked for it and this caller wins the flag (the
// housekeeping's periodic purge or the next segment).
void VpnFastPathCollectIfDue();

// A connection as the cluster hooks carry it between nodes (addresses and ports in network
// order; the responder half as packets from the responder carry it).
enum class FastPathReplicaKind : std::uint32_t { Apply = 1, Remove = 2 };
struct FastPathReplica {
    wire::le32 kind;
    std::array<std::uint8_t, 16> initiator_tag;
    std::array<std::uint8_t, 16> responder_tag;
    wire::be32 initiator_interface;  // primary addresses
    wire::be32 responder_interface;
    wire::be32 initiator_address, proxy_address;
    wire::be16 initiator_port, proxy_port;
    wire::be32 responder_address, responder_source;
    wire::be16 responder_port, responder_source_port;
    wire::le32 offset_i2r, offset_r2i;
    wire::le32 initiator_isn, responder_isn;
    wire::le32 idle_seconds;
    wire::le16 flags;
    wire::le16 type_of_service;
    std::uint8_t state;
    std::array<std::uint8_t, 3> reserved;
};
static_assert(sizeof(FastPathReplica) == 96);

// The entry points a clustering kit calls. Apply makes (or updates) a failover record from a
// peer's Apply message, Remove unlinks the failover record a peer's Remove message names (both
// answer 0 done, 1 refused); Purge removes every failover record, when the peer leaves; Refresh
// sends one replicated connection to the hooks again (0 sent, 1 none); SendAll sends every
// replicated connection and then the hooks' flush.
std::uint32_t VpnFastPathReplicaApply(std::span<const std::uint8_t> message);
std::uint32_t VpnFastPathReplicaRemove(std::span<const std::uint8_t> message);
void VpnFastPathReplicaPurge();
std::uint32_t VpnFastPathReplicaRefresh(const FastPathKey& key);
void VpnFastPathReplicaSendAll();

std::size_t VpnFastPathDump(bool verbose, std::span<char> out);
std::uint32_t VpnFastPathConnectionCount();

void VpnFastPathInit();
void VpnFastPathShutdown();

}  // namespace korvell::engine
