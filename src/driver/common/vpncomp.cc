#include "driver/common/vpncomp.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnutil.h"
#include "kits/lzs/lzs.h"

namespace korvell::engine {

namespace {

constexpr const char* kFile = "vpncomp";
CounterSite c_fragment{kFile, 120};

constexpr unsigned kLzsCompressFlags = lzs::SourceFlush | lzs::DestinationFlush;
constexpr unsigned kLzsDecompressFlags = lzs::SourceFlush;
constexpr unsigned kLzsPerformance = 8;
constexpr std::uint32_t kDecompressArea = kDecompressBuffer - kPacketHeadroom;

// One LZS history for the driver, serialised by the compression lock.
struct CompressionState {
    VpnRwLock lock;
    lzs::Scratch scratch;
};
CompressionState& state() {
    static CompressionState shared;
    return shared;
}

// zlib's work memory comes from the engine.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
    return VpnMemAlloc(std::size_t{items} * size, PoolType::BigPaged);
}
void zlib_free(voidpf, voidpf block) {
    VpnMemFree(block);
}
z_stream engine_stream() {
    z_stream stream{};
    stream.zalloc = zlib_alloc;
    stream.zfree = zlib_free;
    return stream;
}

// The header and payload of an IP packet whose total length the packet holds.
struct Datagram {
    IpInfo ip;
    std::span<std::uint8_t> header;
    std::span<std::uint8_t> payload;
};
std::optional<Datagram> datagram(VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->header_length < sizeof(IpHeader) || ip->total_length < ip->header_length ||
        ip->total_length > packet.length)
        return std::nullopt;
    const auto bytes = packet.bytes().first(ip->total_length);
    return Datagram{*ip, bytes.first(ip->header_length), bytes.subspan(ip->header_length)};
}

// A work buffer of the engine, freed unless the packet adopted it.
class WorkBuffer {
  public:
    WorkBuffer(std::uint8_t* block, std::uint32_t size) : block_(block), size_(size) {}
    ~WorkBuffer() { VpnMemFreeSmall(block_); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;

    explicit operator bool() const { return block_ != nullptr; }
    std::uint8_t* output() const { return block_ + kPacketHeadroom; }
    // Puts the IP header (and an IPComp header) in front of `length` output bytes and hands
    // the buffer to the packet.
    void adopt_into(VpnPacket& packet, std::span<const std::uint8_t> ip_header,
                    std::span<const std::uint8_t> front, std::uint32_t length) {
        std::uint8_t* start = output() - front.size() - ip_header.size();
        std::memcpy(start, ip_header.data(), ip_header.size());
        if (!front.empty())
            std::memcpy(start + ip_header.size(), front.data(), front.size());
        SysPacketReplaceBuffer(packet, block_, size_, start,
                               static_cast<std::uint32_t>(ip_header.size() + front.size() + length));
        block_ = nullptr;
    }

  private:
    std::uint8_t* block_;
    std::uint32_t size_;
};

void finish_header(VpnPacket& packet, std::uint8_t protocol) {
    auto view = packet_view(packet);
    const auto header = wire::load<IpHeader>(packet.bytes(), 0);
    const std::uint32_t header_length = header ? header->header_length() : 0;
    view.set_u16(ipoff::kTotalLength, static_cast<std::uint16_t>(packet.length));
    view.set_u8(ipoff::kProtocol, protocol);
    view.set_u16(ipoff::kChecksum, 0);
    view.set_u16(ipoff::kChecksum, VpnChecksum(packet.bytes().first(header_length)));
    packet.checked_length = std::min(packet.checked_length, header_length);
}

enum class Outcome { Done, NotWorth, Failed };

Outcome lzs_compress(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint32_t room,
                     std::uint32_t& produced) {
    auto& shared = state();
    WriteGuard guard(shared.lock);
    lzs::init_history(shared.scratch);
    lzs::Stream stream{in.data(), in.size(), out, room};
    const unsigned result = lzs::compress(shared.scratch, stream, kLzsCompressFlags, kLzsPerformance);
    if (result == 0 || (result & lzs::Flushed) == 0) {
        VpnNoteUnusualPath(UnusualPath::LzsCompressFailed);
        return Outcome::Failed;
    }
    if ((result & lzs::DestinationExhausted) != 0 && (result & lzs::SourceExhausted) == 0)
        return Outcome::NotWorth;
    produced = static_cast<std::uint32_t>(room - stream.destination_count);
    return Outcome::Done;
}

Outcome deflate_compress(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint32_t room,
                         std::uint32_t& produced, Interface& interface) {
    z_stream stream = engine_stream();
    int status = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (status == Z_OK) {
        stream.next_in = const_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = out;
        stream.avail_out = room;
        status = deflate(&stream, Z_FINISH);
        produced = static_cast<std::uint32_t>(stream.total_out);
        deflateEnd(&stream);
    }
    if (status == Z_STREAM_END)
        return Outcome::Done;
    if (status == Z_OK || status == Z_BUF_ERROR)  // the output area was too small
        return Outcome::NotWorth;
    if (status == Z_MEM_ERROR)
        interface.resource_failures.bump();
    return Outcome::Failed;
}

// The interception trace sees the compressed packet through a copy, so that a copy it cannot
// make costs only the trace.
void trace_compressed(const VpnPacket& packet) {
    auto lea = VpnIpHooks().lea_trace;
    if (lea == nullptr || g_callout.packet_tracing == 0)
        return;
    auto* copy = SysPacketClone(packet);
    if (copy == nullptr || lea(copy) == Verdict::Taken) {
        VpnNoteUnusualPath(UnusualPath::CompressedCaptureFailed);
        return;
    }
    SysPacketFree(copy);
}

bool known_algorithm(std::uint16_t algorithm) {
    return algorithm == ipcomp_sa::kDeflate || algorithm == ipcomp_sa::kLzs;
}

std::uint32_t option_word(const vpn::TunnelSa& sa) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const std::uint8_t*>(&sa) + ipcomp_sa::kOptionOffset, sizeof(word));
    return word;
}

