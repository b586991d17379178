// Top-level windows of other programs, found through the console's own display connection.
// Only an X11 desktop shows them: on another platform there is no such window.
#pragma once

#include <QString>

namespace korvell::console {

// Brings the top-level window whose title is exactly `title` to the front and gives it the
// focus. False when there is no such window.
bool raise_window_titled(const QString& title);

}  // namespace korvell::console
