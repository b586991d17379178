// Filtered capture entries of the capture streams: copies of matching packets for tracing,
// the packets themselves for user-level proxies (diversion), and raised trace levels. Every
// packet a stream delivers is preceded by the 44-byte capture header built here.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/filter.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

enum class CaptureMode : std::uint8_t {
    Trace = 1,      // a copy to the stream
    Divert = 2,     // the packet itself to the stream
    Monitor = 3,    // raises the packet's trace level
    Intercept = 4,  // a copy of tunnel clear text to the stream
    AllPorts = 5,   // packets refused by port control or not forwarded, to the stream
};
inline constexpr std::size_t kCaptureModes = 5;

inline constexpr std::size_t kCaptureBlockSize = 296;
inline constexpr std::size_t kCaptureProxyText = 32;
inline constexpr std::size_t kCaptureDescriptionText = 240;

// CAPTURE_SET_FILTER's block; the program follows it.
struct CaptureBlock {
    wire::be32 interface;  // 0 any, 0.0.0.1 packets out of a tunnel (modes 2 and 5)
    wire::le32 priority;
    wire::le32 instruction_count;
    wire::le32 program_pointer;
    std::uint8_t mode;
    std::uint8_t level;
    std::array<std::uint8_t, 2> reserved1;
    std::uint8_t generation;
    std::uint8_t reserved2;
    std::array<char, kCaptureProxyText> proxy;
    std::array<char, kCaptureDescriptionText> description;
    std::uint8_t remove_only;
    std::uint8_t reserved3;
};
static_assert(sizeof(CaptureBlock) == kCaptureBlockSize);

// Header flags.
namespace capture_flag {
inline constexpr std::uint8_t LocalDestination = 1;
inline constexpr std::uint8_t PassThrough = 2;
inline constexpr std::uint8_t InternalIf = 4;
inline constexpr std::uint8_t Multicast = 8;
inline constexpr std::uint8_t IpBroadcast = 32;
inline constexpr std::uint8_t LinkBroadcast = 64;
// Second flag byte.
inline constexpr std::uint8_t TowardHost = 2;
inline constexpr std::uint8_t Local = 4;
}  // namespace capture_flag

inline constexpr std::size_t kHeaderTraceLevel = 40;
inline constexpr std::size_t kHeaderReentry = 41;

enum class CaptureResult : std::uint32_t { Done = 0, NoMemory = 2, BadProgram = 3 };

// Installs the block's entry for a stream (capture queue 1..31). The caller has checked that
// the input holds the block and its program.
CaptureResult CaptureSetFilter(std::uint32_t stream, std::span<const std::uint8_t> input);

// The full header of a packet handed to a stream, and the trace copy's (address and EtherType).
CaptureHeader CaptureFullHeader(const VpnPacket& packet);
CaptureHeader CaptureTraceHeader(const VpnPacket& packet);

// Queues the packet itself with its full header on a stream; always takes it.
void VpnRawPacketSendToStream(VpnPacket* packet, std::uint32_t stream);

// Pipeline handlers and hooks of the other modules.
Verdict VpnTracePacket(VpnPacket* packet);
Verdict RawCaptureDivert(VpnPacket* packet);
bool AllPortsDivert(VpnPacket* packet);
void MonitorLevel(VpnPacket& packet);
// Takes the packet only when it dropped it (a copy that could not be made).
Verdict VpnLeaTracePacket(VpnPacket* packet);

// A stream closes: its entries, the dump if it owns it, and what other modules keep for it.
void CaptureStreamClose(std::uint32_t stream);
// An interface goes away: the entries bound to it match nothing from now on.
void CaptureForgetInterface(const Interface& interface);

// The capture lists as the dump shows them.
std::size_t CaptureListDump(std::span<char> out);

void CaptureInit();
void CaptureShutdown();

}  // namespace korvell::engine
