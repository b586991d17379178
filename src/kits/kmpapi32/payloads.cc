#include "kits/kmpapi32/payloads.h"

namespace korvell::kmp {
namespace {

constexpr std::uint16_t kAttributeBasic = 0x8000;
constexpr std::size_t kSaFixed = 8;         // DOI, situation
constexpr std::size_t kProposalFixed = 4;   // number, protocol, SPI size, transform count
constexpr std::size_t kTransformFixed = 4;  // number, id, reserved
constexpr std::size_t kMaxSpi = 16;

template <typename Out>
void put16(Out& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}
template <typename Out>
void put_generic(Out& out, std::uint8_t next, std::size_t content_size) {
    out.push_back(next);
    out.push_back(0);
    put16(out, static_cast<std::uint16_t>(content_size + sizeof(GenericHeader)));
}

void encode_attributes(Bytes& out, const AttributeList& attributes) {
    for (const auto& attribute : attributes.items) {
        if (!attribute.long_value && attribute.value <= 0xFFFF) {
            put16(out, static_cast<std::uint16_t>(attribute.type | kAttributeBasic));
            put16(out, static_cast<std::uint16_t>(attribute.value));
        } else if (attribute.long_value) {
            put16(out, static_cast<std::uint16_t>(attribute.type & ~kAttributeBasic));
            put16(out, static_cast<std::uint16_t>(attribute.long_value->size()));
            append(out, *attribute.long_value);
        } else {
            put16(out, static_cast<std::uint16_t>(attribute.type & ~kAttributeBasic));
            put16(out, 4);
            put32(out, attribute.value);
        }
    }
}

std::optional<AttributeList> decode_attributes(wire::ByteReader in) {
    AttributeList list;
    while (!in.empty()) {
        const auto type = in.be_u16();
        const auto value = in.be_u16();
        if (!type || !value)
            return std::nullopt;
        Attribute attribute;
        attribute.type = static_cast<std::uint16_t>(*type & ~kAttributeBasic);
        if ((*type & kAttributeBasic) != 0) {
            attribute.value = *value;
        } else {
            const auto bytes = in.take(*value);
            if (!bytes)
                return std::nullopt;
            attribute.long_value = Bytes(bytes->begin(), bytes->end());
            for (std::size_t i = 0; i < std::min<std::size_t>(bytes->size(), 4); ++i)
                attribute.value = (attribute.value << 8) |
                                  (*bytes)[bytes->size() - std::min<std::size_t>(bytes->size(), 4) + i];
        }
        list.items.push_back(std::move(attribute));
    }
    return list;
}

}  // namespace

const Attribute* AttributeList::find(std::uint16_t type) const {
    for (const auto& attribute : items)
        if (attribute.type == type)
            return &attribute;
    return nullptr;
}

std::optional<std::uint32_t> AttributeList::number(std::uint16_t type) const {
    const Attribute* attribute = find(type);
    if (attribute == nullptr || (attribute->long_value && attribute->long_value->size() > 4))
        return std::nullopt;
    return attribute->value;
}

void AttributeList::set(std::uint16_t type, std::uint32_t value) {
    for (auto& attribute : items)
        if (attribute.type == type) {
            attribute.value = value;
            attribute.long_value.reset();
            return;
        }
    items.push_back(Attribute{type, value, std::nullopt, 1});
}

const PayloadSpan* Message::find(std::uint8_t type, std::size_t from) const {
    for (std::size_t i = from; i < payloads.size(); ++i)
        if (payloads[i].type == type)
            return &payloads[i];
    return nullptr;
}

std::optional<IsakmpHeader> read_header(View datagram) {
    wire::ByteReader in(datagram);
    auto header = in.read<IsakmpHeader>();
    if (!header || header->length != datagram.size() || (header->version & 0xF0) != kIsakmpVersion)
        return std::nullopt;
    return header;
}

bool split_payloads(Message& message, std::uint8_t first) {
    wire::ByteReader in(message.body);
    std::uint8_t type = first;
    message.payloads.clear();
    while (type != payload::None) {
        const std::size_t offset = in.position();
        const auto generic = in.read<GenericHeader>();
        if (!generic || generic->length < sizeof(GenericHeader) ||
            !in.skip(generic->length - sizeof(GenericHeader)))
            return false;
        message.payloads.push_back(PayloadSpan{type, offset, generic->length});
        type = generic->next_payload;
    }
    message.payload_end = in.position();
    return true;
}

void MessageBuilder::add(std::uint8_t type, View content) {
    parts_.push_back(Part{type, SecretBytes(content.begin(), content.end())});
}

SecretBytes MessageBuilder::chain_from(std::size_t index) const {
    SecretBytes out;
    for (std::size_t i = index; i < parts_.size(); ++i) {
        const std::uint8_t next = i + 1 < parts_.size() ? parts_[i + 1].type : payload::None;
        put_generic(out, next, parts_[i].content.size());
        append(out, parts_[i].content);
    }
    return out;
}

SecretBytes MessageBuilder::chain() const {
    return chain_from(0);
}

Bytes encode_header(const IsakmpHeader& header) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
    return Bytes(raw, raw + sizeof(header));
}

