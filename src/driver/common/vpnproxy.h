// Kernel proxy pairs: a user-level proxy that holds two TCP connections (one accepted from a
// client, one opened to a server) hands the byte stream between them to the driver. After
// PROXY_ADD the two transparency records are partners, and each segment that arrives on one
// connection is rewritten into the other's addresses, ports and sequence space and sent on.
// Until a half has caught up (the proxy forwarded everything it had read), its peer's data
// segments are held and its socket is kept acknowledged with header copies; once both halves
// have joined, the proxy's own sockets fall silent.
#pragma once

#include <cstdint>

#include "driver/common/transp_table.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// PROXY_ADD's and PROXY_CONTROL's record (addresses and ports in network order).
struct ProxyRequest {
    wire::le32 flags;
    wire::le32 replication_countdown;
    wire::be32 first_socket;
    wire::be32 first_peer;
    wire::be16 first_socket_port;
    wire::be16 first_peer_port;
    wire::le32 first_sent;      // bytes the proxy has sent to the first connection's peer
    wire::le32 first_received;  // and received from it
    wire::be32 second_socket;
    wire::be32 second_peer;
    wire::be16 second_socket_port;
    wire::be16 second_peer_port;
    wire::le32 second_sent;
    wire::le32 second_received;
};
static_assert(sizeof(ProxyRequest) == 48);

namespace proxy_flag {
inline constexpr std::uint32_t Replicate = 1;
inline constexpr std::uint32_t OffsetsFromAcks = 2;
inline constexpr std::uint32_t Separate = 4;
inline constexpr std::uint32_t Relay = 16;
inline constexpr std::uint32_t StartedByProxy = 64;
inline constexpr std::uint32_t Log = 128;
}  // namespace proxy_flag

// Mode bits of a paired record beyond the transparency table's own.
namespace proxy_mode {
inline constexpr std::uint32_t Joined = 1u << 0;
inline constexpr std::uint32_t PartnerJoined = 1u << 1;
inline constexpr std::uint32_t FirstHalf = 1u << 29;
inline constexpr std::uint32_t Logged = 1u << 30;
inline constexpr std::uint32_t StartedByProxy = 1u << 31;
}  // namespace proxy_mode

// A segment held on a record until its half has caught up, or until the other side's peer has
// acknowledged what it acknowledges (under the held-segment lock).
struct ProxyHeld {
    ProxyHeld* next = nullptr;
    std::uint32_t sequence = 0;  // host order
    std::uint32_t ack = 0;
    VpnPacket* packet = nullptr;
};

enum class ProxyResult : std::uint32_t { Done = 0, Refused = 1, PairedElsewhere = 3 };

// The partner offsets of a pair taken from the acknowledgements: the next byte that each
// record's socket awaits becomes the next byte the partner's peer awaits.
struct ProxyOffsets {
    std::int32_t first = 0;
    std::int32_t second = 0;
    friend bool operator==(const ProxyOffsets&, const ProxyOffsets&) = default;
};
ProxyOffsets VpnProxyOffsetsFromAcks(const TranspRecord& first, const TranspRecord& second);

// PROXY_ADD and PROXY_CONTROL (a 44-byte PROXY_CONTROL lacks the last word, taken as 0).
ProxyResult VpnProxyAdd(const ProxyRequest& request);
ProxyResult VpnProxyControl(const ProxyRequest& request);

// Rewrites a segment that arrived on relayed record R into its partner's connection, under
// the table lock; true when it was a reset.
bool VpnProxyRelay(VpnPacket& packet, TranspRecord& record);

// Rewrites an ICMP error about relayed record R (its quoted segment, its addresses) into its
// partner's connection, toward the partner's peer; false when it cannot be read.
bool VpnProxyRelayIcmp(VpnPacket& packet, TranspRecord& record);

// Rewrites a segment prepared toward a record's own (proxy) socket.
void VpnProxyToSocket(VpnPacket& packet, const TranspRecord& record);

// What a relayed segment leaves to do once the table lock is released: segments to send
// through the tunnels, segments to hand up to the proxy's sockets, and a record to free.
struct ProxyWork {
    VpnPacket* to_tunnel = nullptr;  // lists linked by VpnPacket::next, in order
    VpnPacket* to_stack = nullptr;
    TranspRecord* freed = nullptr;
};

// A segment that arrived on record R in relay mode, under the table lock (exclusive for SYN,
// FIN and RST). Always takes the packet; the caller releases the lock and runs the work.
void VpnProxyReceive(VpnPacket* packet, TranspRecord& record, ProxyWork& work);
void VpnProxyFinish(ProxyWork& work);

// A segment from the proxy's socket of a paired record, under the table lock. Answers true
// when the packet was taken; otherwise the transparency engine translates it as usual (its
// acknowledgement possibly capped).
bool VpnProxyTransmit(VpnPacket* packet, TranspRecord& record, ProxyWork& work);

// A segment from R's peer under the table lock (R capping acknowledgements): the segments held
// on R's partner whose acknowledgement R's peer has now reached go to the partner's peer,
// queued on the work for after the lock.
void VpnProxyReleaseAcknowledged(TranspRecord& record, ProxyWork& work);

// Pair log records (type 38 on the log device): reason 1 at the start, 4 at the end.
void VpnProxyLogStart(const TranspRecord& first, const TranspRecord& second);
void VpnProxyLogEnd(const TranspRecord& record, const TranspRecord& partner);

// Frees the segments still held for a record leaving the table.
void VpnProxyFreeHeld(TranspRecord& record);

}  // namespace korvell::engine
