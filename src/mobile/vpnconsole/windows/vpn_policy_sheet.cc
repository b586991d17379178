#include "mobile/vpnconsole/windows/vpn_policy_sheet.h"

#include <QPushButton>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/choice_fields.h"
#include "ui_vpn_policy_sheet.h"

namespace korvell::console {
namespace {

constexpr const char* kHelpPages[] = {"vpnpolicy_ike", "vpnpolicy_ike_advanced", "vpnpolicy_timeouts"};
constexpr int kSecondGroup = 1;  // GROUP2 in the PFS list

void set_spin(QSpinBox* spin, std::uint32_t value, bool editable) {
    spin->setValue(static_cast<int>(std::min<std::uint32_t>(value, kTimeoutMax)));
    spin->setReadOnly(!editable);
    if (!editable)
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
}

}  // namespace

VpnPolicySheet::VpnPolicySheet(ConsoleContext& ctx, QWidget* parent)
    : VpnPolicySheet(ctx, PolicyMode::New, default_vpn_policy(), {}, parent) {}

VpnPolicySheet::VpnPolicySheet(ConsoleContext& ctx, PolicyMode mode, const VantaVpnPolicy& policy,
                               NameTaken taken, QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::VpnPolicySheet>()),
      mode_(mode),
      policy_(policy),
      taken_(std::move(taken)),
      editable_(mode == PolicyMode::New || (mode == PolicyMode::Modify && policy.saved != 0)),
      hash_(vpn_hash_choices(policy.auth)),
      cipher_(vpn_cipher_choices(policy.enc)),
      compression_(vpn_compression_choices(policy.compression)),
      group_(pfs_group_choices(policy.group)) {
    ui_->setupUi(this);
    setWindowTitle(gui_text(Str::VpnPolicyTitle));
    if (mode_ == PolicyMode::New)
        set_field_text(policy_.name, std::string_view());
    ui_->nameEdit->setText(field_qstring(policy_.name));
    ui_->nameEdit->setReadOnly(!editable_);
    show_choices(ui_->hashCombo, ui_->hashText, hash_, editable_);
    show_choices(ui_->cipherCombo, ui_->cipherText, cipher_, editable_);
    show_choices(ui_->compressionCombo, ui_->compressionText, compression_, editable_);
    show_choices(ui_->groupCombo, ui_->groupText, group_, editable_);

    (policy_.mode == 0 ? ui_->tunnelRadio : ui_->transportRadio)->setChecked(true);
    (policy_.useAH != 0 ? ui_->ahRadio : ui_->espRadio)->setChecked(true);
    ui_->pfsCheck->setChecked(pfs_on(policy_.group));
    ui_->groupCombo->setEnabled(editable_ && pfs_on(policy_.group));
    for (QWidget* w : {static_cast<QWidget*>(ui_->tunnelRadio), static_cast<QWidget*>(ui_->transportRadio),
                       static_cast<QWidget*>(ui_->espRadio), static_cast<QWidget*>(ui_->ahRadio),
                       static_cast<QWidget*>(ui_->pfsCheck)})
        w->setEnabled(editable_);
    connect(ui_->pfsCheck, &QCheckBox::toggled, this, [this](bool on) {
        ui_->groupCombo->setEnabled(on);
        if (on && !pfs_on(chosen_value(ui_->groupCombo, group_)))
            ui_->groupCombo->setCurrentIndex(kSecondGroup);
    });

    set_spin(ui_->volumeSpin, policy_.volumeTimeout, editable_);
    set_spin(ui_->lifetimeSpin, policy_.lifeTimeout, editable_);
    set_spin(ui_->inactivitySpin, policy_.inactivityTimeout, editable_);

    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &VpnPolicySheet::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this,
            [this] { ctx_.open_help(QString::fromLatin1(kHelpPages[ui_->pages->currentIndex()])); });
    if (mode_ != PolicyMode::View)
        ui_->nameEdit->setFocus();
}

VpnPolicySheet::~VpnPolicySheet() = default;

VantaVpnPolicy VpnPolicySheet::policy() const {
    if (mode_ == PolicyMode::View || !editable_)
        return policy_;
    VantaVpnPolicy out = policy_;
    out.saved = 1;
    set_field_text(out.name, ui_->nameEdit->text().trimmed());
    out.auth = chosen_value(ui_->hashCombo, hash_);
    out.enc = chosen_value(ui_->cipherCombo, cipher_);
    out.compression = chosen_value(ui_->compressionCombo, compression_);
    out.mode = ui_->transportRadio->isChecked() ? 1 : 0;
    out.useAH = ui_->ahRadio->isChecked() ? 1 : 0;
    out.group = ui_->pfsCheck->isChecked() ? chosen_value(ui_->groupCombo, group_) : vantaapi::alg::None;
    out.volumeTimeout = static_cast<std::uint32_t>(ui_->volumeSpin->value());
    out.lifeTimeout = static_cast<std::uint32_t>(ui_->lifetimeSpin->value());
    out.inactivityTimeout = static_cast<std::uint32_t>(ui_->inactivitySpin->value());
    return out;
}

void VpnPolicySheet::accept() {
    if (mode_ != PolicyMode::View) {
        const QString name = ui_->nameEdit->text().trimmed();
        if (name.isEmpty()) {
            warning_box(this, gui_text(Str::PolicyNameRequired));
            ui_->pages->setCurrentIndex(0);
            ui_->nameEdit->setFocus();
            return;
        }
        if (taken_ && taken_(name)) {
            warning_box(this, gui_text(Str::PolicyExists));
            ui_->pages->setCurrentIndex(0);
            ui_->nameEdit->setFocus();
            return;
        }
    }
    QDialog::accept();
}

}  // namespace korvell::console
