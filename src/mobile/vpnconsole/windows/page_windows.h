// Hands the context the windows that the tray, the logon and the Gateways page open: the
// Security Gateway sheet, the prompt dialog, the log viewer, Port Control on its own, the update program and
// the Options page's question before a log-off.
#pragma once

namespace korvell::console {

class ConsoleContext;

void install_page_windows(ConsoleContext& ctx);

}  // namespace korvell::console
