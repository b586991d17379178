#include "mobile/vpnconsole/windows/options_page.h"

#include <QGuiApplication>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/logon.h"
#include "mobile/vpnconsole/core/update_launcher.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/certificate_dialog.h"
#include "mobile/vpnconsole/windows/dialer_dialog.h"
#include "mobile/vpnconsole/windows/log_viewer.h"
#include "mobile/vpnconsole/windows/password_dialog.h"
#include "mobile/vpnconsole/windows/system_info_dialog.h"
#include "ui_options_page.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

}  // namespace

OptionsPage::OptionsPage(ConsoleContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), ui_(std::make_unique<Ui::OptionsPage>()) {
    ui_->setupUi(this);
    const bool allow_save = ctx_.profile().value("AllowSavePass", 1).toInt() != 0;
    ui_->savePasswordsCheck->setEnabled(allow_save);
    ui_->saveCredentialsCheck->setEnabled(allow_save);
    ui_->dialCombo->addItems(ctx_.fake() ? QStringList{gui_text(Str::NoneText)} : auto_dial_choices());
    ui_->dialCombo->setEnabled(ui_->dialCombo->count() > 1);
    connect(ui_->dialCombo, &QComboBox::currentIndexChanged, this, &OptionsPage::read_controls);

    connect(ui_->savePasswordsCheck, &QCheckBox::clicked, this, &OptionsPage::on_save_box);
    connect(ui_->saveCredentialsCheck, &QCheckBox::clicked, this, &OptionsPage::on_save_box);
    connect(ui_->mtuCheck, &QCheckBox::clicked, this, &OptionsPage::on_mtu);
    for (QCheckBox* box : {ui_->minimizeCheck, ui_->udpEncapCheck, ui_->sourcePortCheck})
        connect(box, &QCheckBox::toggled, this, &OptionsPage::read_controls);
    connect(ui_->inactivitySpin, &QSpinBox::valueChanged, this, &OptionsPage::read_controls);
    connect(ui_->logButton, &QPushButton::clicked, this, [this] { LogViewer::open(ctx_, window()); });
    connect(ui_->systemButton, &QPushButton::clicked, this, [this] { SystemInfoDialog(ctx_, this).exec(); });
    connect(ui_->certificateButton, &QPushButton::clicked, this,
            [this] { configure_certificate(ctx_, this); });
    connect(ui_->updateButton, &QPushButton::clicked, this, [] { launch_update(); });
    connect(ui_->passwordButton, &QPushButton::clicked, this, &OptionsPage::on_change_password);
    connect(ui_->deleteUserButton, &QPushButton::clicked, this, &OptionsPage::on_delete_user);
    load();
}

OptionsPage::~OptionsPage() = default;

void OptionsPage::load() {
    stored_ = load_options(ctx_.api(), ctx_.preferences().current());
    shown_ = stored_;
    loading_ = true;
    ui_->savePasswordsCheck->setChecked(shown_.save_passwords);
    ui_->saveCredentialsCheck->setChecked(shown_.save_credentials);
    ui_->minimizeCheck->setChecked(shown_.min_on_connect);
    ui_->inactivitySpin->setValue(static_cast<int>(std::min(shown_.inactivity_minutes, kInactivityMax)));
    ui_->mtuCheck->setChecked(shown_.mtu_adjustment != 0);
    ui_->udpEncapCheck->setChecked(shown_.udp_encapsulation);
    ui_->sourcePortCheck->setChecked(shown_.dynamic_source_port);
    ui_->dialCombo->setCurrentIndex(std::max(0, ui_->dialCombo->findText(shown_.dial_entry)));
    loading_ = false;
}

void OptionsPage::read_controls() {
    if (loading_)
        return;
    shown_.save_passwords = ui_->savePasswordsCheck->isChecked();
    shown_.save_credentials = ui_->saveCredentialsCheck->isChecked();
    shown_.min_on_connect = ui_->minimizeCheck->isChecked();
    shown_.inactivity_minutes = static_cast<unsigned>(ui_->inactivitySpin->value());
    shown_.udp_encapsulation = ui_->udpEncapCheck->isChecked();
    shown_.dynamic_source_port = ui_->sourcePortCheck->isChecked();
    // "None" keeps a stored name that is no entry here; it replaces one that is.
    if (ui_->dialCombo->currentIndex() > 0 || ui_->dialCombo->findText(stored_.dial_entry) > 0)
        shown_.dial_entry = ui_->dialCombo->currentText();
}

