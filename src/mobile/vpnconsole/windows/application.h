// The program's start and life: the install folder, the single instance, the preferences,
// the tray icon with its menu, the logon, the main window and the log-off.
#pragma once

#include <QApplication>
#include <QStringList>

namespace korvell::console {

// The program's exit code.
int run_console(QApplication& app, const QStringList& arguments);

}  // namespace korvell::console
