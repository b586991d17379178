// The message boxes of the pages and dialogs, all under the product's title.
#pragma once

#include <QMessageBox>
#include <QString>

#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {

inline void stop_box(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, gui_text(Str::ProductTitle), text);
}
inline void warning_box(QWidget* parent, const QString& text) {
    QMessageBox::warning(parent, gui_text(Str::ProductTitle), text);
}
inline void info_box(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, gui_text(Str::ProductTitle), text);
}
// Yes or No; `warning` picks the exclamation icon over the question mark.
inline bool ask(QWidget* parent, const QString& text, bool warning = false) {
    const auto buttons = QMessageBox::Yes | QMessageBox::No;
    const auto answer =
        warning ? QMessageBox::warning(parent, gui_text(Str::ProductTitle), text, buttons, QMessageBox::No)
                : QMessageBox::question(parent, gui_text(Str::ProductTitle), text, buttons, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

}  // namespace korvell::console
