#include "mobile/vpnconsole/windows/gateways_page.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>
#include <optional>
#include <utility>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/create_group_dialog.h"
#include "mobile/vpnconsole/windows/gateway_sheet.h"
#include "mobile/vpnconsole/windows/group_dialog.h"
#include "mobile/vpnconsole/windows/wait_dialog.h"
#include "ui_gateways_page.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
// The progress log keeps fewer characters than this; the oldest lines go first.
constexpr int kProgressLimit = 29952;

enum Column { NameColumn, StateColumn, TunnelsColumn };

}  // namespace

QIcon row_icon(const GatewayRow& row) {
    const char* state = row.state == Str::Connected      ? "connected"
                        : row.state == Str::Disconnected ? "disconnected"
                                                         : "busy";
    return QIcon(QStringLiteral(":/icons/%1-%2.svg").arg(row.group ? "group" : "gateway", state));
}

GatewaysPage::GatewaysPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::GatewaysPage>()) {
    ui_->setupUi(this);
    ui_->list->header()->setStretchLastSection(false);
    ui_->list->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    ui_->list->header()->setSectionResizeMode(StateColumn, QHeaderView::ResizeToContents);
    ui_->list->header()->setSectionResizeMode(TunnelsColumn, QHeaderView::ResizeToContents);
    ui_->list->setIconSize(QSize(16, 16));
    ui_->list->viewport()->installEventFilter(this);
    connect(ui_->list, &QTreeWidget::itemSelectionChanged, this, [this] {
        selection_ = selected_row();
        update_buttons();
    });
    connect(ui_->list, &QTreeWidget::itemDoubleClicked, this, [this] { on_connect(); });
    connect(ui_->connectButton, &QPushButton::clicked, this, &GatewaysPage::on_connect);
    connect(ui_->newButton, &QPushButton::clicked, this, [this] { new_gateway({}); });
    connect(ui_->newGroupButton, &QPushButton::clicked, this, &GatewaysPage::on_new_group);
    connect(ui_->propertiesButton, &QPushButton::clicked, this, &GatewaysPage::on_properties);
    connect(ui_->deleteButton, &QPushButton::clicked, this, &GatewaysPage::on_delete);

    Connector& connector = ctx_.connector();
    connect(&connector, &Connector::progressLine, this, &GatewaysPage::append_progress);
    connect(&ctx_.session(), &Session::progressLine, this, &GatewaysPage::append_progress);
    connect(&connector, &Connector::refreshRequested, this, &GatewaysPage::refresh, Qt::QueuedConnection);
    connect(&ctx_.session(), &Session::refreshRequested, this, &GatewaysPage::refresh, Qt::QueuedConnection);
    connect(&connector, &Connector::failureBox, this,
            [this](const QString& text) { stop_box(window(), text); });
    connect(&connector, &Connector::conflictBox, this,
            [this](const QString& text) { warning_box(window(), text); });
    refresh();
}

GatewaysPage::~GatewaysPage() = default;

void GatewaysPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

bool GatewaysPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->list->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
                    return true;
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

int GatewaysPage::selected_row() const {
    const auto items = ui_->list->selectedItems();
    return items.isEmpty() ? -1 : ui_->list->indexOfTopLevelItem(items.first());
}

std::optional<GatewayRow> GatewaysPage::selected() const {
    const int row = selected_row();
    if (row < 0 || row >= static_cast<int>(rows_.rows.size()))
        return std::nullopt;
    return rows_.rows[static_cast<std::size_t>(row)];
}

void GatewaysPage::refresh() {
    // The library may hold its gate for the whole of a connect: the rows are read on a worker,
    // so that the window stays live, and a refresh asked for meanwhile follows once.
    if (ctx_.fake()) {
        show_rows(build_gateway_rows(ctx_.api(), ctx_.connector().current_gateway(),
                                     ctx_.connector().current_connecting()));
        return;
    }
    if (refreshing_) {
        refresh_again_ = true;
        return;
    }
    refreshing_ = true;
    auto rows = std::make_shared<GatewayRows>();
    ctx_.run_async(
        this,
        [this, rows] {
            *rows = build_gateway_rows(ctx_.api(), ctx_.connector().current_gateway(),
                                       ctx_.connector().current_connecting());
            return 0u;
        },
        [this, rows](unsigned) {
            refreshing_ = false;
            show_rows(std::move(*rows));
            if (std::exchange(refresh_again_, false))
                refresh();
        });
}

void GatewaysPage::show_rows(GatewayRows rows) {
    rows_ = std::move(rows);
    const QSignalBlocker block(ui_->list);
    ui_->list->clear();
    for (const auto& row : rows_.rows) {
        auto* item = new QTreeWidgetItem(ui_->list);
        item->setIcon(NameColumn, row_icon(row));
        item->setText(NameColumn, row.name);
        item->setToolTip(NameColumn, row.name);
        item->setText(StateColumn, gui_text(row.state));
        item->setText(TunnelsColumn, QStringLiteral("%1/%2").arg(row.enabled).arg(row.total));
    }
    if (rows_.busy_row >= 0)
        selection_ = rows_.busy_row;
    if (selection_ < 0 || selection_ >= static_cast<int>(rows_.rows.size()) || rows_.rows.size() == 1)
        selection_ = 0;
    if (!rows_.rows.empty())
        ui_->list->setCurrentItem(ui_->list->topLevelItem(selection_));
    update_buttons();
    if (open_group_)
        open_group_->fill();
    emit connectedChanged(rows_.any_connected);
}

