#include "mobile/vpnconsole/windows/ike_policy_dialog.h"

#include <QPushButton>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/choice_fields.h"
#include "ui_ike_policy_dialog.h"

namespace korvell::console {

IkePolicyDialog::IkePolicyDialog(ConsoleContext& ctx, QWidget* parent)
    : IkePolicyDialog(ctx, PolicyMode::New, default_ike_policy(), parent) {}

IkePolicyDialog::IkePolicyDialog(ConsoleContext& ctx, PolicyMode mode, const VantaIkePolicy& policy,
                                 QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::IkePolicyDialog>()),
      mode_(mode),
      policy_(policy),
      editable_(mode == PolicyMode::New || (mode == PolicyMode::Modify && policy.saved != 0)),
      hash_(ike_hash_choices(policy.auth)),
      cipher_(ike_cipher_choices(policy.enc)),
      group_(ike_group_choices(policy.group)) {
    ui_->setupUi(this);
    if (mode_ == PolicyMode::New)
        set_field_text(policy_.name, std::string_view());
    ui_->nameEdit->setText(field_qstring(policy_.name));
    ui_->nameEdit->setReadOnly(!editable_);
    ui_->lifetimeSpin->setValue(
        static_cast<int>(std::clamp<std::uint32_t>(policy_.lifetime, 1, kIkeLifetimeMax)));
    ui_->lifetimeSpin->setReadOnly(!editable_);
    if (!editable_)
        ui_->lifetimeSpin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    show_choices(ui_->hashCombo, ui_->hashText, hash_, editable_);
    show_choices(ui_->cipherCombo, ui_->cipherText, cipher_, editable_);
    show_choices(ui_->groupCombo, ui_->groupText, group_, editable_);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &IkePolicyDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this, [this] { ctx_.open_help("ike_policy"); });
    if (mode_ == PolicyMode::View)
        ui_->buttons->button(QDialogButtonBox::Ok)->setFocus();
    else
        ui_->nameEdit->setFocus();
}

IkePolicyDialog::~IkePolicyDialog() = default;

VantaIkePolicy IkePolicyDialog::policy() const {
    if (mode_ == PolicyMode::View || !editable_)
        return policy_;
    VantaIkePolicy out = policy_;
    out.saved = 1;
    set_field_text(out.name, ui_->nameEdit->text().trimmed());
    out.auth = chosen_value(ui_->hashCombo, hash_);
    out.enc = chosen_value(ui_->cipherCombo, cipher_);
    out.group = chosen_value(ui_->groupCombo, group_);
    out.lifetime = static_cast<std::uint32_t>(ui_->lifetimeSpin->value());
    return out;
}

void IkePolicyDialog::accept() {
    if (mode_ != PolicyMode::View && ui_->nameEdit->text().trimmed().isEmpty()) {
        warning_box(this, gui_text(Str::PolicyNameRequired));
        ui_->nameEdit->setFocus();
        return;
    }
    QDialog::accept();
}

}  // namespace korvell::console
