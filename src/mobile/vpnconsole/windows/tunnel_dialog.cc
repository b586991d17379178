#include "mobile/vpnconsole/windows/tunnel_dialog.h"

#include <arpa/inet.h>

#include <QPushButton>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/tunnel_rules.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/vpn_policy_sheet.h"
#include "ui_tunnel_dialog.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

}  // namespace

TunnelDialog::TunnelDialog(ConsoleContext& ctx, QWidget* parent)
    : TunnelDialog(
          ctx, true,
          [] {
              VantaSecureTunnel t;
              t.persistent = 1;
              return t;
          }(),
          parent) {}

TunnelDialog::TunnelDialog(ConsoleContext& ctx, bool is_new, const VantaSecureTunnel& tunnel, QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::TunnelDialog>()),
      tunnel_(tunnel),
      is_new_(is_new),
      editable_(tunnel.persistent != 0),
      automatic_mask_(is_new && tunnel.destination == 0 && tunnel.mask == 0),
      custom_policy_(field_string(tunnel.vpn.name).empty() && !is_new),
      summary_follows_list_(!is_new) {
    ui_->setupUi(this);
    ui_->nameEdit->setText(field_qstring(tunnel_.comment));
    if (!(is_new_ && tunnel_.destination == 0)) {
        ui_->addressEdit->setText(dotted_text(tunnel_.destination));
        ui_->maskEdit->setText(dotted_text(tunnel_.mask));
    }
    ui_->nameEdit->setReadOnly(!editable_);
    ui_->addressEdit->setEnabled(editable_);
    ui_->maskEdit->setEnabled(editable_);
    ui_->policyCombo->setVisible(editable_);
    ui_->policyText->setVisible(!editable_);
    ui_->policyText->setText(policy_name_text(tunnel_));
    ui_->newPolicyButton->setText(editable_ ? tr("N&ew...") : tr("&View..."));

    // A new tunnel offers STRONG; the summary shows what is selected.
    fill_policies(is_new_ ? gui_text(Str::StrongPolicy) : field_qstring(tunnel_.vpn.name));
    summary_follows_list_ = true;
    show_summary();

    connect(ui_->policyCombo, &QComboBox::currentIndexChanged, this, &TunnelDialog::on_policy_changed);
    connect(ui_->addressEdit, &QLineEdit::textEdited, this, &TunnelDialog::on_address_edited);
    connect(ui_->maskEdit, &QLineEdit::textEdited, this, [this] { automatic_mask_ = false; });
    connect(ui_->newPolicyButton, &QPushButton::clicked, this, &TunnelDialog::on_new_policy);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &TunnelDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this,
            [this] { ctx_.open_help("secure_tunnel"); });
    if (editable_)
        ui_->nameEdit->setFocus();
    else
        ui_->buttons->button(QDialogButtonBox::Ok)->setFocus();
}

TunnelDialog::~TunnelDialog() = default;

void TunnelDialog::fill_policies(const QString& select) {
    policies_ = list_vpn_policies(ctx_.api());
    QStringList names;
    for (const auto& policy : policies_)
        names << field_qstring(policy.name);
    names.sort(Qt::CaseInsensitive);
    if (custom_policy_)
        names << gui_text(Str::CustomPolicy);
    const QSignalBlocker block(ui_->policyCombo);
    ui_->policyCombo->clear();
    ui_->policyCombo->addItems(names);
    int index = -1;
    for (int i = 0; i < names.size() && index < 0; ++i)
        if (names[i].compare(select, Qt::CaseInsensitive) == 0)
            index = i;
    if (index < 0 && custom_policy_ && select.isEmpty())
        index = names.size() - 1;
    ui_->policyCombo->setCurrentIndex(index);
}

const VantaVpnPolicy* TunnelDialog::selected_policy() const {
    return find_policy(policies_, ui_->policyCombo->currentText().toStdString());
}

void TunnelDialog::show_summary() {
    const VantaVpnPolicy* named = selected_policy();
    const TunnelSummary s =
        editable_ ? summarize(named != nullptr ? *named : tunnel_.vpn) : summarize(tunnel_.vpn, true);
    ui_->sProtocol->setText(s.protocol);
    ui_->sHash->setText(s.hash);
    ui_->sCipher->setText(s.cipher);
    ui_->sCompression->setText(s.compression);
    ui_->sMode->setText(s.mode);
    ui_->sGroup->setText(s.group);
    ui_->sVolume->setText(s.volume);
    ui_->sLifetime->setText(s.lifetime);
    ui_->sInactivity->setText(s.inactivity);
}

void TunnelDialog::on_policy_changed() {
    show_summary();
}

void TunnelDialog::on_address_edited(const QString& text) {
    if (!automatic_mask_ || !editable_)
        return;
    const auto address = parse_dotted_quad(text.trimmed().toStdString());
    if (!address)
        return;
    // From an empty mask: the field shows the mask of what is typed now, not of an earlier
    // address on the way to it.
    ui_->maskEdit->setText(dotted_text(htonl(automatic_mask(ntohl(*address), 0))));
}

void TunnelDialog::on_new_policy() {
    const VantaVpnPolicy* named = selected_policy();
    const VantaVpnPolicy start =
        named != nullptr ? *named : (editable_ && is_new_ ? default_vpn_policy() : tunnel_.vpn);
    std::vector<VantaVpnPolicy> known = policies_;
    VpnPolicySheet sheet(
        ctx_, editable_ ? PolicyMode::New : PolicyMode::View, start,
        [known](const QString& name) { return find_policy(known, name.toStdString()) != nullptr; }, this);
    if (sheet.exec() != QDialog::Accepted || !editable_)
        return;
    VantaVpnPolicy policy = sheet.policy();
    if (ctx_.api().AddVpnPolicy(&policy) != rc::Success) {
        stop_box(this, gui_text(Str::PolicyAddFailed));
        return;
    }
    fill_policies(field_qstring(policy.name));
    show_summary();
}

void TunnelDialog::accept() {
    if (!editable_) {
        QDialog::accept();
        return;
    }
    const auto address = parse_dotted_quad(ui_->addressEdit->text().trimmed().toStdString());
    if (!address) {
        stop_box(this, gui_text(Str::InvalidNetwork));
        ui_->addressEdit->setFocus();
        return;
    }
    const auto mask = parse_dotted_quad(ui_->maskEdit->text().trimmed().toStdString());
    if (!mask) {
        stop_box(this, gui_text(Str::InvalidMask));
        ui_->maskEdit->setFocus();
        return;
    }
    tunnel_.destination = *address;
    tunnel_.mask = *mask;
    set_field_text(tunnel_.comment, ui_->nameEdit->text());
    const QString chosen = ui_->policyCombo->currentText();
    // "Custom*" keeps the tunnel's private policy as it is; a named one is resolved by the
    // library from its name.
    if (!(custom_policy_ && chosen == gui_text(Str::CustomPolicy))) {
        tunnel_.vpn = VantaVpnPolicy();
        set_field_text(tunnel_.vpn.name, chosen);
    }
    QDialog::accept();
}

}  // namespace korvell::console
