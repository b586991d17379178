// The rows of the Gateways list: a gateway without a group is a row under its address, the
// gateways of one group share a row under its name; each row has a state and its enabled and
// total tunnel counts.
#pragma once

#include <QString>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {

struct GatewayRow {
    QString name;
    Str state = Str::Disconnected;
    unsigned total = 0;
    unsigned enabled = 0;
    bool group = false;
};

struct GatewayRows {
    std::vector<GatewayRow> rows;
    bool any_connected = false;
    int busy_row = -1;  // the last row that is connecting or disconnecting
};

// `current` is the gateway a worker is on ("" none), `connecting` its direction.
GatewayRows build_gateway_rows(Api& api, const QString& current, bool connecting);

// One gateway's line in its group's Properties: a connected gateway shows its enabled and
// total counts (0/N when none is enabled), and CONNECTED only while the Gateways list, at its
// last refresh, had some gateway connected (`any_connected`); one that is not connected, or
// lost its adapter, shows 0/0 DISCONNECTED. The worker's current gateway is CONNECTING or
// DISCONNECTING.
GatewayRow group_member_row(Api& api, const VantaSecurityGateway& gateway, const QString& current,
                            bool connecting, bool any_connected);

// A tunnel that is up: enabled here or by the library.
bool tunnel_enabled(const VantaSecureTunnel& tunnel);
// Enabled and total tunnels of one gateway.
void count_tunnels(Api& api, const VantaSecurityGateway& gateway, unsigned& total, unsigned& enabled);

}  // namespace korvell::console
