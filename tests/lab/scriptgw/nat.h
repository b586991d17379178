// The NAT report as the scripted ends see it: one side's view of the two end points, in host
// order, carried in the daemon's codec; and how the client judges the gateway's view.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "daemons/ikehostd/config_attributes.h"

namespace korvell::scriptgw {

namespace cfg = ikehostd::cfg;

struct NatView {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t gateway_address = 0;
    std::uint16_t gateway_port = 0;
};

// The bytes of one fixed layout, as an attribute's value.
template <wire::Layout T>
std::vector<std::uint8_t> bytes_of(const T& layout) {
    std::vector<std::uint8_t> out(sizeof(T));
    wire::store(out, 0, layout);
    return out;
}

inline std::vector<std::uint8_t> encode_nat(const NatView& view) {
    cfg::NatReport report{};
    report.local_address = view.local_address;
    report.local_port = view.local_port;
    report.gateway_address = view.gateway_address;
    report.gateway_port = view.gateway_port;
    return bytes_of(report);
}

inline std::optional<NatView> decode_nat(const cfg::Attribute& attribute) {
    if (attribute.basic || attribute.bytes.size() != sizeof(cfg::NatReport))
        return std::nullopt;
    const auto report = wire::load<cfg::NatReport>(attribute.bytes, 0);
    if (!report)
        return std::nullopt;
    return NatView{report->local_address.get(), static_cast<std::uint16_t>(report->local_port.get()),
                   report->gateway_address.get(), static_cast<std::uint16_t>(report->gateway_port.get())};
}

// How the client judges the gateway's view against its own (nat_state).
enum class NatState : std::uint32_t { Unknown = 0, GatewayTranslated = 1, BehindNat = 2, None = 3 };

inline NatState judge_nat(const NatView& own, const NatView& gateways) {
    if (own.local_address != gateways.local_address || own.local_port != gateways.local_port)
        return NatState::BehindNat;
    if (own.gateway_address == gateways.gateway_address && own.gateway_port == gateways.gateway_port)
        return NatState::None;
    return NatState::GatewayTranslated;
}

}  // namespace korvell::scriptgw