Bytes encode_sa(const ProposalList& proposals) {
    Bytes out;
    put32(out, kDoiIpsec);
    put32(out, kSituationIdentityOnly);
    for (std::size_t p = 0; p < proposals.items.size(); ++p) {
        const Proposal& proposal = proposals.items[p];
        Bytes transforms;
        for (std::size_t t = 0; t < proposal.transforms.items.size(); ++t) {
            const Transform& transform = proposal.transforms.items[t];
            Bytes attributes;
            encode_attributes(attributes, transform.attributes);
            const bool last = t + 1 == proposal.transforms.items.size();
            put_generic(transforms, last ? payload::None : payload::Transform,
                        kTransformFixed + attributes.size());
            transforms.push_back(static_cast<std::uint8_t>(t + 1));
            transforms.push_back(transform.id);
            put16(transforms, 0);
            append(transforms, attributes);
        }
        const bool last = p + 1 == proposals.items.size();
        put_generic(out, last ? payload::None : payload::Proposal,
                    kProposalFixed + proposal.spi.size() + transforms.size());
        out.push_back(proposal.number);
        out.push_back(proposal.protocol);
        out.push_back(static_cast<std::uint8_t>(proposal.spi.size()));
        out.push_back(static_cast<std::uint8_t>(proposal.transforms.items.size()));
        append(out, proposal.spi);
        append(out, transforms);
    }
    return out;
}

std::optional<ProposalList> decode_sa(View content) {
    wire::ByteReader in(content);
    const auto doi = in.be_u32();
    const auto situation = in.be_u32();
    if (!doi || !situation || *doi != kDoiIpsec || (*situation & kSituationIdentityOnly) == 0)
        return std::nullopt;
    static_assert(kSaFixed == 8);
    ProposalList list;
    std::uint8_t next = payload::Proposal;
    while (next == payload::Proposal) {
        const auto generic = in.read<GenericHeader>();
        if (!generic || generic->length < sizeof(GenericHeader) + kProposalFixed)
            return std::nullopt;
        auto body = in.sub(generic->length - sizeof(GenericHeader));
        if (!body)
            return std::nullopt;
        next = generic->next_payload;
        Proposal proposal;
        const auto number = body->u8();
        const auto protocol = body->u8();
        const auto spi_size = body->u8();
        const auto count = body->u8();
        if (!number || !protocol || !spi_size || !count || *spi_size > kMaxSpi)
            return std::nullopt;
        const auto spi = body->take(*spi_size);
        if (!spi)
            return std::nullopt;
        proposal.number = *number;
        proposal.protocol = *protocol;
        proposal.spi.assign(spi->begin(), spi->end());
        std::uint8_t transform_next = payload::Transform;
        for (unsigned i = 0; i < *count; ++i) {
            const auto header = body->read<GenericHeader>();
            if (transform_next != payload::Transform || !header ||
                header->length < sizeof(GenericHeader) + kTransformFixed)
                return std::nullopt;
            auto transform_body = body->sub(header->length - sizeof(GenericHeader));
            if (!transform_body)
                return std::nullopt;
            transform_next = header->next_payload;
            transform_body->u8();
            const auto id = transform_body->u8();
            transform_body->skip(2);
            auto attributes = decode_attributes(wire::ByteReader(transform_body->rest()));
            if (!id || !attributes)
                return std::nullopt;
            proposal.transforms.items.push_back(Transform{*id, std::move(*attributes)});
        }
        if (proposal.transforms.items.empty())
            return std::nullopt;
        list.items.push_back(std::move(proposal));
    }
    if (next != payload::None || list.items.empty())
        return std::nullopt;
    return list;
}

Bytes encode_id(const IdPayload& id) {
    Bytes out{id.type, id.protocol};
    put16(out, id.port);
    append(out, id.data);
    return out;
}

std::optional<IdPayload> decode_id(View content) {
    wire::ByteReader in(content);
    IdPayload id;
    const auto type = in.u8();
    const auto protocol = in.u8();
    const auto port = in.be_u16();
    if (!type || !protocol || !port)
        return std::nullopt;
    id.type = *type;
    id.protocol = *protocol;
    id.port = *port;
    id.data.assign(in.rest().begin(), in.rest().end());
    return id;
}

Bytes encode_notify(const NotifyPayload& notify) {
    Bytes out;
    put32(out, notify.doi);
    out.push_back(notify.protocol);
    out.push_back(static_cast<std::uint8_t>(notify.spi.size()));
    put16(out, notify.type);
    append(out, notify.spi);
    append(out, notify.data);
    return out;
}

std::optional<NotifyPayload> decode_notify(View content) {
    wire::ByteReader in(content);
    NotifyPayload notify;
    const auto doi = in.be_u32();
    const auto protocol = in.u8();
    const auto spi_size = in.u8();
    const auto type = in.be_u16();
    if (!doi || !protocol || !spi_size || !type)
        return std::nullopt;
    const auto spi = in.take(*spi_size);
    if (!spi)
        return std::nullopt;
    notify.doi = *doi;
    notify.protocol = *protocol;
    notify.type = *type;
    notify.spi.assign(spi->begin(), spi->end());
    notify.data.assign(in.rest().begin(), in.rest().end());
    return notify;
}

Bytes encode_delete(const DeletePayload& deleted) {
    Bytes out;
    put32(out, deleted.doi);
    out.push_back(deleted.protocol);
    out.push_back(deleted.spi_size);
    put16(out, static_cast<std::uint16_t>(deleted.spis.size()));
    for (const auto& spi : deleted.spis)
        append(out, spi);
    return out;
}

std::optional<DeletePayload> decode_delete(View content) {
    wire::ByteReader in(content);
    DeletePayload deleted;
    const auto doi = in.be_u32();
    const auto protocol = in.u8();
    const auto spi_size = in.u8();
    const auto count = in.be_u16();
    if (!doi || !protocol || !spi_size || !count || *spi_size == 0 || *spi_size > kMaxSpi)
        return std::nullopt;
    deleted.doi = *doi;
    deleted.protocol = *protocol;
    deleted.spi_size = *spi_size;
    for (unsigned i = 0; i < *count; ++i) {
        const auto spi = in.take(*spi_size);
        if (!spi)
            return std::nullopt;
        deleted.spis.emplace_back(spi->begin(), spi->end());
    }
    return deleted;
}

}  // namespace korvell::kmp
