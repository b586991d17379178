#include "lib/libvpn/ip.h"

namespace korvell::vpn::ip {

std::uint16_t header_checksum(std::span<const std::uint8_t> header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2)
        sum += get16(header, i);
    if (header.size() % 2 != 0)
        sum += static_cast<std::uint32_t>(header.back()) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void set_header_checksum(std::span<std::uint8_t> header) {
    put16(header, kChecksumAt, 0);
    put16(header, kChecksumAt, header_checksum(header));
}

}  // namespace korvell::vpn::ip
