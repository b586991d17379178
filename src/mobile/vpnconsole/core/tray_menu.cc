#include "mobile/vpnconsole/core/tray_menu.h"

#include <QCoreApplication>

namespace korvell::console {
namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("TrayMenu", text);
}

}  // namespace

std::vector<TrayItem> tray_menu(const TrayState& state) {
    const TrayItem separator{TrayCommand::Separator, {}};
    std::vector<TrayItem> items;
    items.push_back({TrayCommand::Open, tr("&Open Korvell Client VPN")});
    items.push_back(separator);
    if (state.logged_on && !state.rows.empty()) {
        for (std::size_t i = 0; i < state.rows.size() && i < kTrayRows; ++i) {
            const GatewayRow& row = state.rows[i];
            const Str text = row.state == Str::Disconnected ? Str::TrayConnect : Str::TrayDisconnect;
            items.push_back({TrayCommand::Row, gui_text(text, row.name), true, static_cast<int>(i)});
        }
    } else {
        items.push_back({TrayCommand::Row, tr("Connect"), false});
    }
    items.push_back(separator);
    items.push_back({TrayCommand::DisplayLog, tr("Display &Log")});
    items.push_back(
        {TrayCommand::PortControl, tr("&Port Control Settings"), state.logged_on || state.ports_alone});
    // Partly on can only be mended on the Port Control page, where each entry shows.
    items.push_back({TrayCommand::FileSharing,
                     state.sharing == Sharing::On ? gui_text(Str::TrayDisableSharing)
                                                  : tr("Enable File and Print &Sharing"),
                     state.logged_on && state.sharing != Sharing::Partly});
    items.push_back(separator);
    items.push_back({TrayCommand::Update, tr("&FreshFeed")});
    items.push_back(separator);
    items.push_back({TrayCommand::LogOff, tr("Log O&ff"), state.logged_on && !state.wait_shown});
    return items;
}

}  // namespace korvell::console
