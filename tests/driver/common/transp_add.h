// A proxy's TRANSP_ADD, as the tests send it: one of this host's sockets registered toward a peer
// on the wire endpoint asked for.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "driver/common/transp_table.h"
#include "platform/wire.h"

namespace korvell::engine::iptest {

// The record as the driver answers it, with the wire endpoint it used; nothing when refused.
inline std::optional<RealdestRec> transp_add(TcpEndpoint peer, TcpEndpoint wire, TcpEndpoint socket) {
    RealdestRec record{};
    record.address_a = peer.address;
    record.port_a = peer.port;
    record.address_b = wire.address;
    record.port_b = wire.port;
    record.socket_address = socket.address;
    record.socket_port = socket.port;
    std::array<std::uint8_t, 64> buffer{};
    wire::store(std::span(buffer), 0, record);
    const auto answer = VpnTranspAddRequest(buffer, 64, 64);
    if (answer.status != NtStatus::Success)
        return std::nullopt;
    return answer.transferred == 0 ? record : *wire::load<RealdestRec>(buffer, 0);
}

}  // namespace korvell::engine::iptest
