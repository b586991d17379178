#include "mobile/vpnconsole/windows/main_sheet.h"

#include <QEvent>
#include <QSystemTrayIcon>
#include <QTimer>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/windows/pages.h"
#include "ui_main_sheet.h"

namespace korvell::console {

MainSheet::MainSheet(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::MainSheet>()) {
    ui_->setupUi(this);
    setWindowTitle(gui_text(Str::ProductTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    for (const auto& row : sheet_pages()) {
        QWidget* page = row.make(ctx_, ui_->pages);
        page->setObjectName(QString::fromLatin1(row.name));
        ui_->pages->addTab(page, tr(row.title));
    }
    connect(ui_->help, &QPushButton::clicked, this, [this] {
        if (QWidget* page = ui_->pages->currentWidget())
            ctx_.open_help(page->objectName());
    });
    connect(ui_->logOff, &QPushButton::clicked, this, &MainSheet::logOffRequested);
}

MainSheet::~MainSheet() = default;

QWidget* MainSheet::page(const char* name) const {
    return ui_->pages->findChild<QWidget*>(QString::fromLatin1(name));
}

void MainSheet::show_page(const char* name) {
    if (QWidget* p = page(name))
        ui_->pages->setCurrentWidget(p);
}

void MainSheet::reject() {
    emit logOffRequested();
}

void MainSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Minimising hides the window; the tray icon brings it back. Without a tray it minimises.
    if (event->type() == QEvent::WindowStateChange && isMinimized() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            hide();
        });
}

}  // namespace korvell::console
