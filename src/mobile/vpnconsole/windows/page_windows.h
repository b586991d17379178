// Hands the context the windows that the tray, the logon and the Gateways page open: the
// Security Gateway sheet, the prompt dialog, the log viewer, Port Control on its own, the update program and
// the Options page's question before a log-off.
#pragma once

class QDialog;
class QWidget;

namespace korvell::console {

class ConsoleContext;

void install_page_windows(ConsoleContext& ctx);

// Port Control on its own, with Close and Help, as the tray runs it when nobody is logged on.
QDialog* make_port_control_dialog(ConsoleContext& ctx, QWidget* parent);

}  // namespace korvell::console
