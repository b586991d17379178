#include "mobile/vpnconsole/windows/password_dialog.h"

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "ui_password_dialog.h"
#include "ui_verify_password_dialog.h"

namespace korvell::console {

PasswordDialog::PasswordDialog(ConsoleContext& ctx, QWidget* parent)
    : PasswordDialog(ctx, Mode::Change, {}, parent) {}

PasswordDialog::PasswordDialog(ConsoleContext& ctx, Mode mode, const QString& new_password, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::PasswordDialog>()), mode_(mode) {
    ui_->setupUi(this);
    if (mode_ == Mode::NewUser) {
        setWindowTitle(gui_text(Str::NewUserPassword));
        ui_->oldEdit->setEnabled(false);
        ui_->newEdit->setEnabled(false);
        ui_->newEdit->setText(new_password);
        ui_->verifyEdit->setFocus();
    } else {
        ui_->oldEdit->setFocus();
    }
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &PasswordDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this, [this] { ctx_.open_help("password"); });
}

PasswordDialog::~PasswordDialog() = default;

QString PasswordDialog::old_password() const {
    return ui_->oldEdit->text();
}
QString PasswordDialog::new_password() const {
    return ui_->newEdit->text();
}

void PasswordDialog::accept() {
    if ((mode_ == Mode::Change && ui_->oldEdit->text().isEmpty()) || ui_->newEdit->text().isEmpty() ||
        ui_->verifyEdit->text().isEmpty()) {
        stop_box(this, gui_text(Str::PasswordRequired));
        return;
    }
    if (ui_->newEdit->text() != ui_->verifyEdit->text()) {
        stop_box(this, gui_text(Str::PasswordNoVerify));
        return;
    }
    QDialog::accept();
}

VerifyPasswordDialog::VerifyPasswordDialog(ConsoleContext& ctx, QWidget* parent)
    : VerifyPasswordDialog(
          ctx, [](const QString&) { return false; }, parent) {}

VerifyPasswordDialog::VerifyPasswordDialog(ConsoleContext& ctx, std::function<bool(const QString&)> matches,
                                           QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::VerifyPasswordDialog>()),
      matches_(std::move(matches)) {
    ui_->setupUi(this);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &VerifyPasswordDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    ui_->passwordEdit->setFocus();
}

VerifyPasswordDialog::~VerifyPasswordDialog() = default;

void VerifyPasswordDialog::accept() {
    if (matches_(ui_->passwordEdit->text())) {
        QDialog::accept();
        return;
    }
    stop_box(this, gui_text(Str::InvalidPassword));
    QDialog::reject();
}

}  // namespace korvell::console
