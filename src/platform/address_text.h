// The text form of an IPv4 address ("10.0.0.1"): the one formatter of the code base. Header-only
// and free of host calls, so the kits use it without linking the platform layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvell::platform {

inline constexpr std::size_t kAddressTextSize = 16;  // "255.255.255.255" and its NUL

// Writes the four octets of an address in network order, most significant first, as
// "%u.%u.%u.%u" into a buffer of at least kAddressTextSize characters; returns that buffer.
inline char* format_ip_address(std::uint32_t address_network_order, char* buffer) {
    unsigned char octets[4];
    std::memcpy(octets, &address_network_order, sizeof octets);
    std::snprintf(buffer, kAddressTextSize, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return buffer;
}

// The same as a string.
inline std::string dotted(std::uint32_t address_network_order) {
    char text[kAddressTextSize];
    return format_ip_address(address_network_order, text);
}

// Four octets as they travel in a payload or record.
inline std::string dotted_octets(const std::uint8_t* octets) {
    std::uint32_t address;
    std::memcpy(&address, octets, sizeof address);
    return dotted(address);
}

// An address held in host order.
inline std::string dotted_host_order(std::uint32_t address_host_order) {
    const std::uint8_t octets[4] = {static_cast<std::uint8_t>(address_host_order >> 24),
                                    static_cast<std::uint8_t>(address_host_order >> 16),
                                    static_cast<std::uint8_t>(address_host_order >> 8),
                                    static_cast<std::uint8_t>(address_host_order)};
    return dotted_octets(octets);
}

}  // namespace korvell::platform
