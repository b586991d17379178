// The tray icon's menu: the items it offers, in their order, and which of them can be chosen,
// from the console's state. The tray turns each item into an action.
#pragma once

#include <QString>
#include <vector>

#include "mobile/vpnconsole/core/gateway_rows.h"
#include "mobile/vpnconsole/core/port_rules.h"

namespace korvell::console {

enum class TrayCommand { Open, Row, DisplayLog, PortControl, FileSharing, Update, LogOff, Separator };

struct TrayItem {
    TrayCommand command;
    QString text;
    bool enabled = true;
    int row = -1;  // TrayCommand::Row: the row of the Gateways list
};

struct TrayState {
    bool logged_on = false;
    bool wait_shown = false;   // a wait dialog runs: no log-off from the tray meanwhile
    bool ports_alone = false;  // Port Control can be shown without a logon
    Sharing sharing = Sharing::Off;
    std::vector<GatewayRow> rows;  // the Gateways list while logged on
};

// Gateway rows the menu offers at most.
inline constexpr std::size_t kTrayRows = 8;

std::vector<TrayItem> tray_menu(const TrayState& state);

}  // namespace korvell::console
