// The connection database: translated or diverted connections of protocols other than TCP,
// each an initiator tuple paired with a responder tuple. Packets of a connection have their
// addresses and ports rewritten and are forwarded at once, or go to the capture stream that
// made the record. Outside client mode only; in client mode every request answers 1.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// One side of CONNDB_REQUEST (addresses in network order, ports as on the wire).
struct ConnDbSide {
    wire::be32 source;
    wire::be32 destination;
    wire::be16 source_port;
    wire::be16 destination_port;
    std::array<std::uint8_t, 6> reserved1;
    std::uint8_t protocol;
    std::uint8_t reserved2;
};
static_assert(sizeof(ConnDbSide) == 20);

struct ConnDbRequest {
    ConnDbSide responder;
    ConnDbSide initiator;
    wire::be32 responder_interface;
    wire::be32 initiator_interface;
    std::array<std::uint8_t, 16> initiator_tunnel;
    std::array<std::uint8_t, 16> responder_tunnel;
    wire::le32 mode;
    wire::le32 idle_timeout;
    wire::le32 unusual;
    std::array<char, 32> text;
    wire::le32 rule;
    wire::le32 initial_bytes;
};
static_assert(sizeof(ConnDbRequest) == 132);

namespace conndb_mode {
inline constexpr std::uint32_t Divert = 1u << 0;
inline constexpr std::uint32_t Logged = 1u << 1;  // may be queried and removed; logged
inline constexpr std::uint32_t ReplyMapping = 1u << 3;
inline constexpr std::uint32_t Query = 1u << 4;
inline constexpr std::uint32_t Remove = 1u << 5;
}  // namespace conndb_mode

enum class ConnDbResult : std::uint32_t {
    Done = 0,
    Refused = 1,
    NoMemory = 2,
    Invalid = 3,
    Conflict = 9,
};

// CONNDB_REQUEST for a capture stream; `request` is answered in place.
ConnDbResult ConnDbHandleRequest(ConnDbRequest& request, std::uint32_t stream);

Verdict ConnDbReceive(VpnPacket* packet);
inline constexpr std::uint16_t kDnsPort = 53;
// For outgoing UDP from port 53: a reply to a query that came through a tunnel leaves by it.
void ConnDbDnsReply(VpnPacket& packet);
void ConnDbRemoveStream(std::uint32_t stream);
// Unlinks the expired records; run when the expiry request is due.
void ConnDbExpire();

std::size_t ConnDbDump(bool verbose, std::span<char> out);
std::uint32_t ConnDbCount();

// Tables and the dump (engine start); the switch and the expiry timer outside client mode.
void ConnDbInit();
void ConnDbFirewallSetup();
void ConnDbShutdown();

}  // namespace korvell::engine
