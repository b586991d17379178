// Fragmentation, reassembly, path MTU and the engine's ICMP answers. Stages see whole
// datagrams: the receive and transmit paths reassemble fragments first, the send path cuts
// packets to the adapter's MTU afterwards. Reassembly holds at most Max_User_Queue_Memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpUnreachable = 3;
inline constexpr std::uint8_t kIcmpSourceQuench = 4;
inline constexpr std::uint8_t kIcmpRedirect = 5;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpParameterProblem = 12;

// The ICMP types that report on a datagram, which they quote.
inline bool IsIcmpError(std::uint8_t type) {
    return type == kIcmpUnreachable || type == kIcmpSourceQuench || type == kIcmpRedirect ||
           type == kIcmpTimeExceeded || type == kIcmpParameterProblem;
}

// Destination-unreachable codes; 126 is the engine's own: a fragmentation-needed answer that
// is handed to the local host stack (it leaves as code 4).
inline constexpr std::uint8_t kUnreachProtocol = 2;
inline constexpr std::uint8_t kUnreachPort = 3;
inline constexpr std::uint8_t kUnreachNeedFrag = 4;
inline constexpr std::uint8_t kUnreachHostProhibited = 10;
inline constexpr std::uint8_t kUnreachNeedFragLocal = 126;

// Accounting of reassembly: the chain record and, per fragment, its descriptor and bytes.
inline constexpr std::uint32_t kChainRecordBytes = 40;
inline constexpr std::uint32_t kFragmentOverheadBytes = 184;
inline constexpr std::uint32_t kFragmentCleanupSeconds = 60;
inline constexpr std::uint32_t kPathMtuCeiling = 4096;
inline constexpr std::uint32_t kPathMtuFloor = 68;

struct FragChain {
    FragChain* next = nullptr;
    PacketList fragments;  // ascending fragment offset
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint32_t bytes = 0;
    std::uint32_t expiry = 0;
};

struct FragState {
    VpnRwLock lock;
    FragChain* chains = nullptr;  // newest first
    std::uint32_t total_bytes = 0;
    std::atomic<std::uint32_t> sweep_due{0};
};
FragState& VpnFragState();

// The packet itself when it is no fragment, the whole datagram when this fragment completed
// one, or null while fragments are held or after this one was dropped.
VpnPacket* VpnFragReAssemble(VpnPacket* packet);
// Cuts a packet into pieces of at most mtu bytes into `out` (consumed on success and failure);
// false when nothing is to be sent.
bool VpnStdFragDeAssemble(VpnPacket* packet, std::uint32_t mtu, PacketList& out);
void VpnFragSweep();
void VpnFragPurge();
std::size_t VpnFragDump(bool with_chains, std::span<char> out);
void VpnFragInit();
void VpnFragShutdown();

// Answers a packet with ICMP (or a TCP reset); the packet stays with the caller.
void VpnIcmpSend(VpnPacket* packet, std::uint8_t type, std::uint8_t code, std::uint32_t extra, bool report);
// Delivers an ICMP message the engine generated (always consumes it).
void VpnIcmpRoute(VpnPacket* icmp);
// Answers a packet that may not be cut with "fragmentation needed" for `mtu`; the packet stays
// with the caller, its quoted TCP segment put back as the local socket sent it.
void VpnIcmpNeedFragment(VpnPacket* packet, std::uint32_t mtu, bool report);

// A tunnel's path MTU, as a fragmentation-needed message updates it.
struct PathMtu {
    std::uint32_t mtu = 0;
    std::uint32_t stamped = 0;  // engine seconds
};
// Updates from an ICMP message (the ICMP header onward, `length` bytes); false when the
// message is not a sound fragmentation-needed one.
bool VpnPathMtuFromIcmp(PathMtu& tunnel, std::span<const std::uint8_t> icmp);

}  // namespace korvell::engine
