// Port control (module portcheck): which unsolicited inbound traffic the host accepts. Ports
// opened by control requests, UDP ports the host sent from (for a few cleanup periods), and
// hosts it recently contacted are let in; everything else is refused with an ICMP error (a
// reset for TCP) and, for TCP to privileged ports, reported as a port scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>

#include "driver/common/host.h"
#include "driver/common/param.h"
#include "driver/common/pipeline.h"
#include "driver/common/portctl_table.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "platform/wire.h"

namespace korvell::engine {

struct Interface;

// PORT_CONTROL's record.
struct PortControlRecord {
    wire::le32 mode;
    std::uint8_t protocol;  // 0 the IP-protocol table, 6 TCP, 17 UDP
    std::uint8_t reserved;
    wire::le16 port;   // for protocol 0 the low byte is the IP protocol
    wire::be32 scope;  // 0.0.0.0 global, 0.0.0.1 tunnel, else a local interface's address
};
static_assert(sizeof(PortControlRecord) == 12);

inline constexpr std::uint32_t kScopeGlobal = 0;
inline constexpr std::uint32_t kScopeTunnel = 1;
inline constexpr std::uint32_t kEchoReplyWindowSeconds = 31;
inline constexpr std::uint16_t kApiListenerPort = 420;
inline constexpr std::size_t kPortTextSize = 4096;

// Allocations of the recent-host tree come from engine memory.
template <typename T>
struct RecentHostAllocator {
    using value_type = T;
    RecentHostAllocator() = default;
    template <typename U>
    RecentHostAllocator(const RecentHostAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n);
    void deallocate(T* block, std::size_t) { VpnMemFreeSmall(block); }
    template <typename U>
    bool operator==(const RecentHostAllocator<U>&) const {
        return true;
    }
};

// Recent hosts: address -> last contact (engine seconds).
using RecentHostTree = std::map<std::uint32_t, std::uint32_t, std::less<>,
                                RecentHostAllocator<std::pair<const std::uint32_t, std::uint32_t>>>;

struct PortControlState {
    VpnRwLock global_lock;
    PortScopeTables global;
    VpnRwLock tunnel_lock;
    PortScopeTables tunnel;
    VpnRwLock recent_lock;
    RecentHostTree recent;
    Param8 trust_tunneled_hosts;
    std::atomic<std::uint32_t> cleanup_requested{0};
    SysTimer timer;
    std::array<char, kPortTextSize> text{};
};
PortControlState& VpnPortControl();

// PORT_CONTROL: the engine result.
PortResult PortControlRequest(const PortControlRecord& record);

Verdict PortCheckReceive(VpnPacket* packet);
Verdict PortCheckProxy(VpnPacket* packet);
Verdict PortCheckTransmit(VpnPacket* packet);
// Reports a refused TCP segment as a port scan when the port is privileged and closed.
void PortScanDetect(const VpnPacket& packet);

// Serves a pending cleanup request: ages UDP countdowns and, when asked, old recent hosts.
void PortControlCleanupIfDue(bool recent_hosts);
void PortControlAgeUdp();
void PortControlPurgeRecentHosts();

// The texts of the Portcontrol section; answer the characters written.
std::size_t PortControlText(std::uint8_t protocol, std::span<char> out);
std::size_t PortControlRecentText(std::span<char> out);

void PortControlInit();
void PortControlShutdown();

}  // namespace korvell::engine
