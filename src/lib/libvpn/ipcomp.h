// IP payload compression (RFC 2393) with Deflate (RFC 2394, zlib's stream format) or LZS (RFC 2395),
// applied before AH or ESP on the way out and after them on the way in. Each datagram is compressed on
// its own; work buffers of 64 KB come from the "ipcomp.buffer" pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "kits/lzs/lzs.h"
#include "lib/libvpn/buffer_pool.h"
#include "platform/wire.h"

namespace korvell::vpn {

enum class IpcompAlgorithm : std::uint16_t { None = 0, Deflate = 2, Lzs = 3 };

struct IpcompHeader {
    std::uint8_t next_header;
    std::uint8_t flags;
    wire::be16 cpi;
};
static_assert(sizeof(IpcompHeader) == 4);

struct IpcompSettings {
    int deflate_level = -1;                  // ipcomp.deflate_compress_level; outside -1..9 means -1
    bool strict_decompression_check = true;  // ipcomp.strict_decompression_check
    int max_free_entries = 2;                // ipcomp.buffer.max_free_entries
};

enum class IpcompStatus {
    Compressed,
    SentUncompressed,  // too short, not worth it, or the compressor failed
    Expanded,
    UnknownAlgorithm,   // the SA names an algorithm other than Deflate or LZS
    NoBuffer,           // no work buffer could be had
    CpiMismatch,        // a negotiated CPI other than the SA's
    AlgorithmMismatch,  // a well-known CPI other than the SA's algorithm, under the strict check
    ExpandFailed,
    TooLong,    // the expanded packet would exceed 65,536 bytes or the buffer
    Malformed,  // not an IPComp packet, or shorter than its headers
};

struct IpcompResult {
    IpcompStatus status;
    std::size_t length = 0;   // packet length afterwards
    std::uint32_t value = 0;  // the offending algorithm, CPI or length, for the event text
};

inline constexpr std::size_t kIpcompBufferSize = 0x10000;
inline constexpr std::size_t kIpcompMinPayload = 90;

class Ipcomp {
  public:
    explicit Ipcomp(const IpcompSettings& settings);

    // The packet occupies the first `length` bytes of `buffer`; it is rewritten in place.
    IpcompResult compress(std::span<std::uint8_t> buffer, std::size_t length, IpcompAlgorithm algorithm,
                          std::uint16_t cpi);
    IpcompResult expand(std::span<std::uint8_t> buffer, std::size_t length, IpcompAlgorithm algorithm,
                        std::uint16_t cpi);

    // The raw algorithms; each returns the output length or -1.
    long deflate_compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
    static long deflate_expand(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    long lzs_compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    long lzs_expand(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    BufferPool& pool() { return pool_; }

  private:
    long run(IpcompAlgorithm algorithm, bool compressing, std::span<const std::uint8_t> in,
             std::span<std::uint8_t> out);

    const int deflate_level_;
    const bool strict_;
    BufferPool pool_;
    std::mutex lzs_mutex_;  // one history for all threads
    lzs::Scratch lzs_scratch_;
};

}  // namespace korvell::vpn
