// Forwarding below the host stack: a packet leaves through its interface with the link header
// of a route-cache template, a packet the host already sent to the same destination. On a
// miss it waits (one second at most) while the host resolves the destination; the host's
// resolving packet releases it and becomes the template.
#pragma once

#include <array>
#include <cstdint>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"

namespace korvell::engine {

inline constexpr std::size_t kRouteCacheSlots = 2048;
inline constexpr std::uint32_t kRouteCacheMask = 0x7FF;
inline constexpr std::uint32_t kRouteCacheProbes = 4;
inline constexpr std::uint32_t kRouteCacheProbeStep = 499;
inline constexpr std::uint32_t kRouteCacheTimeout = 15;
inline constexpr std::uint32_t kForwardQueueItemBytes = 204;

struct RouteSlot {
    std::uint32_t expiry = 0;  // engine seconds; 0 empty
    VpnPacket* templ = nullptr;
    std::uint32_t refresh_asked = 0;  // the expiry for which a new resolution was asked
};

// A template this close to its expiry asks the host to resolve its destination again, so that
// a busy destination never falls out of the cache and waits.
inline constexpr std::uint32_t kRouteRefreshSeconds = 2;

struct ForwardQueueItem {
    ForwardQueueItem* next = nullptr;
    std::uint32_t destination = 0;  // host order
    std::uint32_t expiry = 0;
    VpnPacket* packet = nullptr;
};

struct ForwardState {
    VpnRwLock cache_lock;
    std::array<RouteSlot, kRouteCacheSlots> cache{};
    VpnRwLock queue_lock;
    ForwardQueueItem* queue_head = nullptr;
    ForwardQueueItem* queue_tail = nullptr;
    std::uint32_t queue_bytes = 0;
};
ForwardState& VpnForwardState();

Verdict VpnForwardInput(VpnPacket* packet);
Verdict VpnForwardToIp(VpnPacket* packet);
void VpnStdForwardInput(VpnPacket* packet);
// 0 when the cache handled the packet (sent or dropped), 1 on a miss.
int VpnStdForwardCheckCache(VpnPacket* packet);
void VpnForwardCacheInsert(VpnPacket* templ);
void VpnForwardCacheFlush();
bool VpnForwardQueue(VpnPacket* packet);
VpnPacket* VpnForwardQueueTake(std::uint32_t destination);
Verdict VpnStdForwardFromQueue(VpnPacket* resolved);
void VpnForwardQueuePurge();
Verdict VpnForwardFilterCheck(VpnPacket* packet);
void VpnForwardInit();
void VpnForwardShutdown();

}  // namespace korvell::engine