// A compressed SA's swIPe field counts the packets still to send uncompressed after one that
// did not shrink. Sends of one tunnel run side by side under the database's shared lock, so the
// count has a lock: one of a few stripes, by the SA's place, so that tunnels that share none do
// not wait for each other. (The field is a little-endian byte pair of a packed record, with no
// alignment that an atomic could rely on.)
constexpr std::size_t kSkipStripes = 64;
std::array<std::mutex, kSkipStripes> g_skip_locks;

std::mutex& skip_lock(const vpn::TunnelSa& sa) {
    return g_skip_locks[reinterpret_cast<std::uintptr_t>(&sa) / sizeof(vpn::TunnelSa) % kSkipStripes];
}

// Whether this packet is one of those, counting it.
bool take_skip(vpn::TunnelSa& sa) {
    std::lock_guard guard(skip_lock(sa));
    const std::uint16_t skip = sa.swipe_type;
    if (skip == 0)
        return false;
    sa.swipe_type = static_cast<std::uint16_t>(skip - 1);
    return true;
}

}  // namespace

void VpnCompress(VpnPacket& packet, vpn::TunnelSa& sa) {
    if (packet.compression_tried)
        return;
    packet.compression_tried = true;
    auto found = datagram(packet);
    if (!found || found->ip.fragment() || found->ip.protocol == kIpProtocolIpcomp)
        return;
    const std::uint16_t algorithm = sa.compression;
    if (!known_algorithm(algorithm) || found->payload.size() < kCompressMinPayload)
        return;
    if (take_skip(sa))
        return;
    if (packet.interface == nullptr) {
        VpnNoteUnusualPath(UnusualPath::CompressNoInterface);
        return;
    }
    const std::uint32_t small = packet.interface->mtu + kCompressBufferExtra;
    const bool large = std::uint64_t{found->ip.total_length} * 2 >= std::uint64_t{small} * 3;
    const std::uint32_t size = large ? kCompressLargeBuffer : small;
    WorkBuffer buffer(static_cast<std::uint8_t*>(large ? VpnMemAllocLarge(size, PoolType::BigNonpaged)
                                                       : VpnMemAllocSmall(size, PoolType::VpnPacket)),
                      size);
    if (!buffer) {
        packet.interface->resource_failures.bump();
        return;
    }
    const std::uint32_t room = size > kCompressBufferReserve ? size - kCompressBufferReserve : 0;
    std::uint32_t produced = 0;
    Outcome outcome =
        algorithm == ipcomp_sa::kLzs
            ? lzs_compress(found->payload, buffer.output(), room, produced)
            : deflate_compress(found->payload, buffer.output(), room, produced, *packet.interface);
    if (outcome == Outcome::Done && produced + kIpcompHeaderSize >= found->payload.size())
        outcome = Outcome::NotWorth;
    if (outcome == Outcome::NotWorth && (option_word(sa) & ipcomp_sa::kOptionSkipRule) != 0) {
        std::lock_guard guard(skip_lock(sa));
        sa.swipe_type = static_cast<std::uint16_t>(g_crypto.compression_skip_count.get());
    }
    if (outcome != Outcome::Done)
        return;

    const std::uint16_t cpi = sa.cpi;
    const std::uint8_t ipcomp[kIpcompHeaderSize] = {
        found->ip.protocol, 0, static_cast<std::uint8_t>(cpi >> 8), static_cast<std::uint8_t>(cpi)};
    buffer.adopt_into(packet, found->header, ipcomp, produced);
    finish_header(packet, kIpProtocolIpcomp);
    g_crypto.kernel_compressed_packets.bump();
    trace_compressed(packet);
}

