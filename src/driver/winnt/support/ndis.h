// The adapter interface that the driver's edges are written against: frame descriptors with
// buffer chains, their fixed-size pools, requests, statuses, and the two faces of an adapter
// (the real adapter below, the host's protocols above). Back ends: Linux (TAP devices and eBPF
// hooks) and one in memory for media, pending answers and power paths that Linux never shows.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace korvell::ndis {

enum class NdisStatus : std::uint32_t {
    Success = 0,
    Pending = 0x103,
    RequestTimedOut = 0x80010004,  // the driver stopped waiting for a pending request
    NotCopied = 0x10002,           // a data transfer without a receive context
    NotAccepted = 0x10003,
    MediaConnect = 0x4001000B,
    MediaDisconnect = 0x4001000C,
    WanLineUp = 0x40010014,
    WanLineDown = 0x40010015,
    ResetStart = 0x40010004,
    ResetEnd = 0x40010005,
    Failure = 0xC0000001,
    Resources = 0xC000009A,
    NotSupported = 0xC00000BB,
    ResetInProgress = 0xC001000D,
    AdapterNotReady = 0xC0010011,
    InvalidLength = 0xC0010014,
    AdapterNotFound = 0xC0010015,
    UnsupportedMedia = 0xC0010019,
};

// Dix is never offered or chosen here; a hook may report it for an adapter.
enum class Medium : std::uint32_t { Ethernet = 0, TokenRing = 1, Fddi = 2, Wan = 3, Dix = 5 };

// The media offered when an adapter is opened, in this order.
inline constexpr std::array<Medium, 4> kMediumList = {Medium::Ethernet, Medium::TokenRing, Medium::Fddi,
                                                      Medium::Wan};

enum class Oid : std::uint32_t {
    GenMaximumLookahead = 0x00010105,
    Ethernet8023CurrentAddress = 0x01010102,
    GenMaximumFrameSize = 0x00010106,
    GenLinkSpeed = 0x00010107,
    GenMediaInUse = 0x00010104,
    GenSupportedGuids = 0x00010117,
    TcpTaskOffload = 0xFC010201,
    TcpTaskIpsecAddSa = 0xFC010202,
    TcpTaskIpsecDeleteSa = 0xFC010203,
    PnpCapabilities = 0xFD010100,
    PnpSetPower = 0xFD010101,
    PnpQueryPower = 0xFD010102,
};

// Device power states; a binding's open state holds one after a power event.
inline constexpr std::uint32_t kPowerWorking = 1;

class BufferPool;

struct NdisBuffer {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    NdisBuffer* next = nullptr;
    BufferPool* pool = nullptr;
};

// Per-packet information that travels with a frame.
struct OutOfBand {
    std::uint32_t header_size = 0;
    NdisStatus status = NdisStatus::Success;  // Resources: the receiver must copy at once
    const void* media_specific = nullptr;
    std::uint32_t media_specific_size = 0;
    std::uint32_t checksum = 0;            // checksum offload word of TCP/IP
    std::array<std::uint32_t, 2> ipsec{};  // IPsec offload information
    bool has_ipsec = false;
};

// Flags added to a descriptor that copies another: the copied mark, and the NDIS 5.0 one.
inline constexpr std::uint32_t kFlagCopied = 0x80;
inline constexpr std::uint32_t kFlagNdis50 = 0x400;

// Bits of the checksum word that report receive failures (TCP, UDP, IP).
inline constexpr std::uint32_t kChecksumFailedMask = 0x7;
// Low four flag bits name the protocol that made a packet; 2 is TCP/IP.
inline constexpr std::uint32_t kFlagProtocolMask = 0xF;
inline constexpr std::uint32_t kFlagProtocolTcpIp = 2;

class PacketPool;

// A frame descriptor. The reserved words belong to whoever made the descriptor (the driver for
// its own descriptors); what they hold is told where they are filled.
struct NdisPacket {
    NdisBuffer* head = nullptr;
    NdisBuffer* tail = nullptr;
    std::uint32_t flags = 0;
    OutOfBand oob;
    std::array<std::uintptr_t, 4> reserved{};
    PacketPool* pool = nullptr;
    NdisPacket* free_next = nullptr;

