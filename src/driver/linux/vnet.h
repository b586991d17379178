// The virtio header that leads every frame of a TAP device opened with IFF_VNET_HDR. With it
// one read takes up to 64 KB of TCP from the host and one write hands the host as much, while
// the engine above still sees ordinary frames: what is read is cut into frames of the segment
// size with complete checksums, and the frames that one thread writes in one batch are joined
// again where each continues the TCP stream of the one before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/common/vpnutil.h"
#include "platform/wire.h"

namespace korvell::linuxdrv::vnet {

// struct virtio_net_hdr, in the byte order of a little-endian host.
struct Header {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    wire::le16 header_length;
    wire::le16 segment_size;
    wire::le16 checksum_start;
    wire::le16 checksum_offset;
};
static_assert(sizeof(Header) == 10);

inline constexpr std::uint8_t kNeedsChecksum = 1;  // the transport checksum is ours to complete
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;
inline constexpr std::uint8_t kGsoEcn = 0x80;  // the stream uses ECN: CWR on the first segment only
// The largest frame that one read or write of the header's device carries.
inline constexpr std::size_t kLargestFrame = 65536 + 14 + 4;

// Where the headers of an Ethernet frame of TCP over IPv4 lie; the IP datagram ends at `end`
// (what follows is the link's padding).
struct Tcp4Frame {
    std::size_t ip_offset = 0;
    std::size_t tcp_offset = 0;
    std::size_t payload_offset = 0;
    std::size_t end = 0;
    engine::IpHeader ip{};
    engine::TcpHeader tcp{};
};
// An unfragmented TCP segment over IPv4 (with at most one VLAN tag), its lengths consistent.
std::optional<Tcp4Frame> parse_tcp4(wire::Bytes frame);

// Completes a checksum that the host left to us (kNeedsChecksum): the sum from its start to the
// end of the frame goes into the field at start + offset, which holds the pseudo-header's sum.
// False when the offsets lie outside the frame.
bool complete_checksum(const Header& header, std::span<std::uint8_t> frame);

// Where the frames cut from one read go.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Room for the next frame; empty when none is left (the rest of the read is lost).
    virtual std::span<std::uint8_t> room() = 0;
    // The frame now in that room is complete.
    virtual void frame(std::size_t length) = 0;
};

// Cuts a TCP/IPv4 frame of `header.segment_size` into ordinary frames: each with the IP
// identification counted on from the first, its own sequence number, FIN and PSH only on the
// last, CWR only on the first, and both checksums computed. True when the whole run went into
// frames; false when it is no usable TCP over IPv4 (nothing made) or the room ran out (what was
// made stands).
bool segment(const Header& header, wire::Bytes frame, FrameSink& sink);

// Joins consecutive segments of one TCP stream written to one device into a single frame with
// the header, the host's receive offload in reverse. Only segments with valid checksums are
// joined, so that the host, which does not check a joined frame again, takes nothing that it
// would have refused.
class Joiner {
  public:
    // The writer of frames as they leave; the header goes first.
    using Write = bool (*)(int fd, const Header& header, wire::Bytes frame);
    explicit Joiner(Write write);

    // Takes the frame when it can be joined: it is then held until a frame that does not
    // continue it, or flush(). False: the caller writes it itself, after what was held.
    bool add(int fd, wire::Bytes frame);
    // Writes what is held.
    void flush();
    bool holding() const { return count_ != 0; }

  private:
    bool continues(int fd, const Tcp4Frame& next, wire::Bytes frame) const;

    Write write_;
    std::vector<std::uint8_t> held_;
    std::size_t length_ = 0;
    Tcp4Frame first_{};
    int fd_ = -1;
    std::size_t count_ = 0;
    std::uint16_t segment_size_ = 0;
    std::uint32_t next_sequence_ = 0;
    std::uint8_t flags_ = 0;
};

// Writes one frame behind its header; false when the device did not take it whole.
bool write_frame(int fd, const Header& header, wire::Bytes frame);

// A batch of the calling thread: the frames it writes through batch_joiner() until the
// outermost batch ends are joined where they can be, and written by write_frame. Nested
// batches count.
void batch_begin();
void batch_end();
// The calling thread's joiner inside a batch, else null.
Joiner* batch_joiner();

}  // namespace korvell::linuxdrv::vnet
