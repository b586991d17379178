// Key blocks filled from key bytes, with the DES schedules and HMAC states computed: what the
// static tunnel file and negotiated tunnels both hand to the tunnel daemon.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/libvpn/tunnel_record.h"

namespace korvell::vpn {

// An HMAC-MD5 or HMAC-SHA-1 AH block; `method_word` without the filled bit.
std::vector<std::uint8_t> build_ah_block(AhType type, std::uint16_t method_word, std::uint32_t spi,
                                         const std::vector<std::uint8_t>& key);
// The ESP block of a type from its cipher keys (three for 3DES) and the authentication key.
std::vector<std::uint8_t> build_esp_block(EspType type, std::uint16_t method_word, std::uint32_t spi,
                                          const std::vector<std::vector<std::uint8_t>>& ciphers,
                                          const std::vector<std::uint8_t>& auth);

}  // namespace korvell::vpn
