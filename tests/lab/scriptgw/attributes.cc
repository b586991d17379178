#include "attributes.h"

#include <algorithm>

namespace korvell::scriptgw {

namespace {

constexpr std::size_t kGenericHeader = 4;
constexpr std::size_t kPayloadHeader = 4;  // kind, reserved, identifier

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

}  // namespace

std::uint32_t Attribute::number() const {
    if (basic)
        return value;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i)
        n = (n << 8) | bytes[i];
    return n;
}

const Attribute* AttrPayload::find(std::uint16_t type) const {
    const auto it = std::find_if(attributes.begin(), attributes.end(),
                                 [type](const Attribute& a) { return a.type == type; });
    return it == attributes.end() ? nullptr : &*it;
}

AttrPayload& AttrPayload::basic(std::uint16_t type, std::uint16_t value) {
    attributes.push_back({type, true, value, {}});
    return *this;
}

AttrPayload& AttrPayload::variable(std::uint16_t type, std::vector<std::uint8_t> value) {
    attributes.push_back({type, false, 0, std::move(value)});
    return *this;
}

AttrPayload& AttrPayload::text(std::uint16_t type, std::string_view value) {
    return variable(type, {value.begin(), value.end()});
}

AttrPayload& AttrPayload::address(std::uint16_t type, std::uint32_t address_host_order) {
    std::vector<std::uint8_t> bytes;
    put32(bytes, address_host_order);
    return variable(type, std::move(bytes));
}

std::vector<std::uint8_t> encode(const AttrPayload& payload) {
    std::vector<std::uint8_t> out(kGenericHeader, 0);
    out.push_back(static_cast<std::uint8_t>(payload.kind));
    out.push_back(0);
    put16(out, payload.identifier);
    for (const auto& a : payload.attributes) {
        if (a.basic) {
            put16(out, static_cast<std::uint16_t>(a.type | attr::kBasic));
            put16(out, a.value);
        } else {
            put16(out, a.type);
            put16(out, static_cast<std::uint16_t>(a.bytes.size()));
            out.insert(out.end(), a.bytes.begin(), a.bytes.end());
        }
    }
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
}

std::optional<AttrPayload> decode(wire::Bytes data) {
    // The kit hands the payload with its generic header; the header's length names the whole.
    if (data.size() >= kGenericHeader + kPayloadHeader && data[1] == 0 &&
        ((std::size_t{data[2]} << 8) | data[3]) == data.size())
        data = data.subspan(kGenericHeader);
    wire::ByteReader in(data);
    const auto kind = in.u8();
    const auto reserved = in.u8();
    const auto identifier = in.be_u16();
    if (!kind || !reserved || !identifier || *kind < 1 || *kind > 4)
        return std::nullopt;
    AttrPayload payload;
    payload.kind = static_cast<AttrKind>(*kind);
    payload.identifier = *identifier;
    while (!in.empty()) {
        const auto type = in.be_u16();
        const auto second = in.be_u16();
        if (!type || !second)
            return std::nullopt;
        Attribute a;
        a.type = static_cast<std::uint16_t>(*type & ~attr::kBasic);
        a.basic = (*type & attr::kBasic) != 0;
        if (a.basic) {
            a.value = *second;
        } else {
            const auto value = in.take(*second);
            if (!value)
                return std::nullopt;
            a.bytes.assign(value->begin(), value->end());
        }
        payload.attributes.push_back(std::move(a));
    }
    return payload;
}

std::vector<std::uint8_t> encode_nat(const NatView& view) {
    std::vector<std::uint8_t> out;
    put32(out, view.local_address);
    put32(out, view.local_port);
    put32(out, view.gateway_address);
    put32(out, view.gateway_port);
    return out;
}

std::optional<NatView> decode_nat(const Attribute& attribute) {
    if (attribute.basic || attribute.bytes.size() != kNatReportSize)
        return std::nullopt;
    wire::ByteReader in(attribute.bytes.data(), attribute.bytes.size());
    NatView view;
    view.local_address = *in.be_u32();
    view.local_port = static_cast<std::uint16_t>(*in.be_u32());
    view.gateway_address = *in.be_u32();
    view.gateway_port = static_cast<std::uint16_t>(*in.be_u32());
    return view;
}

NatState judge_nat(const NatView& own, const NatView& gateways) {
    if (own.local_address != gateways.local_address || own.local_port != gateways.local_port)
        return NatState::BehindNat;
    if (own.gateway_address == gateways.gateway_address && own.gateway_port == gateways.gateway_port)
        return NatState::None;
    return NatState::GatewayTranslated;
}

}  // namespace korvell::scriptgw
