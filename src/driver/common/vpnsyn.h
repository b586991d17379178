// SYN-flood protection for TCP servers behind interfaces with SYN protection. Algorithm 1
// tracks half-open connections and resets the oldest untrusted one when a bucket is full;
// algorithm 2 answers a first SYN with a challenge acknowledgement, and a source that answers
// it with the matching reset is verified and let in.
#pragma once

#include <cstdint>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// SYNFLOOD_SET_PARAMS; a 0 selects the default.
struct SynFloodParams {
    wire::le32 stored;  // kept, read by nothing
    wire::le32 max_host_resets;
    wire::le32 max_half_open;
    wire::le32 max_hosts_per_bucket;
};
static_assert(sizeof(SynFloodParams) == 16);

void SynFloodSetParams(const SynFloodParams& params);

Verdict SynFloodReceive(VpnPacket* packet);
Verdict SynFloodTransmit(VpnPacket* packet);
Verdict SynFloodReceive2(VpnPacket* packet);

// Whether algorithm 1 is selected and an interface has SYN protection.
bool SynFloodHalfOpenActive();
// The number of protected interfaces dropped to 0: both algorithm-1 tables are emptied.
void SynFloodProtectOff();

// The number of half-open records, for tests and the dump.
std::uint32_t SynFloodHalfOpenCount();

void SynFloodInit();
void SynFloodShutdown();

}  // namespace korvell::engine
