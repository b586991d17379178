#include "lib/libvpn/ipcomp.h"

#include <zlib.h>

#include <cstring>

#include "lib/libvpn/ip.h"

namespace korvell::vpn {

namespace {

constexpr unsigned kLzsPerformance = 8;
// CPIs 1 to 63 are the well-known algorithm numbers; others are negotiated.
constexpr std::uint16_t kLastWellKnownCpi = 63;

int valid_level(int level) {
    return level < -1 || level > 9 ? Z_DEFAULT_COMPRESSION : level;
}

std::span<std::uint8_t> limited(std::span<std::uint8_t> out) {
    return out.first(std::min(out.size(), kIpcompBufferSize));
}

}  // namespace

Ipcomp::Ipcomp(const IpcompSettings& settings)
    : deflate_level_(valid_level(settings.deflate_level)),
      strict_(settings.strict_decompression_check),
      pool_("ipcomp.buffer", kIpcompBufferSize, settings.max_free_entries) {}

long Ipcomp::deflate_compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    out = limited(out);
    uLongf size = out.size();
    if (compress2(out.data(), &size, in.data(), in.size(), deflate_level_) != Z_OK)
        return -1;
    return static_cast<long>(size);
}

long Ipcomp::deflate_expand(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    out = limited(out);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, in.data(), in.size()) != Z_OK)
        return -1;
    return static_cast<long>(size);
}

long Ipcomp::lzs_compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    out = limited(out);
    std::lock_guard lock(lzs_mutex_);
    lzs::init_history(lzs_scratch_);
    lzs::Stream stream{in.data(), in.size(), out.data(), out.size()};
    const unsigned result =
        lzs::compress(lzs_scratch_, stream, lzs::SourceFlush | lzs::DestinationFlush, kLzsPerformance);
    if ((result & lzs::Flushed) == 0 || (result & lzs::DestinationExhausted) != 0)
        return -1;
    return static_cast<long>(out.size() - stream.destination_count);
}

long Ipcomp::lzs_expand(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    out = limited(out);
    std::lock_guard lock(lzs_mutex_);
    lzs::init_history(lzs_scratch_);
    lzs::Stream stream{in.data(), in.size(), out.data(), out.size()};
    const unsigned result = lzs::decompress(lzs_scratch_, stream, lzs::SourceFlush | lzs::DestinationFlush);
    if ((result & lzs::Flushed) == 0)
        return -1;
    return static_cast<long>(out.size() - stream.destination_count);
}

long Ipcomp::run(IpcompAlgorithm algorithm, bool compressing, std::span<const std::uint8_t> in,
                 std::span<std::uint8_t> out) {
    if (algorithm == IpcompAlgorithm::Deflate)
        return compressing ? deflate_compress(in, out) : deflate_expand(in, out);
    return compressing ? lzs_compress(in, out) : lzs_expand(in, out);
}

IpcompResult Ipcomp::compress(std::span<std::uint8_t> buffer, std::size_t length, IpcompAlgorithm algorithm,
                              std::uint16_t cpi) {
    if (algorithm != IpcompAlgorithm::Deflate && algorithm != IpcompAlgorithm::Lzs)
        return {IpcompStatus::UnknownAlgorithm, length, static_cast<std::uint32_t>(algorithm)};
    const auto packet = buffer.first(std::min(length, buffer.size()));
    const std::size_t header = ip::header_length(packet);
    if (header < ip::kMinHeader || header > packet.size())
        return {IpcompStatus::Malformed, length};
    const auto payload = packet.subspan(header);
    if (payload.size() < kIpcompMinPayload)
        return {IpcompStatus::SentUncompressed, length};

    BufferPool::Lease work = pool_.take();
    if (!work)
        return {IpcompStatus::NoBuffer, length};
    const long size = run(algorithm, true, payload, work.data());
    if (size < 0 || static_cast<std::size_t>(size) + sizeof(IpcompHeader) > payload.size())
        return {IpcompStatus::SentUncompressed, length};

    const IpcompHeader head{packet[ip::kProtocolAt], 0, cpi};
    std::memcpy(packet.data() + header, &head, sizeof head);
    std::memcpy(packet.data() + header + sizeof head, work.data().data(), static_cast<std::size_t>(size));
    const std::size_t total = header + sizeof head + static_cast<std::size_t>(size);
    ip::put16(packet, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
    packet[ip::kProtocolAt] = ip::kProtocolIpcomp;
    ip::set_header_checksum(packet.first(header));
    return {IpcompStatus::Compressed, total};
}

IpcompResult Ipcomp::expand(std::span<std::uint8_t> buffer, std::size_t length, IpcompAlgorithm algorithm,
                            std::uint16_t cpi) {
    const auto packet = buffer.first(std::min(length, buffer.size()));
    const std::size_t header = ip::header_length(packet);
    if (header < ip::kMinHeader || header + sizeof(IpcompHeader) > packet.size() ||
        packet[ip::kProtocolAt] != ip::kProtocolIpcomp)
        return {IpcompStatus::Malformed, length};
    wire::ByteReader reader(packet.subspan(header));
    const auto head = reader.read<IpcompHeader>();
    const std::uint16_t received = head->cpi;
    if (received == 0 || received > kLastWellKnownCpi) {
        if (received != cpi)
            return {IpcompStatus::CpiMismatch, length, received};
    } else if (strict_ && received != static_cast<std::uint16_t>(algorithm)) {
        return {IpcompStatus::AlgorithmMismatch, length, received};
    }
    if (algorithm != IpcompAlgorithm::Deflate && algorithm != IpcompAlgorithm::Lzs)
        return {IpcompStatus::UnknownAlgorithm, length, static_cast<std::uint32_t>(algorithm)};

    BufferPool::Lease work = pool_.take();
    if (!work)
        return {IpcompStatus::NoBuffer, length};
    const long size = run(algorithm, false, packet.subspan(header + sizeof(IpcompHeader)), work.data());
    if (size < 0)
        return {IpcompStatus::ExpandFailed, length};
    const std::size_t total = header + static_cast<std::size_t>(size);
    if (total > kIpcompBufferSize || total > ip::kMaxPacket || total > buffer.size())
        return {IpcompStatus::TooLong, length, static_cast<std::uint32_t>(total)};

    std::memcpy(buffer.data() + header, work.data().data(), static_cast<std::size_t>(size));
    const auto result = buffer.first(total);
    ip::put16(result, ip::kTotalLengthAt, static_cast<std::uint16_t>(total));
    result[ip::kProtocolAt] = head->next_header;
    ip::set_header_checksum(result.first(header));
    return {IpcompStatus::Expanded, total};
}

}  // namespace korvell::vpn
