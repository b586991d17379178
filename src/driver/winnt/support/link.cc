#include "driver/winnt/support/link.h"

#include "driver/common/vpnpacket.h"
#include "driver/winnt/support/edge.h"

namespace korvell::ndis {

namespace {

constexpr std::uint32_t kEthernetTypeOffset = 12;
constexpr std::uint32_t kEthernetHeaderLength = 14;
constexpr std::uint32_t kEthernetSnapHeaderLength = 22;
constexpr std::uint32_t kTokenRingSourceOffset = 8;
constexpr std::uint32_t kTokenRingRoutingOffset = 14;
constexpr std::uint32_t kTokenRingHeaderLength = 22;
constexpr std::uint32_t kTokenRingRoutedClassifyLength = 24;
constexpr std::uint32_t kFddiHeaderLength = 21;

constexpr std::array<std::uint8_t, 14> kEthernetTemplate = {0x08, 0x00, 0x2B, 0x00, 0x01, 0x02, 0x08,
                                                            0x00, 0x2B, 0x00, 0xDC, 0xDC, 0x08, 0x00};
constexpr std::array<std::uint8_t, 22> kTokenRingTemplate = {0x10, 0x40, 0x00, 0x00, 0x83, 0x21, 0x7F, 0xFD,
                                                             0x00, 0x00, 0xF6, 0x4B, 0x4A, 0x8A, 0xAA, 0xAA,
                                                             0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr std::array<std::uint8_t, 21> kFddiTemplate = {0x57, 0x08, 0x00, 0x2B, 0xB9, 0x15, 0xD6,
                                                        0x00, 0x00, 0x0F, 0x41, 0x02, 0xCF, 0xAA,
                                                        0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

std::uint16_t type_at(wire::Bytes frame, std::uint32_t offset) {
    wire::ByteReader reader(frame);
    reader.seek(offset);
    return reader.be_u16().value_or(0);
}

bool engine_type(std::uint16_t type) {
    return type == engine::kEtherTypeIp || type == engine::kEtherTypeArp;
}

// The header buffer followed by the rest, read as one run of bytes.
class Pieces {
  public:
    Pieces(wire::Bytes header, wire::Bytes rest) : header_(header), rest_(rest) {}
    std::optional<std::uint8_t> at(std::size_t offset) const {
        if (offset < header_.size())
            return header_[offset];
        offset -= header_.size();
        if (offset < rest_.size())
            return rest_[offset];
        return std::nullopt;
    }
    std::size_t header_size() const { return header_.size(); }
    std::size_t size() const { return header_.size() + rest_.size(); }
    bool has_rest() const { return !rest_.empty(); }

  private:
    wire::Bytes header_;
    wire::Bytes rest_;
};

}  // namespace

std::optional<LinkLayout> ParseLink(Medium medium, wire::Bytes frame) {
    LinkLayout layout;
    switch (medium) {
        case Medium::Ethernet:
        case Medium::Wan: {
            if (frame.size() < kEthernetHeaderLength)
                return std::nullopt;
            layout.destination_offset = 0;
            layout.source_offset = 6;
            layout.ether_type = type_at(frame, kEthernetTypeOffset);
            layout.header_length = kEthernetHeaderLength;
            if (layout.ether_type <= kLastLengthValue) {
                // A length, not a type: the type follows in the LLC/SNAP header.
                if (frame.size() < kEthernetSnapHeaderLength)
                    return std::nullopt;
                layout.length_field = true;
                layout.header_length = kEthernetSnapHeaderLength;
                layout.ether_type = type_at(frame, kEthernetSnapHeaderLength - 2);
            }
            return layout;
        }
        case Medium::TokenRing: {
            if (frame.size() < kTokenRingHeaderLength)
                return std::nullopt;
            std::uint32_t routing = 0;
            if (frame[kTokenRingSourceOffset] & kSourceRouteBit)
                routing = frame[kTokenRingRoutingOffset] & kRoutingLengthMask;
            layout.header_length = kTokenRingHeaderLength + routing;
            if (frame.size() < layout.header_length)
                return std::nullopt;
            layout.destination_offset = 2;
            layout.source_offset = kTokenRingSourceOffset;
            layout.ether_type = type_at(frame, layout.header_length - 2);
            return layout;
        }
        case Medium::Fddi:
            if (frame.size() < kFddiHeaderLength)
                return std::nullopt;
            layout.header_length = kFddiHeaderLength;
            layout.destination_offset = 1;
            layout.source_offset = 7;
            layout.ether_type = type_at(frame, kFddiHeaderLength - 2);
            return layout;
        case Medium::Dix:
            break;  // only reported by a hook, never bound here
    }
    return std::nullopt;
}

std::uint32_t SourceOffset(Medium medium) {
    switch (medium) {
        case Medium::TokenRing:
            return kTokenRingSourceOffset;
        case Medium::Fddi:
            return 7;
        default:
            return 6;
    }
}

std::uint32_t DestinationOffset(Medium medium) {
    switch (medium) {
        case Medium::TokenRing:
            return 2;
        case Medium::Fddi:
            return 1;
        default:
            return 0;
    }
}

std::uint32_t SourceHeaderMinimum(Medium medium) {
    switch (medium) {
        case Medium::TokenRing:
            return 14;
        case Medium::Fddi:
            return 13;
        default:
            return 14;
    }
}

FrameClass Classify(Medium medium, wire::Bytes header, wire::Bytes rest, bool lookahead_form) {
    const Pieces frame(header, rest);
    std::uint32_t length = 0;
    switch (medium) {
        case Medium::Ethernet:
        case Medium::Wan: {
            const auto high = frame.at(kEthernetTypeOffset);
            const auto low = frame.at(kEthernetTypeOffset + 1);
            if (!high || !low)
                return FrameClass::Bypass;
            const auto type = static_cast<std::uint16_t>(*high << 8 | *low);
            if (type > kLastLengthValue)
                return engine_type(type) ? FrameClass::Engine : FrameClass::Bypass;
            Edge().count(EdgeCount::LengthField);
            length = kEthernetSnapHeaderLength;
            break;
        }
        case Medium::TokenRing: {
            const auto source = frame.at(kTokenRingSourceOffset);
            length = source && (*source & kSourceRouteBit) ? kTokenRingRoutedClassifyLength
                                                           : kTokenRingHeaderLength;
            break;
        }
        case Medium::Fddi:
            length = kFddiHeaderLength;
            break;
        default:
            NoteMiniport(lookahead_form ? miniport_path::LookaheadUnknownMedium
                                        : miniport_path::ClassifyUnknownMedium);
            return FrameClass::Unusual;
    }
    if (frame.header_size() < length && frame.size() < length) {
        if (!frame.has_rest() || lookahead_form)
            return FrameClass::Bypass;
        NoteMiniport(miniport_path::MediaHeaderSpread);
        return FrameClass::Unusual;
    }
    const auto type = static_cast<std::uint16_t>(*frame.at(length - 2) << 8 | *frame.at(length - 1));
    if (!engine_type(type))
        return FrameClass::Bypass;
    for (std::size_t i = 0; i < kSnapPrefix.size(); ++i)
        if (*frame.at(length - kSnapHeaderLength + i) != kSnapPrefix[i]) {
            NoteMiniport(lookahead_form ? miniport_path::SnapHeaderBadLookahead
                                        : miniport_path::SnapHeaderBad);
            return FrameClass::BadSnap;
        }
    return FrameClass::Engine;
}

FrameClass Classify(Medium medium, const NdisPacket& packet) {
    if (packet.head == nullptr)
        return Classify(medium, {}, {}, false);
    const wire::Bytes header(packet.head->data, packet.head->length);
    const NdisBuffer* second = packet.head->next;
    const wire::Bytes rest = second != nullptr ? wire::Bytes(second->data, second->length) : wire::Bytes{};
    return Classify(medium, header, rest, false);
}

std::span<const std::uint8_t> LinkTemplate(Medium medium) {
    switch (medium) {
        case Medium::TokenRing:
            return kTokenRingTemplate;
        case Medium::Fddi:
            return kFddiTemplate;
        default:
            return kEthernetTemplate;
    }
}

}  // namespace korvell::ndis
