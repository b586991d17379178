#include "mobile/vpnconsole/windows/auto_dial_dialog.h"

#include "mobile/vpnconsole/console_context.h"
#include "ui_auto_dial_dialog.h"

namespace korvell::console {

AutoDialDialog::AutoDialDialog(ConsoleContext& ctx, const DialPrompt& prompt, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AutoDialDialog>()) {
    ui_->setupUi(this);
    ui_->logonGroup->setTitle(prompt.caption);
    ui_->userEdit->setText(prompt.user_name);
    ui_->passwordEdit->setText(prompt.password);
    ui_->saveCheck->setChecked(prompt.save_password);
    ui_->phoneEdit->setText(prompt.phone_number);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this, [&ctx] { ctx.open_help("rasdialog"); });
    (prompt.password.isEmpty() ? ui_->passwordEdit : ui_->userEdit)->setFocus();
}

AutoDialDialog::~AutoDialDialog() = default;

DialAnswer AutoDialDialog::answer() const {
    return {ui_->userEdit->text(), ui_->passwordEdit->text(), ui_->phoneEdit->text(),
            ui_->saveCheck->isChecked()};
}

}  // namespace korvell::console
