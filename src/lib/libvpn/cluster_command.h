// The driver's cluster command (CLUSTER_COMMAND) as the command channel fills it: a head of
// the sub-command and the payload length, then the connection it claims or releases. Both
// the driver and the channel use this layout and the confirmation value below.
#pragma once

#include <cstdint>

#include "platform/wire.h"

namespace korvell::vpn {

inline constexpr std::uint32_t kClusterCommandControl = 0xCD1430CC;
inline constexpr std::uint32_t kClusterCommandMark = 0x00010000;  // upper half of the first word
inline constexpr std::uint32_t kClusterCommandMarkMask = 0xFFFF0000;

enum class ClusterSubCommand : std::uint16_t {
    Payload = 1,  // handed to the clustering kit
    Claim = 2,    // claim a connection for a node; confirmed by a datagram
    Release = 3,  // release connections (all ones are wildcards)
};

// The 4-byte datagram the driver sends to the reply address once a claim went through.
inline constexpr std::uint32_t kClusterClaimConfirmation = 0x4B434C31;

// Addresses and ports in network order, as the bytes lie on the wire.
struct ClusterConnRecord {
    wire::le32 command;         // kClusterCommandMark | sub-command
    wire::le32 payload_length;  // 32: the bytes behind this head
    wire::be32 node_address;    // the owning node's interface; 0 in a release
    wire::le32 timeout;         // seconds, 0xFFFFFFFF none; 0 in a release
    wire::be32 source;          // the remote gateway
    wire::be32 destination;     // the local gateway
    wire::be16 source_port;
    wire::be16 destination_port;
    std::uint8_t protocol;
    std::uint8_t pad[3];
    wire::be32 reply_address;  // where the confirmation goes; 0 in a release
    wire::be16 reply_port;
    std::uint8_t tail[2];
};
static_assert(sizeof(ClusterConnRecord) == 40);

inline constexpr std::uint32_t kClusterConnPayload = sizeof(ClusterConnRecord) - 8;

}  // namespace korvell::vpn
