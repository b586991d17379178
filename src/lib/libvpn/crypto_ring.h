// What the driver and the tunnel daemon share: the header in front of every packet they exchange, and
// the two rings of the crypto area through which packets travel without a device call. The area is
// one memfd that the driver hands over when the daemon opens its packet device; both sides map it.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/wire.h"

namespace korvell::vpn {

enum class PacketCommand : std::uint8_t {
    Encapsulate = 1,     // an outgoing clear packet
    Decapsulate = 2,     // an arriving AH, ESP, swIPe-style or UDP-encapsulated packet
    IcmpError = 3,       // an ICMP error about a tunnel packet (path MTU)
    AdapterChanged = 4,  // header only
};

struct VpnPacketHeader {
    wire::be32 interface_address;  // network order: the adapter the packet belongs to
    std::uint8_t command;          // PacketCommand
    std::uint8_t trace_level;
    wire::le16 zero1;
    std::uint8_t reentry_count;
    std::uint8_t zero2;
    wire::le16 filter_set;
    wire::le32 tunnel_flags;
    wire::le32 tunnel_id;  // bit 0: the tunnel's second direction block applies
    wire::le32 handle_word2;
    wire::le32 handle_word3;
    wire::le32 sequence;  // command 1: the number given; command 2: the number read (0xFFFFFFFF: unchecked)
};
static_assert(sizeof(VpnPacketHeader) == 32);

inline constexpr std::uint32_t kSequenceUnchecked = 0xFFFFFFFF;

// The rings are used in place by both processes, with atomic access to the words that change hands,
// so they hold native words: the layout is the little-endian one on the only hosts we build for.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::size_t kRingSlots = 32;
inline constexpr std::size_t kRingSlotSize = 2000;
inline constexpr std::size_t kRingSlotPacketMax = kRingSlotSize - sizeof(VpnPacketHeader);
inline constexpr std::uint32_t kRingQueueEmpty = 0xFFFFFFFF;

enum class SlotState : std::uint8_t { Free = 1, Filling = 2, Ready = 4 };

struct CryptoRing {
    std::uint32_t enqueue_position;    // next queue index to try when publishing
    std::uint32_t dequeue_position;    // next queue index the consumer reads
    std::uint32_t search_position;     // next slot to try when taking a free one
    std::uint32_t queue[kRingSlots];   // slot numbers in publication order; kRingQueueEmpty = none
    std::uint8_t state[kRingSlots];    // SlotState
    std::uint32_t length[kRingSlots];  // header plus packet bytes
    std::uint8_t slot[kRingSlots][kRingSlotSize];
    std::uint8_t unused[4];
};
static_assert(sizeof(CryptoRing) == 64304);
static_assert(offsetof(CryptoRing, queue) == 12);
static_assert(offsetof(CryptoRing, state) == 140);
static_assert(offsetof(CryptoRing, length) == 172);
static_assert(offsetof(CryptoRing, slot) == 300);

// Ring 0 carries packets from the driver to the daemon, ring 1 back.
struct CryptoArea {
    CryptoRing receive;
    CryptoRing send;
};
inline constexpr std::size_t kCryptoAreaSize = 128608;
static_assert(sizeof(CryptoArea) == kCryptoAreaSize);

// The answer of the ring-info request. Each process maps the area where it likes, so the places are
// offsets into the area handed over at open, not addresses.
struct CryptoRingInfo {
    wire::le32 base;  // always 0
    wire::le32 size;  // kCryptoAreaSize
    wire::le32 receive_ring;
    wire::le32 send_ring;  // receive_ring + sizeof(CryptoRing)
};
static_assert(sizeof(CryptoRingInfo) == 16);

// Words of the ring that the other process changes: read and written with full fences, so that a
// published slot is seen with its bytes and no wake-up is lost.
inline std::uint32_t ring_load(const std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(word)).load(std::memory_order_seq_cst);
}
inline void ring_store(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_seq_cst);
}
inline SlotState slot_state(const CryptoRing& ring, std::size_t slot) {
    return static_cast<SlotState>(std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(ring.state[slot]))
                                      .load(std::memory_order_seq_cst));
}
inline void set_slot_state(CryptoRing& ring, std::size_t slot, SlotState state) {
    std::atomic_ref<std::uint8_t>(ring.state[slot])
        .store(static_cast<std::uint8_t>(state), std::memory_order_seq_cst);
}

}  // namespace korvell::vpn
