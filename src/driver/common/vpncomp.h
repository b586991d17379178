// IP payload compression in the driver (RFC 2393), for the tunnels whose cryptography the
// adapter does: Deflate (RFC 2394, zlib's format) or LZS (RFC 2395) before encryption, and
// their removal after decryption. The tunnel daemon compresses the packets it carries itself.
#pragma once

#include <cstdint>

#include "driver/common/droprsn.h"
#include "driver/common/vpnpacket.h"
#include "lib/libvpn/tunnel_record.h"
#include "platform/wire.h"

namespace korvell::engine {

inline constexpr std::uint8_t kIpProtocolIpcomp = 108;
inline constexpr std::uint32_t kIpcompHeaderSize = 4;
inline constexpr std::uint32_t kCompressMinPayload = 90;
// Room the packet keeps around its data in a compression buffer: the headroom in front and
// 140 bytes overall (headroom and tailroom) that the output never takes.
inline constexpr std::uint32_t kCompressBufferExtra = 144;
inline constexpr std::uint32_t kCompressBufferReserve = 140;
inline constexpr std::uint32_t kCompressLargeBuffer = 65536;
inline constexpr std::uint32_t kDecompressBuffer = 67584;
// The inner packet of a decompression must still be an IP datagram.
inline constexpr std::uint32_t kIpcompMaxInner = 65535;

// The settings of a direction block that compression reads: the algorithm (2 Deflate, 3 LZS),
// the CPI, the skip counter (kept in the driver's copy, in the swIPe-kind field) and the
// option word whose bit 2 turns the skip rule on.
namespace ipcomp_sa {
inline constexpr std::uint16_t kDeflate = 2;
inline constexpr std::uint16_t kLzs = 3;
inline constexpr std::size_t kOptionOffset = 32;
inline constexpr std::uint32_t kOptionSkipRule = 1u << 2;
}  // namespace ipcomp_sa

// Compresses the packet in place when that pays, with the settings of `sa`; never fails it.
void VpnCompress(VpnPacket& packet, vpn::TunnelSa& sa);
// Replaces an IPComp packet (header at `packet->data`) by its decompressed form and shows that to
// the interception trace: NoErr, or the reason it is to be dropped; the packet is unchanged then.
// `packet` is null after NoErr when the trace dropped it. `strict`: the CPI must be the
// algorithm's number.
DropReason VpnIpcompDecompress(VpnPacket*& packet, const vpn::TunnelSa& sa, bool strict);

}  // namespace korvell::engine
