// The tunnel that the engine's tunnel tests load: an ESP tunnel between the client 192.0.2.1 and
// its gateway 192.0.2.2 to the network 198.51.100.0/24 behind it, direction 1 inbound.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/common/tunneldb.h"
#include "ippath_fixture.h"

namespace korvell::engine::iptest {

inline constexpr std::uint32_t kClient = ip4(192, 0, 2, 1);
inline constexpr std::uint32_t kGateway = ip4(192, 0, 2, 2);
inline constexpr std::uint32_t kRemoteHost = ip4(198, 51, 100, 7);
inline constexpr std::uint32_t kTunnelId = 0x01000010;
inline constexpr std::uint32_t kSpiIn = 0x1001;
inline constexpr std::uint32_t kSpiOut = 0x1002;
inline constexpr std::uint16_t kKeyBlock = 216;

struct RecordSpec {
    std::uint32_t id = kTunnelId;
    std::uint16_t kind = tunnel_kind::kEsp;
    std::uint32_t flags = 0;
    std::uint32_t remote1 = kClient;  // direction 1 is inbound: its remote gateway is us
    std::uint32_t remote2 = kGateway;
    std::uint32_t spi1 = kSpiIn;
    std::uint16_t mode = 0;
    std::uint32_t mask1 = 0xFFFFFFFF;
    std::uint32_t network2 = ip4(198, 51, 100, 0);
};

inline std::vector<std::uint8_t> record(const RecordSpec& spec = {}) {
    TunnelRecord r{};
    r.tunnel_id = spec.id;
    r.handle = 7;
    r.flags = spec.flags;
    r.mode = spec.mode;
    r.transform_option = transform_option::kNumbered;
    auto& in = r.sa[0];
    in.local_gateway = kGateway;
    in.remote_gateway = spec.remote1;
    in.network = kClient & spec.mask1;
    in.mask = spec.mask1;
    in.spi = spec.spi1;
    auto& out = r.sa[1];
    out.local_gateway = kClient;
    out.remote_gateway = spec.remote2;
    out.network = spec.network2;
    out.mask = 0xFFFFFF00;
    out.spi = kSpiOut;
    for (auto* sa : {&in, &out}) {
        sa->tunnel_type = spec.kind;
        sa->key_block_size = kKeyBlock;
    }
    std::vector<std::uint8_t> bytes(sizeof(r));
    std::memcpy(bytes.data(), &r, sizeof(r));
    return bytes;
}

}  // namespace korvell::engine::iptest
