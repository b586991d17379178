// Link headers of the four media: where a frame's type, addresses and payload are, the
// classification of a frame at the edges, and the templates used when a packet has no header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/winnt/support/ndis.h"
#include "platform/wire.h"

namespace korvell::ndis {

inline constexpr std::uint16_t kLastLengthValue = 1500;  // above it a type field holds a type
inline constexpr std::uint32_t kSnapHeaderLength = 8;
inline constexpr std::array<std::uint8_t, 4> kSnapPrefix = {0xAA, 0xAA, 0x03, 0x00};
inline constexpr std::uint8_t kSourceRouteBit = 0x80;
inline constexpr std::uint8_t kRoutingLengthMask = 31;
inline constexpr std::uint8_t kGroupBit = 0x01;
inline constexpr std::uint8_t kFddiLongAddressBit = 0x40;
// Bytes a frame of a medium carrying LLC/SNAP must hold besides its header: an ARP packet.
inline constexpr std::uint32_t kSnapPayloadMinimum = 28;

struct EthernetHeader {
    std::array<std::uint8_t, 6> destination;
    std::array<std::uint8_t, 6> source;
    wire::be16 type;
};
static_assert(sizeof(EthernetHeader) == 14);

// Where the parts of one frame's link header lie.
struct LinkLayout {
    std::uint32_t header_length = 0;
    std::uint16_t ether_type = 0;
    std::uint32_t destination_offset = 0;
    std::uint32_t source_offset = 0;
    bool length_field = false;  // an 802.3 frame with a length in place of its type
};

// The layout of a frame's header, or nothing when the frame is too short to hold one.
std::optional<LinkLayout> ParseLink(Medium medium, wire::Bytes frame);

// Where the source hardware address lies in a header of the medium, and the least header
// length that holds it.
std::uint32_t SourceOffset(Medium medium);
std::uint32_t SourceHeaderMinimum(Medium medium);
std::uint32_t DestinationOffset(Medium medium);

enum class FrameClass : std::int8_t {
    Engine = 0,    // IP or ARP
    Bypass = 1,    // any other frame
    Unusual = -1,  // unknown medium, or a header that cannot be read
    BadSnap = -2,  // an 802 frame whose LLC/SNAP header is not AA AA 03 00
};

// Classifies a frame given as its first two pieces: the header buffer and what follows it
// (a descriptor's second buffer, or the lookahead). The lookahead form reports its own bits.
FrameClass Classify(Medium medium, wire::Bytes header, wire::Bytes rest, bool lookahead_form);
FrameClass Classify(Medium medium, const NdisPacket& packet);

// The header put in front of a packet that has none.
std::span<const std::uint8_t> LinkTemplate(Medium medium);

}  // namespace korvell::ndis