    // Returns every buffer of the chain to its pool and leaves the chain empty.
    void release_buffers();
    void chain_front(NdisBuffer* buffer);
    void chain_back(NdisBuffer* buffer);
    NdisBuffer* unchain_front();
    std::uint32_t total_length() const;
    std::uint32_t buffer_count() const;
    // Copies the chain's bytes into `into`; false when they do not fill it exactly.
    bool gather(std::span<std::uint8_t> into) const;
};

// A fixed number of descriptors; allocation fails when all are out. Its size is what the
// driver asked for at adapter set-up; a guard of its own keeps it safe from every thread.
class PacketPool {
  public:
    explicit PacketPool(std::size_t size);
    NdisPacket* allocate();
    void free(NdisPacket* packet);
    std::size_t size() const { return slots_.size(); }
    std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  private:
    std::vector<NdisPacket> slots_;
    NdisPacket* free_ = nullptr;
    std::mutex guard_;
    std::atomic<std::size_t> in_use_{0};
};

class BufferPool {
  public:
    explicit BufferPool(std::size_t size);
    NdisBuffer* allocate(std::uint8_t* data, std::uint32_t length);
    void free(NdisBuffer* buffer);
    std::size_t size() const { return slots_.size(); }
    std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  private:
    std::vector<NdisBuffer> slots_;
    NdisBuffer* free_ = nullptr;
    std::mutex guard_;
    std::atomic<std::size_t> in_use_{0};
};

enum class RequestType : std::uint8_t { Query, Set };

struct NdisRequest {
    RequestType type = RequestType::Query;
    Oid oid{};
    std::span<std::uint8_t> buffer;
    std::uint32_t bytes_written = 0;  // bytes read, for a set
    std::uint32_t bytes_needed = 0;
};

// The real adapter below the driver. A call that answers Pending completes later through the
// matching handler of the protocol edge.
class LowerAdapter {
  public:
    virtual ~LowerAdapter() = default;
    virtual NdisStatus open(std::span<const Medium> offered, std::size_t& selected) = 0;
    virtual NdisStatus close() = 0;
    virtual NdisStatus send(NdisPacket& packet) = 0;
    // Bytes of a frame indicated as header and lookahead, into the packet's buffers.
    virtual NdisStatus transfer_data(const void* receive_context, std::uint32_t offset, std::uint32_t length,
                                     NdisPacket& into, std::uint32_t& transferred) = 0;
    virtual NdisStatus request(NdisRequest& request) = 0;
    // Gives back a received packet that the driver kept (its indication answered a count).
    virtual void return_packet(NdisPacket& packet) = 0;
    virtual std::string instance_name() const = 0;
};

// The host's protocols above the driver's virtual adapter.
class UpperProtocol {
  public:
    virtual ~UpperProtocol() = default;
    // The media the protocols accept, for the virtual adapter's initialisation.
    virtual std::span<const Medium> media() const = 0;
    // Packet form: a packet whose status is not Resources is returned later through the
    // miniport edge's return handler.
    virtual void indicate_receive_packets(std::span<NdisPacket*> packets) = 0;
    // Header and lookahead form; the protocols may ask for the rest with a data transfer.
    virtual void indicate_receive(const void* receive_context, std::span<const std::uint8_t> header,
                                  std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) = 0;
    virtual void indicate_receive_complete() = 0;
    virtual void send_complete(NdisPacket& packet, NdisStatus status) = 0;
    virtual void transfer_data_complete(NdisPacket& packet, NdisStatus status, std::uint32_t transferred) = 0;
    virtual void indicate_status(NdisStatus status, std::span<std::uint8_t> buffer) = 0;
    virtual void indicate_status_complete() = 0;
    virtual void request_complete(NdisRequest& request, NdisStatus status) = 0;
    // Makes the host resolve the link address of a datagram's destination by sending it, where
    // that is how the host learns it; false when the echo must be indicated instead.
    virtual bool provoke_resolution(std::span<const std::uint8_t> datagram) {
        (void)datagram;
        return false;
    }
};

}  // namespace korvell::ndis