void GatewaysPage::update_buttons() {
    const auto row = selected();
    const bool any = row.has_value();
    const bool down = any && row->state == Str::Disconnected;
    ui_->connectButton->setText(gui_text(!any || down ? Str::ConnectButton : Str::DisconnectButton));
    ui_->connectButton->setEnabled(any);
    ui_->propertiesButton->setEnabled(any);
    ui_->deleteButton->setEnabled(down);
}

void GatewaysPage::act_on_row(int row) {
    if (row < 0 || row >= ui_->list->topLevelItemCount())
        return;
    ui_->list->setCurrentItem(ui_->list->topLevelItem(row));
    on_connect();
}

void GatewaysPage::on_connect() {
    const auto row = selected();
    if (!row)
        return;
    const GatewayRow& chosen = *row;
    const bool connect = chosen.state == Str::Disconnected;
    const QString name = chosen.name;
    if (connect)
        ui_->connectButton->setText(gui_text(Str::DisconnectButton));
    // The running work stops first; the library is free for the lookup then.
    WaitDialog::cancel_running(ctx_, window());
    ctx_.connector().start_list(ctx_.connector().of_row(name, connect));
}

void GatewaysPage::start_one(const VantaSecurityGateway& gateway, bool connect) {
    WaitDialog::cancel_running(ctx_, window());
    ctx_.connector().start_one(gateway, connect);
}

unsigned GatewaysPage::add_gateway(VantaSecurityGateway& gateway, const QString& group) {
    if (!group.isEmpty())
        set_field_text(gateway.comment, group);
    gateway.saveCredentials =
        ctx_.preferences().current() != nullptr ? ctx_.preferences().current()->save_credentials : 0;
    // The same address twice is refused here: a dotted quad as the address it gives, a name by
    // the address it resolves to, and any text again whatever the case of its letters.
    const QString address = field_qstring(gateway.address);
    const auto existing = list_gateways(ctx_.api());
    bool taken = address_taken(host_cache(), existing, VantaSecurityGateway{}, gateway);
    for (const auto& other : existing)
        taken = taken || field_qstring(other.address).compare(address, Qt::CaseInsensitive) == 0;
    unsigned result = taken ? rc::GatewayDefined : ctx_.api().AddSecurityGateway(&gateway);
    switch (result) {
        case rc::Success:
            refresh();
            break;
        case rc::GatewayDefined:
            stop_box(this, gui_text(Str::GatewayDefined));
            break;
        case rc::BadPhase1Id:
            stop_box(this, gui_text(Str::Phase1IdInvalid));
            break;
        case rc::KeyTooShort:
            stop_box(this, gui_text(Str::KeyTooShort));
            break;
        case rc::IsakmpFailed:
            stop_box(this, gui_text(Str::DaemonFailed));
            break;
        default:
            stop_box(this, gui_text(Str::GatewayAddFailed) + "\n" + ctx_.api_text(result));
            break;
    }
    return result;
}

void GatewaysPage::new_gateway(const QString& group) {
    if (!ctx_.gateway_sheet)
        return;
    VantaSecurityGateway gateway;
    ctx_.gateway_sheet(window(), gateway, true,
                       [this, group](VantaSecurityGateway& g) { return add_gateway(g, group); });
    refresh();
}

void GatewaysPage::on_new_group() {
    CreateGroupDialog create(ctx_, this);
    if (create.exec() != QDialog::Accepted)
        return;
    GroupDialog group(ctx_, *this, create.group_name(), this);
    open_group_ = &group;
    group.exec();
    refresh();
}

void GatewaysPage::on_properties() {
    const auto row = selected();
    if (!row)
        return;
    const GatewayRow& chosen = *row;
    if (chosen.group) {
        GroupDialog group(ctx_, *this, chosen.name, this);
        open_group_ = &group;
        group.exec();
    } else if (ctx_.gateway_sheet) {
        auto items = ctx_.connector().of_row(chosen.name, false);
        if (items.empty())
            return;
        VantaSecurityGateway old = items.front().gateway;
        VantaSecurityGateway edited = old;
        ctx_.gateway_sheet(window(), edited, false, [this, old](VantaSecurityGateway& g) mutable {
            return ctx_.api().ModifySecurityGateway(&old, &g);
        });
    }
    refresh();
}

void GatewaysPage::on_delete() {
    const auto row = selected();
    if (!row)
        return;
    const GatewayRow& chosen = *row;
    if (!ask(this, gui_text(chosen.group ? Str::DeleteGroupQuestion : Str::DeleteGatewayQuestion), true))
        return;
    // Every member, including those that fail: each failure is shown once.
    for (auto& item : ctx_.connector().of_row(chosen.name, false)) {
        const unsigned result = ctx_.api().RemoveSecurityGateway(&item.gateway);
        if (result == rc::IsakmpFailed)
            stop_box(this, gui_text(Str::DaemonFailed));
        else if (result != rc::Success)
            stop_box(this, gui_text(Str::GatewayDeleteFailed));
    }
    refresh();
}

void GatewaysPage::append_progress(const QString& line) {
    if (line.isEmpty())
        return;
    QPlainTextEdit* log = ui_->progress;
    log->appendPlainText(line);
    QTextDocument* document = log->document();
    while (document->characterCount() >= kProgressLimit && document->blockCount() > 1) {
        QTextCursor cursor(document->firstBlock());
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

QString GatewaysPage::progress_text() const {
    return ui_->progress->toPlainText();
}

}  // namespace korvell::console
