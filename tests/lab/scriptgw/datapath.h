// Negotiated SAs carried by our own data path: each quick mode's SAs become a tunnel record,
// keyed as a vpn.cf line would key it, and go to the tunnel daemon of this namespace as Add,
// the way the key-exchange daemon hands over its tunnels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace korvell::scriptgw {

// One negotiated SA as the kit hands it over. Direction 0 carries the peer's SPI: our outbound.
struct HarvestedSa {
    std::uint8_t protocol = 0;
    std::uint32_t spi = 0;  // host order
    std::uint32_t direction = 0;
    std::vector<std::uint8_t> keys;  // the cipher key, then the HMAC key
};

// What a quick mode gave: the SAs, the chosen ESP transform and the two proxy networks.
struct Harvest {
    std::vector<HarvestedSa> sas;
    std::uint8_t esp_id = 0;     // 2 DES, 3 3DES, 11 NULL, 12 AES
    std::uint8_t auth = 0;       // 0 none, 1 HMAC-MD5, 2 HMAC-SHA1
    std::uint16_t key_bits = 0;  // AES key length
    bool transport = false;
    Network local, remote;
    std::uint32_t local_gateway = 0, remote_gateway = 0;  // host order
};

// The vpn.cf line for a harvest, the key fields passed through `seal`; nothing for a transform
// that the line cannot carry.
std::optional<std::string> tunnel_line(const Harvest& harvest, std::uint32_t handle,
                                       std::string (*seal)(const std::string& text));

class DataPath {
  public:
    // Joins the message channel as the key-exchange daemon and clears its old tunnels.
    bool start();
    // Adds the harvest's tunnel, in UDP encapsulation when `udp`; the tunnel id, or 0.
    std::uint32_t add(const Harvest& harvest, bool udp);

  private:
    std::uint32_t counter_ = 0;
    std::uint32_t handle_ = 0;
    std::vector<std::uint32_t> ids_;
};

}  // namespace korvell::scriptgw
