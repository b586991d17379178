#include "mobile/vpnconsole/windows/policies_page.h"

#include <QListWidget>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/ike_policy_dialog.h"
#include "mobile/vpnconsole/windows/vpn_policy_sheet.h"
#include "ui_policies_page.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

template <typename Policy>
void fill_list(QListWidget* list, const std::vector<Policy>& policies, int remembered) {
    const QSignalBlocker block(list);
    list->clear();
    QStringList names;
    for (const auto& policy : policies)
        names << field_qstring(policy.name);
    names.sort(Qt::CaseInsensitive);
    list->addItems(names);
    if (list->count() > 0)
        list->setCurrentRow(std::min(remembered, list->count() - 1));
}

template <typename Policy>
const Policy* selected(const QListWidget* list, const std::vector<Policy>& policies) {
    const QListWidgetItem* item = list->currentItem();
    return item == nullptr ? nullptr : find_policy(policies, item->text().toStdString());
}

}  // namespace

PoliciesPage::PoliciesPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::PoliciesPage>()) {
    ui_->setupUi(this);
    connect(ui_->ikeList, &QListWidget::currentRowChanged, this, &PoliciesPage::update_buttons);
    connect(ui_->vpnList, &QListWidget::currentRowChanged, this, &PoliciesPage::update_buttons);
    connect(ui_->ikeList, &QListWidget::itemActivated, this, &PoliciesPage::ike_properties);
    connect(ui_->vpnList, &QListWidget::itemActivated, this, &PoliciesPage::vpn_properties);
    connect(ui_->ikeNewButton, &QPushButton::clicked, this, &PoliciesPage::new_ike);
    connect(ui_->ikeDeleteButton, &QPushButton::clicked, this, &PoliciesPage::delete_ike);
    connect(ui_->ikePropertiesButton, &QPushButton::clicked, this, &PoliciesPage::ike_properties);
    connect(ui_->vpnNewButton, &QPushButton::clicked, this, &PoliciesPage::new_vpn);
    connect(ui_->vpnDeleteButton, &QPushButton::clicked, this, &PoliciesPage::delete_vpn);
    connect(ui_->vpnPropertiesButton, &QPushButton::clicked, this, &PoliciesPage::vpn_properties);
    refill();
}

PoliciesPage::~PoliciesPage() = default;

void PoliciesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ike_row_ = 0;
    vpn_row_ = 0;
    refill();
}

void PoliciesPage::refill() {
    fill_ike();
    fill_vpn();
    ui_->ikeList->setFocus();
}

void PoliciesPage::fill_ike() {
    ike_ = list_ike_policies(ctx_.api());
    fill_list(ui_->ikeList, ike_, ike_row_);
    update_buttons();
}

void PoliciesPage::fill_vpn() {
    vpn_ = list_vpn_policies(ctx_.api());
    fill_list(ui_->vpnList, vpn_, vpn_row_);
    update_buttons();
}

void PoliciesPage::update_buttons() {
    const VantaIkePolicy* i = selected(ui_->ikeList, ike_);
    ui_->ikePropertiesButton->setEnabled(i != nullptr);
    ui_->ikeDeleteButton->setEnabled(i != nullptr && i->saved != 0);
    const VantaVpnPolicy* v = selected(ui_->vpnList, vpn_);
    ui_->vpnPropertiesButton->setEnabled(v != nullptr);
    ui_->vpnDeleteButton->setEnabled(v != nullptr && v->saved != 0);
    ike_row_ = std::max(0, ui_->ikeList->currentRow());
    vpn_row_ = std::max(0, ui_->vpnList->currentRow());
}

void PoliciesPage::new_ike() {
    IkePolicyDialog dialog(ctx_, PolicyMode::New, default_ike_policy(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    VantaIkePolicy policy = dialog.policy();
    if (ctx_.api().AddIkePolicy(&policy) != rc::Success)
        stop_box(this, gui_text(Str::PolicyAddFailed));
    fill_ike();
}

void PoliciesPage::delete_ike() {
    const VantaIkePolicy* chosen = selected(ui_->ikeList, ike_);
    if (chosen == nullptr)
        return;
    // A copy: the list may be filled again while the question is open.
    VantaIkePolicy policy = *chosen;
    if (!ask(this, gui_text(Str::RemovePolicyQuestion), true))
        return;
    if (ctx_.api().RemoveIkePolicy(&policy) != rc::Success)
        stop_box(this, gui_text(Str::PolicyRemoveFailed));
    fill_ike();
}

void PoliciesPage::ike_properties() {
    const VantaIkePolicy* found = selected(ui_->ikeList, ike_);
    if (found == nullptr)
        return;
    const VantaIkePolicy chosen = *found;
    IkePolicyDialog dialog(ctx_, PolicyMode::Modify, chosen, this);
    if (dialog.exec() == QDialog::Accepted && chosen.saved != 0) {
        VantaIkePolicy old = chosen;
        VantaIkePolicy policy = dialog.policy();
        if (ctx_.api().ModifyIkePolicy(&old, &policy) != rc::Success)
            stop_box(this, gui_text(Str::PolicyModifyFailed));
    }
    fill_ike();
}

void PoliciesPage::new_vpn() {
    VpnPolicySheet sheet(ctx_, PolicyMode::New, default_vpn_policy(), {}, this);
    if (sheet.exec() != QDialog::Accepted)
        return;
    VantaVpnPolicy policy = sheet.policy();
    if (ctx_.api().AddVpnPolicy(&policy) != rc::Success)
        stop_box(this, gui_text(Str::PolicyAddFailed));
    fill_vpn();
}

void PoliciesPage::delete_vpn() {
    const VantaVpnPolicy* chosen = selected(ui_->vpnList, vpn_);
    if (chosen == nullptr)
        return;
    // A copy: the list may be filled again while the question is open.
    VantaVpnPolicy policy = *chosen;
    if (!ask(this, gui_text(Str::RemovePolicyQuestion), true))
        return;
    if (ctx_.api().RemoveVpnPolicy(&policy) != rc::Success)
        stop_box(this, gui_text(Str::PolicyRemoveFailed));
    fill_vpn();
}

void PoliciesPage::vpn_properties() {
    const VantaVpnPolicy* found = selected(ui_->vpnList, vpn_);
    if (found == nullptr)
        return;
    const VantaVpnPolicy chosen = *found;
    VpnPolicySheet sheet(ctx_, PolicyMode::Modify, chosen, {}, this);
    if (sheet.exec() == QDialog::Accepted && chosen.saved != 0) {
        VantaVpnPolicy old = chosen;
        VantaVpnPolicy policy = sheet.policy();
        if (ctx_.api().ModifyVpnPolicy(&old, &policy) != rc::Success)
            stop_box(this, gui_text(Str::PolicyModifyFailed));
    }
    fill_vpn();
}

}  // namespace korvell::console
