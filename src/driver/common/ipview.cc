#include "driver/common/ipview.h"

namespace korvell::engine {

void FieldView::rewrite16(std::size_t at, std::uint16_t value, std::initializer_list<std::size_t> checksums,
                          bool keep_zero) {
    const auto old = u16(at);
    if (old == value || at + 2 > bytes_.size())
        return;
    set_u16(at, value);
    for (const auto sum : checksums) {
        const auto stored = u16(sum);
        if (keep_zero && stored == 0)
            continue;
        const auto adjusted = checksum_adjust16(stored, old, value);
        // A UDP sum of 0 means "none": the same sum is sent as its other form (RFC 768).
        set_u16(sum, keep_zero && adjusted == 0 ? std::uint16_t{0xFFFF} : adjusted);
    }
}

void FieldView::rewrite32(std::size_t at, std::uint32_t value, std::initializer_list<std::size_t> checksums,
                          bool keep_zero) {
    const auto old = u32(at);
    if (old == value || at + 4 > bytes_.size())
        return;
    set_u32(at, value);
    for (const auto sum : checksums) {
        const auto stored = u16(sum);
        if (keep_zero && stored == 0)
            continue;
        const auto adjusted = checksum_adjust32(stored, old, value);
        // A UDP sum of 0 means "none": the same sum is sent as its other form (RFC 768).
        set_u16(sum, keep_zero && adjusted == 0 ? std::uint16_t{0xFFFF} : adjusted);
    }
}

std::optional<IpInfo> ip_info(wire::Bytes bytes) {
    const auto header = wire::load<IpHeader>(bytes, 0);
    if (!header || header->version() != 4)
        return std::nullopt;
    IpInfo info;
    info.header_length = header->header_length();
    info.total_length = header->total_length;
    info.identification = header->identification;
    info.flags_offset = header->flags_offset;
    info.ttl = header->ttl;
    info.protocol = header->protocol;
    info.source = header->source;
    info.destination = header->destination;
    return info;
}

namespace {

// The transport checksum's offset from the start of the IP packet, when one applies.
std::optional<std::size_t> transport_checksum(const IpInfo& ip, std::size_t length, bool& keep_zero) {
    if ((ip.flags_offset & kIpOffsetMask) != 0)
        return std::nullopt;
    std::size_t at = 0;
    if (ip.protocol == kIpProtocolTcp)
        at = ip.header_length + l4off::kTcpChecksum;
    else if (ip.protocol == kIpProtocolUdp)
        at = ip.header_length + l4off::kUdpChecksum, keep_zero = true;
    else
        return std::nullopt;
    if (at + 2 > length)
        return std::nullopt;
    return at;
}

}  // namespace

void rewrite_ip_address(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint32_t value) {
    auto view = packet_view(packet);
    bool keep_zero = false;
    const auto transport = transport_checksum(ip, view.size(), keep_zero);
    if (!transport) {
        view.rewrite32(field, value, {ipoff::kChecksum});
        return;
    }
    // The IP checksum never holds 0 meaning "none"; the UDP one may.
    const auto old = view.u32(field);
    view.rewrite32(field, value, {ipoff::kChecksum});
    view.set_u32(field, old);
    view.rewrite32(field, value, {*transport}, keep_zero);
}

void rewrite_transport16(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint16_t value) {
    auto view = packet_view(packet);
    bool keep_zero = false;
    const auto transport = transport_checksum(ip, view.size(), keep_zero);
    if (transport)
        view.rewrite16(ip.header_length + field, value, {*transport}, keep_zero);
    else
        view.set_u16(ip.header_length + field, value);
}

void rewrite_transport32(VpnPacket& packet, const IpInfo& ip, std::size_t field, std::uint32_t value) {
    auto view = packet_view(packet);
    bool keep_zero = false;
    const auto transport = transport_checksum(ip, view.size(), keep_zero);
    if (transport)
        view.rewrite32(ip.header_length + field, value, {*transport}, keep_zero);
    else
        view.set_u32(ip.header_length + field, value);
}

}  // namespace korvell::engine
