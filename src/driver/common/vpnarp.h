// Proxy ARP: answers ARP requests on a segment for address ranges the driver reaches elsewhere,
// probes a new range for addresses already in use before answering for it, and drops ARP from
// hosts that claim this host's addresses.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

// PROXYARP_ADD's record.
struct ProxyArpRecord {
    wire::le32 mode;  // 1 proxied range; anything else is stored as 0
    wire::be32 first;
    wire::be32 last;
};
static_assert(sizeof(ProxyArpRecord) == 12);

enum class ProxyArpResult : std::uint32_t { Done = 0, NoMemory = 2 };
inline constexpr std::uint32_t kProxyArpCommitted = 1;
inline constexpr std::uint32_t kProxyArpNoneCommitted = 2;

void ProxyArpMarkAll();
ProxyArpResult ProxyArpAdd(const ProxyArpRecord& record);
// Commits the probed ranges: kProxyArpCommitted or kProxyArpNoneCommitted.
std::uint32_t ProxyArpQuery();
void ProxyArpPurgeMarked();
void ProxyArpFlush();

Verdict ArpCheck(VpnPacket* packet);
// The address (host order) lies in an active proxied range.
bool ProxyArpCovers(std::uint32_t address);

std::size_t ProxyArpDump(bool verbose, std::span<char> out);

void ProxyArpInit();
void ProxyArpShutdown();

}  // namespace korvell::engine
