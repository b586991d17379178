#include "daemons/ikehostd/config_attributes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace korvell::ikehostd::cfg {

namespace {

// The generic payload header (RFC 2408 3.2) and the attribute payload's own four bytes.
struct PayloadHeader {
    std::uint8_t next;
    std::uint8_t reserved;
    wire::be16 length;
    std::uint8_t kind;
    std::uint8_t reserved2;
    wire::be16 identifier;
};
static_assert(sizeof(PayloadHeader) == Builder::kHeader);

struct AttributeHeader {
    wire::be16 type;
    wire::be16 length_or_value;
};
static_assert(sizeof(AttributeHeader) == 4);

constexpr std::uint8_t kFirstKind = 1;
constexpr std::uint8_t kLastKind = 4;

Class class_of(std::uint16_t type) {
    if (type >= attr::XauthType && type <= attr::XauthStatus)
        return Class::Xauth;
    if (type == attr::NatReport)
        return Class::Nat;
    if (type >= attr::Filters && type <= attr::ConnectThreshold)
        return Class::Settings;
    return Class::Standard;
}

}  // namespace

std::optional<std::uint32_t> Attribute::number() const {
    if (basic)
        return value;
    if (bytes.empty() || bytes.size() > sizeof(std::uint32_t))
        return std::nullopt;
    std::uint32_t n = 0;
    for (const auto b : bytes)
        n = n << 8 | b;
    return n;
}

const Attribute* Payload::find(std::uint16_t type) const {
    const auto it =
        std::find_if(attributes.begin(), attributes.end(), [&](const auto& a) { return a.type == type; });
    return it == attributes.end() ? nullptr : &*it;
}

Class Payload::classify() const {
    if (kind == Kind::Ack)
        return Class::Xauth;
    for (const auto& a : attributes)
        if (const Class c = class_of(a.type); c != Class::Standard)
            return c;
    return Class::Standard;
}

ReadResult read_payload(wire::Bytes data) {
    wire::ByteReader in(data);
    const auto header = in.read<PayloadHeader>();
    if (!header)
        return {std::nullopt, ReadError::Short};
    const std::size_t length = header->length.get();
    if (length < sizeof(PayloadHeader) || length > data.size())
        return {std::nullopt, ReadError::BadLength};
    if (header->kind < kFirstKind || header->kind > kLastKind)
        return {std::nullopt, ReadError::BadKind};
    Payload p;
    p.kind = static_cast<Kind>(header->kind);
    p.identifier = header->identifier.get();
    auto body = wire::ByteReader(data.first(length));
    body.skip(sizeof(PayloadHeader));
    while (!body.empty()) {
        const auto a = body.read<AttributeHeader>();
        if (!a)
            return {std::nullopt, ReadError::Overrun};
        Attribute attribute;
        const std::uint16_t type = a->type.get();
        attribute.type = type & ~attr::kBasicBit;
        attribute.basic = (type & attr::kBasicBit) != 0;
        if (attribute.basic) {
            attribute.value = a->length_or_value.get();
        } else {
            const auto value = body.take(a->length_or_value.get());
            if (!value)
                return {std::nullopt, ReadError::Overrun};
            attribute.bytes = *value;
        }
        p.attributes.push_back(attribute);
    }
    return {std::move(p), ReadError::Short};
}

Builder::Builder(Kind kind, std::uint16_t identifier, std::size_t limit) : bytes_(kHeader, 0), limit_(limit) {
    bytes_.reserve(std::max(limit_, kHeader));
    bytes_[4] = static_cast<std::uint8_t>(kind);
    bytes_[6] = static_cast<std::uint8_t>(identifier >> 8);
    bytes_[7] = static_cast<std::uint8_t>(identifier);
}

Builder::~Builder() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::size_t Builder::room() const {
    const std::size_t used = bytes_.size() + sizeof(AttributeHeader);
    return used >= limit_ ? 0 : limit_ - used;
}

bool Builder::basic(std::uint16_t type, std::uint16_t value) {
    if (bytes_.size() + sizeof(AttributeHeader) > limit_)
        return false;
    const std::uint16_t t = type | attr::kBasicBit;
    bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    return true;
}

bool Builder::variable(std::uint16_t type, wire::Bytes value) {
    if (value.size() > room() || value.size() > 0xFFFF)
        return false;
    const auto n = static_cast<std::uint16_t>(value.size());
    const std::uint16_t t = type & ~attr::kBasicBit;
    bytes_.insert(bytes_.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return true;
}

bool Builder::text(std::uint16_t type, std::string_view value) {
    return variable(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

bool Builder::word(std::uint16_t type, std::uint32_t value) {
    const wire::be32 v(value);
    return variable(type, {reinterpret_cast<const std::uint8_t*>(&v), sizeof(v)});
}

std::vector<std::uint8_t> Builder::finish() const {
    auto out = bytes_;
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
}

std::string_view method_name(std::uint16_t xauth_type) {
    static constexpr struct {
        std::uint16_t type;
        std::string_view name;
    } kMethods[] = {
        {1, "generic"},      {2, "generic"},     {3, "skey"},        {32769, "ntdomain"},
        {32770, "gwpasswd"}, {32771, "securid"}, {32772, "brastel"}, {32773, "cryptocard"},
        {32774, "radius"},   {32775, "tacacsp"}, {32776, "ldap"},
    };
    for (const auto& m : kMethods)
        if (m.type == xauth_type)
            return m.name;
    return "generic";
}

namespace user_auth {

std::vector<std::uint8_t> encode(const Message& m) {
    const std::size_t n = std::min(m.text.size(), kMaxText);
    Header h{};
    h.kind = static_cast<std::uint16_t>(m.kind);
    h.flags = m.flags;
    std::memcpy(h.method.data(), m.method.data(), std::min(m.method.size(), kMethodSize));
    h.length = static_cast<std::uint16_t>(n);
    h.gateway = m.gateway;
    std::vector<std::uint8_t> out(sizeof(Header) + n);
    wire::store(out, 0, h);
    std::memcpy(out.data() + sizeof(Header), m.text.data(), n);
    return out;
}

std::optional<std::string> answer_text(wire::Bytes body) {
    wire::ByteReader in(body);
    const auto h = in.read<Header>();
    if (!h)
        return std::nullopt;
    const auto text = in.take(h->length.get());
    if (!text || !in.skip(h->second_length.get()))
        return std::nullopt;
    return std::string(text->begin(), text->end());
}

}  // namespace user_auth

std::array<std::uint8_t, kDownloadParamsSize> encode(const Settings& s) {
    std::array<std::uint8_t, kDownloadParamsSize> out{};
    wire::ByteWriter w(out.data(), out.size());
    for (const std::uint32_t v : {s.dns[0], s.dns[1], s.wins[0], s.wins[1], s.gateway_setting,
                                  s.connect_threshold, std::uint32_t{0}, s.gateway})
        w.le_u32(v);
    return out;
}

}  // namespace korvell::ikehostd::cfg
