// The pages of the main window, in the order of its tabs: one row each, so that a new page is
// one line here and the window itself does not change.
#pragma once

#include <QWidget>
#include <span>

namespace korvell::console {

class ConsoleContext;

struct PageRow {
    const char* name;   // object name, and the help page shown by the window's Help button
    const char* title;  // tab text, with its mnemonic
    QWidget* (*make)(ConsoleContext& ctx, QWidget* parent);
};

template <typename Page>
QWidget* make_page(ConsoleContext& ctx, QWidget* parent) {
    return new Page(ctx, parent);
}

std::span<const PageRow> sheet_pages();

}  // namespace korvell::console
