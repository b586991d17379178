// Two tables that drop packets by their source address: the spoof table binds source
// networks to the adapters they may arrive on, and the blocked-host table discards and counts
// the packets of single hosts.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// SPOOF_ADD's record; all three in network order.
struct SpoofAddRecord {
    wire::be32 adapter;
    wire::be32 network;
    wire::be32 mask;
};
static_assert(sizeof(SpoofAddRecord) == 12);

// The BLOCKHOST requests' record: the host in network order, its counts as the host keeps them.
struct BlockHostRecord {
    wire::be32 host;
    wire::le32 packets;
    wire::le64 bytes;
};
static_assert(sizeof(BlockHostRecord) == 16);

enum class SpoofResult : std::uint32_t { Done = 0, NoMemory = 2, NoAdapter = 6 };
enum class BlockHostResult : std::uint32_t { Done = 0, Refused = 1 };

SpoofResult SpoofAdd(const SpoofAddRecord& record);
void SpoofFlush();
// An interface goes away: it leaves every entry's allowed list (its networks stay listed, so
// their packets count as spoofs wherever they arrive).
void SpoofForgetInterface(const Interface& interface);
BlockHostResult BlockHostAdd(const BlockHostRecord& record);
void BlockHostFlush();
// Fill `record` with the host's counts; Remove also frees the entry.
BlockHostResult BlockHostRemove(BlockHostRecord& record);
BlockHostResult BlockHostQuery(BlockHostRecord& record);

Verdict SpoofCheck(VpnPacket* packet);
Verdict BlockHostCheck(VpnPacket* packet);

// The dump texts; each answers the characters written.
std::size_t SpoofDump(std::span<char> out);
std::size_t BlockHostDump(std::span<char> out);

void SpoofInit();
void SpoofShutdown();

}  // namespace korvell::engine
