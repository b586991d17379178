#include "mobile/vpnconsole/windows/group_dialog.h"

#include <QPushButton>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/connector.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_rows.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/gateways_page.h"
#include "mobile/vpnconsole/windows/wait_dialog.h"
#include "ui_group_dialog.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

}  // namespace

GroupDialog::GroupDialog(ConsoleContext& ctx, GatewaysPage& page, const QString& group, QWidget* parent)
    : QDialog(parent), ctx_(ctx), page_(page), group_(group), ui_(std::make_unique<Ui::GroupDialog>()) {
    ui_->setupUi(this);
    ui_->list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(ui_->list, &QTreeWidget::itemSelectionChanged, this, &GroupDialog::update_buttons);
    connect(ui_->list, &QTreeWidget::itemDoubleClicked, this, &GroupDialog::on_connect);
    connect(ui_->connectButton, &QPushButton::clicked, this, &GroupDialog::on_connect);
    connect(ui_->addButton, &QPushButton::clicked, this, [this] {
        page_.new_gateway(group_);
        fill();
    });
    connect(ui_->propertiesButton, &QPushButton::clicked, this, &GroupDialog::on_properties);
    connect(ui_->deleteButton, &QPushButton::clicked, this, &GroupDialog::on_delete);
    connect(ui_->box, &QDialogButtonBox::accepted, this, &GroupDialog::accept);
    connect(ui_->box, &QDialogButtonBox::helpRequested, this, [this] { ctx_.open_help("group_dialog"); });
    fill();
}

GroupDialog::~GroupDialog() = default;

void GroupDialog::fill() {
    const QSignalBlocker block(ui_->list);
    ui_->list->clear();
    const QString current = ctx_.connector().current_gateway();
    int busy = -1;
    const auto members = ctx_.connector().of_row(group_, false);
    for (const WorkItem& member : members) {
        const GatewayRow row =
            group_member_row(ctx_.api(), member.gateway, current, ctx_.connector().current_connecting(),
                             page_.rows().any_connected);
        if (row.state == Str::Connecting || row.state == Str::Disconnecting)
            busy = ui_->list->topLevelItemCount();
        auto* item = new QTreeWidgetItem(ui_->list);
        item->setIcon(0, row_icon(row));
        item->setText(0, field_qstring(member.gateway.address));
        item->setText(1, field_qstring(member.gateway.comment));
        item->setText(2, gui_text(row.state));
        item->setText(3, QStringLiteral("%1/%2").arg(row.enabled).arg(row.total));
    }
    if (busy >= 0)
        remembered_ = busy;
    const int count = ui_->list->topLevelItemCount();
    const int row = remembered_ >= 0 && remembered_ < count && count != 1 ? remembered_ : 0;
    if (count > 0)
        ui_->list->setCurrentItem(ui_->list->topLevelItem(row));
    update_buttons();
}

std::optional<VantaSecurityGateway> GroupDialog::selected_member() {
    if (remembered_ < 0)
        return std::nullopt;
    auto members = ctx_.connector().of_row(group_, false);
    if (remembered_ >= static_cast<int>(members.size()))
        return std::nullopt;
    return members[static_cast<std::size_t>(remembered_)].gateway;
}

void GroupDialog::update_buttons() {
    const auto items = ui_->list->selectedItems();
    const bool any = !items.isEmpty();
    remembered_ = any ? ui_->list->indexOfTopLevelItem(items.first()) : -1;
    const bool down = any && items.first()->text(2) == gui_text(Str::Disconnected);
    ui_->connectButton->setText(gui_text(!any || down ? Str::ConnectButton : Str::DisconnectButton));
    ui_->connectButton->setEnabled(any);
    ui_->propertiesButton->setEnabled(any && static_cast<bool>(ctx_.gateway_sheet));
    ui_->deleteButton->setEnabled(down);
    if (ui_->list->topLevelItemCount() == 0)
        ui_->addButton->setFocus();
}

void GroupDialog::on_connect() {
    if (remembered_ < 0)
        return;
    const bool connect = ui_->connectButton->text() == gui_text(Str::ConnectButton);
    // The running work stops first; the library is free for the lookup then.
    WaitDialog::cancel_running(ctx_, this);
    const auto gateway = selected_member();
    if (!gateway)
        return;
    if (connect)
        ui_->connectButton->setText(gui_text(Str::DisconnectButton));
    page_.start_one(*gateway, connect);
}

void GroupDialog::on_delete() {
    if (remembered_ < 0)
        return;
    if (!ask(this, gui_text(Str::DeleteGatewayQuestion), true))
        return;
    auto gateway = selected_member();
    if (!gateway)
        return;
    const unsigned result = ctx_.api().RemoveSecurityGateway(&*gateway);
    if (result == rc::IsakmpFailed)
        stop_box(this, gui_text(Str::DaemonFailed));
    else if (result != rc::Success)
        stop_box(this, gui_text(Str::GatewayDeleteFailed));
    fill();
    page_.refresh();
}

void GroupDialog::on_properties() {
    auto old = selected_member();
    if (!old || !ctx_.gateway_sheet)
        return;
    VantaSecurityGateway edited = *old;
    if (ctx_.gateway_sheet(this, edited, false, [this, old](VantaSecurityGateway& g) mutable {
            return ctx_.api().ModifySecurityGateway(&*old, &g);
        }))
        fill();
}

}  // namespace korvell::console
