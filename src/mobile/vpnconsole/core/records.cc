#include "mobile/vpnconsole/core/records.h"

#include <strings.h>

#include <cstring>

#include "mobile/vpnconsole/core/fields.h"

namespace korvell::console {
namespace {

using vantaapi::rc::Success;

constexpr std::size_t kAutoConnectByte = 2;  // kept[2]: byte 495 of the record
constexpr std::uint8_t kAutoConnectBit = 0x80;

template <typename Record, typename Next>
std::vector<Record> collect(Next next) {
    std::vector<Record> records;
    Record record{};
    while (next(record) == Success)
        records.push_back(record);
    return records;
}

template <typename Policy>
const Policy* find_named(const std::vector<Policy>& policies, const std::string& name) {
    if (name.empty())
        return nullptr;
    for (const auto& policy : policies)
        if (strncasecmp(policy.name, name.c_str(), vantaapi::kPolicyNameSize) == 0)
            return &policy;
    return nullptr;
}

}  // namespace

std::vector<VantaSecurityGateway> list_gateways(Api& api) {
    return collect<VantaSecurityGateway>([&](auto& r) { return api.GetNextSecurityGateway(&r); });
}
std::vector<VantaSecureTunnel> list_tunnels(Api& api, const char* gateway) {
    return collect<VantaSecureTunnel>([&](auto& r) { return api.GetNextSecureTunnel(gateway, &r); });
}
std::vector<VantaIkePolicy> list_ike_policies(Api& api) {
    return collect<VantaIkePolicy>([&](auto& r) { return api.GetNextIkePolicy(&r); });
}
std::vector<VantaVpnPolicy> list_vpn_policies(Api& api) {
    return collect<VantaVpnPolicy>([&](auto& r) { return api.GetNextVpnPolicy(&r); });
}
std::vector<VantaPortControl> list_port_controls(Api& api) {
    return collect<VantaPortControl>([&](auto& r) { return api.GetNextPortControl(&r); });
}
std::vector<VantaAdapter> list_adapters(Api& api) {
    return collect<VantaAdapter>([&](auto& r) { return api.GetNextAdapter(&r); });
}

const VantaIkePolicy* find_policy(const std::vector<VantaIkePolicy>& policies, const std::string& name) {
    return find_named(policies, name);
}
const VantaVpnPolicy* find_policy(const std::vector<VantaVpnPolicy>& policies, const std::string& name) {
    return find_named(policies, name);
}

bool auto_connect(const VantaSecurityGateway& gateway) {
    return (gateway.kept[kAutoConnectByte] & kAutoConnectBit) != 0;
}

void set_auto_connect(VantaSecurityGateway& gateway, bool on) {
    if (on)
        gateway.kept[kAutoConnectByte] |= kAutoConnectBit;
    else
        gateway.kept[kAutoConnectByte] &= static_cast<std::uint8_t>(~kAutoConnectBit);
}

}  // namespace korvell::console

namespace korvell::console {

// What the library writes at most (128 bytes), and room to spare.
constexpr std::size_t kSubjectBuffer = 256;

std::optional<QString> find_certificate(Api& api) {
    char subject[kSubjectBuffer] = {};
    if (api.FindCertificate(subject) != vantaapi::rc::Success)
        return std::nullopt;
    return QString::fromUtf8(subject, static_cast<qsizetype>(strnlen(subject, vantaapi::kPhase1IdSize - 1)));
}

QString certificate_subject(Api& api) {
    return find_certificate(api).value_or(QString());
}

}  // namespace korvell::console
