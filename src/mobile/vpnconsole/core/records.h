// The API library's lists as vectors: each enumeration starts from an empty record and asks
// for the next one until the library has no more.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {

std::vector<VantaSecurityGateway> list_gateways(Api& api);
std::vector<VantaSecureTunnel> list_tunnels(Api& api, const char* gateway);
std::vector<VantaIkePolicy> list_ike_policies(Api& api);
std::vector<VantaVpnPolicy> list_vpn_policies(Api& api);
std::vector<VantaPortControl> list_port_controls(Api& api);
std::vector<VantaAdapter> list_adapters(Api& api);

// The policy of that name (compared without regard to case over the name field), or null.
const VantaIkePolicy* find_policy(const std::vector<VantaIkePolicy>& policies, const std::string& name);
const VantaVpnPolicy* find_policy(const std::vector<VantaVpnPolicy>& policies, const std::string& name);

// The auto-connect flag: bit 7 of the second-to-last kept byte of the gateway record.
bool auto_connect(const VantaSecurityGateway& gateway);
void set_auto_connect(VantaSecurityGateway& gateway, bool on);

}  // namespace korvell::console

namespace korvell::console {

// The subject of the user's certificate when the library finds one; "" otherwise.
QString certificate_subject(Api& api);
// The user's certificate as the library finds it: its subject (empty while unknown), or nullopt
// when there is none.
std::optional<QString> find_certificate(Api& api);

}  // namespace korvell::console
