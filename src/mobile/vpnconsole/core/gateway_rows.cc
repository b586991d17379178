#include "mobile/vpnconsole/core/gateway_rows.h"

#include <algorithm>

#include "mobile/vpnconsole/core/fields.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

}  // namespace

bool tunnel_enabled(const VantaSecureTunnel& tunnel) {
    return tunnel.state == vantaapi::tunnel_state::EnabledHere ||
           tunnel.state == vantaapi::tunnel_state::Enabled;
}

void count_tunnels(Api& api, const VantaSecurityGateway& gateway, unsigned& total, unsigned& enabled) {
    total = enabled = 0;
    VantaSecureTunnel tunnel;
    while (api.GetNextSecureTunnel(gateway.address, &tunnel) == rc::Success) {
        ++total;
        if (tunnel_enabled(tunnel))
            ++enabled;
    }
}

GatewayRow group_member_row(Api& api, const VantaSecurityGateway& gateway, const QString& current,
                            bool connecting, bool any_connected) {
    GatewayRow row;
    row.name = field_qstring(gateway.address);
    VantaSecurityGateway copy = gateway;
    const unsigned state = api.Validate(&copy);
    count_tunnels(api, gateway, row.total, row.enabled);
    if (state == gateway_state::NotConnected || state == gateway_state::AdapterGone)
        row.total = row.enabled = 0;
    row.state = row.enabled > 0 && any_connected ? Str::Connected : Str::Disconnected;
    if (!current.isEmpty() && row.name.compare(current, Qt::CaseInsensitive) == 0)
        row.state = connecting ? Str::Connecting : Str::Disconnecting;
    return row;
}

GatewayRows build_gateway_rows(Api& api, const QString& current, bool connecting) {
    GatewayRows out;
    VantaSecurityGateway gateway;
    while (api.GetNextSecurityGateway(&gateway) == rc::Success) {
        const QString group = field_qstring(gateway.comment);
        const QString address = field_qstring(gateway.address);
        const QString name = group.isEmpty() ? address : group;
        auto it = std::find_if(out.rows.begin(), out.rows.end(),
                               [&](const GatewayRow& r) { return r.name == name; });
        if (it == out.rows.end()) {
            out.rows.push_back({name, Str::Disconnected, 0, 0, !group.isEmpty()});
            it = out.rows.end() - 1;
        }
        GatewayRow& row = *it;
        VantaSecurityGateway copy = gateway;
        const unsigned state = api.Validate(&copy);
        unsigned total = 0, enabled = 0;
        count_tunnels(api, gateway, total, enabled);
        if (enabled > 0) {
            row.enabled += enabled;
            row.total += total;
        }
        if (row.state == Str::Disconnected) {
            if (!current.isEmpty() && address.compare(current, Qt::CaseInsensitive) == 0)
                row.state = connecting ? Str::Connecting : Str::Disconnecting;
            else if (row.enabled > 0)
                row.state = Str::Connected;
        }
        // Only a gateway that the library reports down gives its counts back: any other answer
        // (a gateway gone meanwhile) leaves the row as its tunnels say. A disconnect that is
        // through shows DISCONNECTED while its worker still runs.
        if (state == gateway_state::NotConnected || state == gateway_state::AdapterGone) {
            if (enabled > 0) {
                row.enabled -= enabled;
                row.total -= total;
            }
            if (row.enabled == 0 && row.state != Str::Connecting)
                row.state = Str::Disconnected;
        }
        if (row.enabled > 0)
            out.any_connected = true;
    }
    for (std::size_t i = 0; i < out.rows.size(); ++i)
        if (out.rows[i].state == Str::Connecting || out.rows[i].state == Str::Disconnecting)
            out.busy_row = static_cast<int>(i);
    return out;
}

}  // namespace korvell::console
