#include "mobile/vpnconsole/windows/system_info_dialog.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/logon.h"
#include "mobile/vpnconsole/core/system_report.h"
#include "ui_system_info_dialog.h"

namespace korvell::console {
namespace {

constexpr int kTabColumns = 24;
constexpr QSize kStartSize{720, 520};

}  // namespace

SystemInfoDialog::SystemInfoDialog(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::SystemInfoDialog>()) {
    ui_->setupUi(this);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui_->reportText->setFont(fixed);
    ui_->reportText->setTabStopDistance(QFontMetrics(fixed).horizontalAdvance(QLatin1Char('x')) *
                                        kTabColumns);
    resize(kStartSize);
    connect(ui_->refreshButton, &QPushButton::clicked, this, &SystemInfoDialog::rebuild);
    connect(ui_->resetButton, &QPushButton::clicked, this, [this] {
        reset_counters(ctx_.api());
        rebuild();
    });
    connect(ui_->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui_->helpButton, &QPushButton::clicked, this, [this] { ctx_.open_help("system_info"); });
    rebuild();
}

SystemInfoDialog::~SystemInfoDialog() = default;

void SystemInfoDialog::rebuild() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ReportSources sources;
    sources.version_text = version_text(ctx_.api());
    if (!ctx_.fake())
        sources.routes = route_table;
    ui_->reportText->setPlainText(system_report(ctx_.api(), sources));
    QGuiApplication::restoreOverrideCursor();
    QTextCursor start = ui_->reportText->textCursor();
    start.movePosition(QTextCursor::Start);
    ui_->reportText->setTextCursor(start);
    ui_->reportText->setFocus();
}

QString SystemInfoDialog::report() const {
    return ui_->reportText->toPlainText();
}

}  // namespace korvell::console
