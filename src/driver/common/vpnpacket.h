// The engine packet: one descriptor per IP or ARP packet, with its data in an engine buffer
// that keeps 108 bytes of headroom (so that tunnel headers are prepended in place) and 32 bytes
// of tailroom. Descriptors and the common buffer sizes come from the small-block cache, so the
// packet path allocates from the system only while the caches fill.
//
// Ownership: a function that takes a VpnPacket* and answers "taken" (verdict 0) owns it from
// then on; the caller must not touch it again. Every path that drops a packet frees it with
// SysPacketFree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>

#include "platform/wire.h"

namespace korvell::engine {

struct Interface;  // an adapter's interface record, defined with the interface table

inline constexpr std::uint16_t kEtherTypeIp = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;

inline constexpr std::uint32_t kPacketHeadroom = 108;
inline constexpr std::uint32_t kPacketTailroom = 32;
inline constexpr std::uint32_t kLinkHeaderMax = 62;
inline constexpr std::uint32_t kPacketMinAllocate = 10;
inline constexpr std::uint32_t kPacketMinFromBuffer = 20;
inline constexpr std::uint32_t kPacketMax = 65535;
inline constexpr std::uint8_t kReentryLimit = 5;
inline constexpr std::uint8_t kTraceStages = 2;  // above this level every stage logs entry and exit

// The tunnel a packet came out of or must enter.
struct TunnelTag {
    std::uint32_t tunnel_id = 0;  // bit 0: direction of the tunnel half that matched
    std::array<std::uint32_t, 2> identity{};
    std::uint32_t flags = 0;

    static constexpr std::uint32_t kPassThrough = 1u << 0;
    static constexpr std::uint32_t kTunnelRequired = 1u << 1;
    static constexpr std::uint32_t kValid = 1u << 2;

    bool required() const { return (flags & (kTunnelRequired | kValid)) == (kTunnelRequired | kValid); }
};
static_assert(sizeof(TunnelTag) == 16);

// A tag as records and headers carry it: four little-endian words from `at`. Reads past the
// end give 0 words; a write that does not fit writes nothing.
inline TunnelTag TunnelTagFromBytes(wire::Bytes from, std::size_t at = 0) {
    TunnelTag tag;
    tag.tunnel_id = wire::load<wire::le32>(from, at).value_or(0);
    tag.identity = {wire::load<wire::le32>(from, at + 4).value_or(0),
                    wire::load<wire::le32>(from, at + 8).value_or(0)};
    tag.flags = wire::load<wire::le32>(from, at + 12).value_or(0);
    return tag;
}
inline void TunnelTagToBytes(const TunnelTag& tag, wire::MutableBytes into, std::size_t at = 0) {
    if (at > into.size() || into.size() - at < sizeof(TunnelTag))
        return;
    wire::store(into, at, wire::le32(tag.tunnel_id));
    wire::store(into, at + 4, wire::le32(tag.identity[0]));
    wire::store(into, at + 8, wire::le32(tag.identity[1]));
    wire::store(into, at + 12, wire::le32(tag.flags));
}

struct VpnPacket {
    VpnPacket* next = nullptr;  // links of whatever packet list holds it
    VpnPacket* prev = nullptr;
    std::uint32_t fragment_offset = 0;  // reassembly only
    std::uint32_t fragment_length = 0;
    std::uint8_t* data = nullptr;  // the IP or ARP header
    std::uint32_t length = 0;
    std::uint32_t checked_length = 0;     // bytes at data known present and validated
    std::uint8_t* link_header = nullptr;  // link_header_bytes when a header was kept
    void* platform_packet = nullptr;      // the host's objects that carried the frame
    void* platform_buffer = nullptr;
    std::array<std::uint8_t, kLinkHeaderMax> link_header_bytes{};
    bool fixed_buffer = false;
    bool compression_tried = false;
    std::uint32_t link_header_length = 0;
    std::uint8_t* buffer = nullptr;
    std::uint32_t buffer_size = 0;
    void* origin = nullptr;                      // the host's; for injected packets the capture queue slot
    Interface* interface = nullptr;              // arrival or departure interface; none is refused everywhere
    Interface* destination_interface = nullptr;  // the local interface owning the destination
    Interface* required_interface = nullptr;     // when set, the only interface it may leave by
    TunnelTag inbound_tag;
    TunnelTag outbound_tag;
    std::uint32_t sequence = 0;
    std::uint16_t ether_type = kEtherTypeIp;  // host order; selects the pipeline row
    bool locally_originated = false;
    bool not_for_arrival_interface = false;
    bool link_multicast = false;  // never answered with ICMP
    bool broadcast = false;
    bool fragment_despite_df = false;
    std::uint8_t reentry_count = 0;
    std::uint8_t trace_level = 0;

