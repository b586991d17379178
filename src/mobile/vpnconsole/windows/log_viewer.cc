#include "mobile/vpnconsole/windows/log_viewer.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include "lib/libuser/event.h"
#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/log_view.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "ui_log_viewer.h"

namespace korvell::console {
namespace {

constexpr int kRolloverPauseMs = 1000;
constexpr int kMinimumHeight = 80;
constexpr QSize kStartSize{760, 480};
QPointer<LogViewer> open_viewer;

}  // namespace

LogViewer::LogViewer(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::LogViewer>()) {
    ui_->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    setMinimumHeight(kMinimumHeight);
    resize(kStartSize);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui_->logText->setFont(fixed);
    connect(ui_->refreshButton, &QPushButton::clicked, this, &LogViewer::reload);
    connect(ui_->changeButton, &QPushButton::clicked, this, &LogViewer::on_change);
    connect(ui_->closeButton, &QPushButton::clicked, this, &QDialog::close);
    connect(ui_->helpButton, &QPushButton::clicked, this, [this] { ctx_.open_help("logdata"); });
    if (!ctx_.fake())
        reload();
    else
        ui_->logText->setPlainText(QStringLiteral(
            "2026-12-29 07:10:02 ikehostd: Phase 1 SA established with 198.51.100.7\n"
            "2026-12-29 07:10:03 tunmgrd: Tunnel 10.20.0.0/255.255.0.0 through 198.51.100.7 is up\n"));
    ui_->logText->setFocus();
}

LogViewer::~LogViewer() = default;

LogViewer* LogViewer::open(ConsoleContext& ctx, QWidget* parent) {
    if (!open_viewer) {
        open_viewer = new LogViewer(ctx, parent);
        open_viewer->setAttribute(Qt::WA_DeleteOnClose);
    }
    open_viewer->show();
    open_viewer->raise();
    open_viewer->activateWindow();
    return open_viewer;
}

void LogViewer::reload() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const LogView view = load_log_view();
    QGuiApplication::restoreOverrideCursor();
    if (!view.opened)
        stop_box(this, gui_text(Str::LogOpenFailed));
    for (const std::uint32_t record : view.unreadable)
        stop_box(this, gui_text(Str::LogEntryFailed, QString::number(record)));
    ui_->logText->setPlainText(view.text);
    ui_->logText->verticalScrollBar()->setValue(ui_->logText->verticalScrollBar()->maximum());
}

QString LogViewer::text() const {
    return ui_->logText->toPlainText();
}

void LogViewer::on_change() {
    user::qovl_send_rollover(0);
    // The log service starts the new file on its own time; look again a little later.
    QTimer::singleShot(kRolloverPauseMs, this, &LogViewer::reload);
}

}  // namespace korvell::console