void OptionsPage::on_save_box(bool ticked) {
    auto* box = qobject_cast<QCheckBox*>(sender());
    if (ticked && !ask(this, gui_text(Str::SavePasswordsWarning), true))
        box->setChecked(false);
    read_controls();
}

void OptionsPage::on_mtu(bool ticked) {
    if (!ticked) {
        show_mtu(mtu_unticked());
        return;
    }
    if (shown_.mtu_adjustment != 0)
        return;
    // The probe waits on echoes for seconds: it runs on a worker while the box waits.
    ui_->mtuCheck->setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    auto probe_now = probe;
    ctx_.run_async(
        this, [probe_now] { return probe_now().value_or(0); },
        [this](unsigned size) {
            QGuiApplication::restoreOverrideCursor();
            ui_->mtuCheck->setEnabled(true);
            show_mtu(mtu_ticked(size == 0 ? std::nullopt : std::optional<unsigned>(size)));
        });
}

void OptionsPage::show_mtu(const MtuOutcome& outcome) {
    shown_.mtu_adjustment = outcome.adjustment;
    {
        const QSignalBlocker block(ui_->mtuCheck);
        ui_->mtuCheck->setChecked(outcome.ticked);
    }
    if (!outcome.message)
        return;
    const QString text = gui_text(*outcome.message, outcome.size);
    if (*outcome.message == Str::MtuFailed)
        stop_box(this, text);
    else
        info_box(this, text);
}

void OptionsPage::offer_apply() {
    if (!modified())
        return;
    if (!ask(this, gui_text(Str::ApplyPreferences))) {
        load();
        return;
    }
    const ApplyOutcome outcome = apply_options(ctx_.api(), ctx_.preferences(), stored_, shown_);
    ctx_.connector().set_min_on_connect(shown_.min_on_connect);
    for (const unsigned code : outcome.failures)
        stop_box(this, ctx_.api_text(code));
    if (outcome.restart_notice)
        warning_box(this, gui_text(Str::RestartService));
    load();
}

void OptionsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load();
}

void OptionsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    offer_apply();
}

void OptionsPage::on_change_password() {
    PasswordDialog dialog(ctx_, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::string fresh = dialog.new_password().toStdString();
    const bool secure = ctx_.profile().value("SecurePasswords", 0).toInt() != 0;
    if (secure && !password_rule_met(fresh)) {
        stop_box(this, gui_text(Str::PasswordNotSecure));
        return;
    }
    UserFile* file = ctx_.user_file();
    if (file == nullptr) {
        stop_box(this, gui_text(Str::InvalidPassword));
        return;
    }
    unsigned code = rc::Success;
    const auto fault =
        change_logon_password(*file, ctx_.preferences(), dialog.old_password().toStdString(), fresh, code);
    if (!fault)
        return;
    QString text = gui_text(*fault);
    if (code != rc::Success)
        text += QStringLiteral("\n") + ctx_.api_text(code);
    stop_box(this, text);
}

void OptionsPage::on_delete_user() {
    const QString name = ctx_.user_name();
    if (!ask(this, gui_text(Str::DeleteUserQuestion, name)))
        return;
    UserFile* file = ctx_.user_file();
    VerifyPasswordDialog verify(
        ctx_,
        [file](const QString& typed) { return file != nullptr && file->password_is(typed.toStdString()); },
        this);
    if (verify.exec() != QDialog::Accepted)
        return;
    // Tunnels down and the session ended before the file goes, so that nothing writes it again.
    ctx_.connector().start_list(ctx_.connector().all_gateways(false));
    ctx_.connector().wait_idle();
    ctx_.api().Shutdown();
    ctx_.set_user_file(nullptr);
    const bool save_credentials = ctx_.profile().value("SaveAuth", 0).toInt() != 0;
    delete_user(ctx_.users_dir().toStdString(), ctx_.preferences(), name.toStdString(), save_credentials);
    emit userDeleted();
}

}  // namespace korvell::console
