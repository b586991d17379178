#include "driver/common/tunnel_control.h"

#include <algorithm>

#include "driver/common/crypto_handoff.h"
#include "driver/common/tunneldb.h"

namespace korvell::engine {
namespace {

std::span<std::uint8_t> input_of(const ControlRequest& request) {
    return request.buffer.first(std::min<std::size_t>(request.input_length, request.buffer.size()));
}
std::span<std::uint8_t> output_of(const ControlRequest& request) {
    return request.buffer.first(std::min<std::size_t>(request.output_length, request.buffer.size()));
}
// A row that answers over its input: the bytes it may write are the larger of both lengths.
std::span<std::uint8_t> in_out_of(const ControlRequest& request) {
    return request.buffer.first(
        std::min<std::size_t>(std::max(request.input_length, request.output_length), request.buffer.size()));
}

}  // namespace

ControlAnswer VpnTunnelAddRow(ControlRequest& request) {
    return VpnTunnelAddRequest(input_of(request));
}
ControlAnswer VpnTunnelDeleteRow(ControlRequest& request) {
    return VpnTunnelDeleteRequest(input_of(request));
}
ControlAnswer VpnTunnelFlushRow(ControlRequest&) {
    return VpnTunnelFlushRequest();
}
ControlAnswer VpnTunnelQueryRow(ControlRequest& request) {
    return VpnTunnelQueryRequest(in_out_of(request));
}
ControlAnswer VpnTunnelLookupRow(ControlRequest& request) {
    return VpnTunnelLookupRequest(in_out_of(request));
}
ControlAnswer VpnTunnelDumpRow(ControlRequest& request) {
    return VpnTunnelDumpRequest(output_of(request));
}
ControlAnswer VpnKcryptSetParamsRow(ControlRequest& request) {
    return VpnKcryptSetParamsRequest(input_of(request));
}
ControlAnswer VpnKcryptGetParamsRow(ControlRequest& request) {
    return VpnKcryptGetParamsRequest(in_out_of(request));
}
ControlAnswer VpnCryptoRingInfoRow(ControlRequest& request) {
    return VpnCryptoRingInfoRequest(output_of(request));
}

}  // namespace korvell::engine