    std::span<std::uint8_t> bytes() { return {data, length}; }
    std::span<const std::uint8_t> bytes() const { return {data, length}; }
    wire::ByteReader reader() const { return wire::ByteReader(bytes()); }
    std::uint32_t headroom() const { return static_cast<std::uint32_t>(data - buffer); }
    std::uint32_t tailroom() const { return buffer_size - headroom() - length; }
    std::span<const std::uint8_t> saved_link_header() const {
        return link_header == nullptr ? std::span<const std::uint8_t>{}
                                      : std::span<const std::uint8_t>(link_header, link_header_length);
    }
};

// Packet operations. Memory is the engine's; the host only converts frames to packets (with
// SysPacketAllocate and the bytes it received) and packets back to frames.

// A zeroed descriptor with length = checked length = n (10 to 65535) and EtherType IP.
VpnPacket* SysPacketAllocate(std::uint32_t length);
// A packet holding a copy of the bytes (20 to 65535 of them).
VpnPacket* SysPacketFromBuffer(std::span<const std::uint8_t> bytes);
// Releases buffer, descriptor and the host's objects; accepts null. With a trace level set it
// first logs DESTROY labelled with the freeing site.
void SysPacketFree(VpnPacket* packet, std::source_location where = std::source_location::current());
// A deep copy with its own buffer of the same size and data offset; no host objects.
VpnPacket* SysPacketClone(const VpnPacket& packet);
// Sets the length when it fits the buffer after data.
bool SysPacketSetLength(VpnPacket& packet, std::uint32_t length);
// Strip: moves data forward by n bytes (false when fewer remain).
bool SysPacketPull(VpnPacket& packet, std::uint32_t n);
// Unstrip: moves data back by n bytes without writing (false when headroom is short).
bool SysPacketReserveFront(VpnPacket& packet, std::uint32_t n);
// Prepend: moves data back and copies the header bytes there.
bool SysPacketPushHeader(VpnPacket& packet, std::span<const std::uint8_t> header);
// Copies n packet bytes from offset; false when offset + n passes the length.
bool SysPacketCopyOut(const VpnPacket& packet, std::span<std::uint8_t> into, std::uint32_t offset);
// Frees the old buffer and adopts one from VpnMemAlloc/VpnMemAllocSmall.
void SysPacketReplaceBuffer(VpnPacket& packet, std::uint8_t* buffer, std::uint32_t buffer_size,
                            std::uint8_t* data, std::uint32_t length);
// Keeps a copy of the frame's link header (at most 62 bytes; false otherwise).
bool SysPacketSaveLinkHeader(VpnPacket& packet, std::span<const std::uint8_t> header);

// Pull-up: true, and checked length = n, when the packet holds n bytes.
inline bool VpnPacketPullup(VpnPacket& packet, std::uint32_t n) {
    if (packet.length < n)
        return false;
    packet.checked_length = n;
    return true;
}

// An intrusive list of packets through their links; a worker drains a whole batch at once.
class PacketList {
  public:
    PacketList() { head_.next = head_.prev = &head_; }
    PacketList(const PacketList&) = delete;
    PacketList& operator=(const PacketList&) = delete;
    PacketList(PacketList&& other) noexcept : PacketList() { splice(other); }
    ~PacketList() { clear(); }

    bool empty() const { return head_.next == &head_; }
    std::size_t size() const { return count_; }
    VpnPacket* front() const { return empty() ? nullptr : head_.next; }

    void push_back(VpnPacket* packet) { insert_before(&head_, packet); }
    void push_front(VpnPacket* packet) { insert_before(head_.next, packet); }
    void insert_after(VpnPacket* at, VpnPacket* packet) { insert_before(at->next, packet); }
    void insert_before(VpnPacket* at, VpnPacket* packet) {
        packet->next = at;
        packet->prev = at->prev;
        at->prev->next = packet;
        at->prev = packet;
        ++count_;
    }
    VpnPacket* pop_front() {
        if (empty())
            return nullptr;
        auto* packet = head_.next;
        remove(packet);
        return packet;
    }
    void remove(VpnPacket* packet) {
        packet->prev->next = packet->next;
        packet->next->prev = packet->prev;
        packet->next = packet->prev = nullptr;
        --count_;
    }
    // Moves every packet of `other` to the end of this list, in order.
    void splice(PacketList& other) {
        if (other.empty())
            return;
        auto* first = other.head_.next;
        auto* last = other.head_.prev;
        first->prev = head_.prev;
        head_.prev->next = first;
        last->next = &head_;
        head_.prev = last;
        count_ += other.count_;
        other.head_.next = other.head_.prev = &other.head_;
        other.count_ = 0;
    }
    // Frees every packet still held.
    void clear() {
        while (auto* packet = pop_front())
            SysPacketFree(packet);
    }

    // Walks the list; the callback may not unlink the packet it is given.
    template <typename F>
    void for_each(F&& callback) const {
        for (auto* packet = head_.next; packet != &head_; packet = packet->next)
            callback(*packet);
    }
    VpnPacket* end() const { return const_cast<VpnPacket*>(&head_); }

  private:
    VpnPacket head_;
    std::size_t count_ = 0;
};

}  // namespace korvell::engine