DropReason VpnIpcompDecompress(VpnPacket*& held, const vpn::TunnelSa& sa, bool strict) {
    VpnPacket& packet = *held;
    auto found = datagram(packet);
    if (!found)
        return DropReason::BadIpPacketLength;
    if (found->ip.fragment()) {
        c_fragment.hit();
        return DropReason::TunnelIpcompUnexpected;
    }
    const std::uint16_t algorithm = sa.compression;
    if (!known_algorithm(algorithm))
        return DropReason::TunnelUnknownIpcompAlg;
    if (found->payload.size() < kIpcompHeaderSize)
        return DropReason::TunnelPayloadWrong;
    const std::uint8_t next_header = found->payload[0];
    const auto cpi = static_cast<std::uint16_t>((found->payload[2] << 8) | found->payload[3]);
    if (strict && cpi != algorithm)
        return DropReason::TunnelIncorrectIpcompAlg;
    if (packet.interface == nullptr) {
        VpnNoteUnusualPath(UnusualPath::DecompressNoInterface);
        return DropReason::TunnelIpcompNotSupported;
    }
    WorkBuffer buffer(static_cast<std::uint8_t*>(VpnMemAllocLarge(kDecompressBuffer, PoolType::BigNonpaged)),
                      kDecompressBuffer);
    if (!buffer) {
        packet.interface->resource_failures.bump();
        return DropReason::TunnelDecompressionFailed;
    }
    const auto in = found->payload.subspan(kIpcompHeaderSize);
    std::uint32_t produced = 0;
    if (algorithm == ipcomp_sa::kDeflate) {
        z_stream stream = engine_stream();
        int status = inflateInit(&stream);
        if (status == Z_OK) {
            stream.next_in = const_cast<Bytef*>(in.data());
            stream.avail_in = static_cast<uInt>(in.size());
            stream.next_out = buffer.output();
            stream.avail_out = kDecompressArea;
            status = inflate(&stream, Z_FINISH);
            produced = static_cast<std::uint32_t>(stream.total_out);
            const bool filled = stream.avail_out == 0;
            inflateEnd(&stream);
            if (status != Z_STREAM_END && filled) {
                VpnNoteUnusualPath(UnusualPath::DeflateOutputTooBig);
                return DropReason::TunnelIpcompTooBig;
            }
        }
        if (status == Z_MEM_ERROR) {
            packet.interface->resource_failures.bump();
            return DropReason::TunnelDecompressionFailed;
        }
        if (status != Z_STREAM_END) {
            VpnNoteUnusualPath(UnusualPath::DeflateFailed);
            return DropReason::TunnelDecompressionFailed;
        }
    } else {
        auto& shared = state();
        WriteGuard guard(shared.lock);
        lzs::init_history(shared.scratch);
        lzs::Stream stream{in.data(), in.size(), buffer.output(), kDecompressArea};
        const unsigned result = lzs::decompress(shared.scratch, stream, kLzsDecompressFlags);
        if ((result & lzs::DestinationExhausted) != 0) {
            VpnNoteUnusualPath(UnusualPath::LzsOutputTooBig);
            return DropReason::TunnelIpcompTooBig;
        }
        // Bytes behind the end marker are as wrong as a missing one.
        if ((result & lzs::Flushed) == 0 || (result & lzs::SourceExhausted) == 0) {
            VpnNoteUnusualPath(UnusualPath::LzsDecompressFailed);
            return DropReason::TunnelDecompressionFailed;
        }
        produced = static_cast<std::uint32_t>(kDecompressArea - stream.destination_count);
    }
    // The area holds more than an IP datagram can: a total length past 65535 would wrap.
    if (produced + found->header.size() > kIpcompMaxInner) {
        VpnNoteUnusualPath(algorithm == ipcomp_sa::kDeflate ? UnusualPath::DeflateOutputTooBig
                                                            : UnusualPath::LzsOutputTooBig);
        return DropReason::TunnelIpcompTooBig;
    }
    buffer.adopt_into(packet, found->header, {}, produced);
    finish_header(packet, next_header);
    g_crypto.kernel_decompressed_packets.bump();
    // The interception trace sees the clear packet; one it cannot copy it drops.
    if (auto lea = VpnIpHooks().lea_trace; lea != nullptr && lea(held) == Verdict::Taken)
        held = nullptr;
    return DropReason::NoErr;
}

}  // namespace korvell::engine
