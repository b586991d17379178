#include "mobile/vpnconsole/windows/logon_dialog.h"

#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "lib/libbundle/format.h"
#include "lib/libuser/config.h"
#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/bundle_import.h"
#include "mobile/vpnconsole/core/certificates.h"
#include "mobile/vpnconsole/core/logon.h"
#include "ui_logon_dialog.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

QString account_name() {
    return qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
}

}  // namespace

LogonDialog::LogonDialog(ConsoleContext& ctx, QWidget* parent, bool auto_ok, bool certificate)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::LogonDialog>()),
      auto_ok_(auto_ok && !certificate),  // the certificate's password is never pressed through
      certificate_(certificate) {
    ui_->setupUi(this);
    ui_->certPasswordLabel->setVisible(certificate_);
    ui_->certPassword->setVisible(certificate_);
    setWindowTitle(gui_text(Str::LogonTitle));
    setWindowIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    ui_->icon->setPixmap(QIcon(QStringLiteral(":/icons/program.svg")).pixmap(48, 48));
    keep_user_list_ = ctx_.profile().value("KeepUserList", false).toBool();
    allow_save_password_ = ctx_.profile().value("AllowSavePass", true).toBool();
    ui_->userList->setVisible(keep_user_list_);
    ui_->userName->setVisible(!keep_user_list_);
    ui_->userLabel->setBuddy(keep_user_list_ ? static_cast<QWidget*>(ui_->userList) : ui_->userName);

    const QString account = account_name();
    QString chosen;
    for (const auto& record : ctx_.preferences().records()) {
        const QString name = QString::fromStdString(field_text(record.user));
        ui_->userList->addItem(name);
        if (chosen.isEmpty() && name.compare(account, Qt::CaseInsensitive) == 0)
            chosen = name;
    }
    if (ui_->userList->count() == 0)
        ui_->userList->addItem(account);
    if (chosen.isEmpty())
        chosen = ui_->userList->itemText(0);
    const int exact = ui_->userList->findText(account, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    ui_->userList->setCurrentIndex(exact >= 0 ? exact : 0);
    ui_->userName->setText(keep_user_list_ ? ui_->userList->currentText() : chosen);
    select_user(typed_name());

    connect(ui_->userList, &QComboBox::currentTextChanged, this, &LogonDialog::select_user);
    connect(ui_->userName, &QLineEdit::editingFinished, this, [this] { select_user(typed_name()); });
    connect(ui_->box, &QDialogButtonBox::accepted, this, &LogonDialog::accept);
    connect(ui_->box, &QDialogButtonBox::rejected, this, &LogonDialog::reject);
    connect(ui_->box, &QDialogButtonBox::helpRequested, this, [this] { ctx_.open_help("logon_dialog"); });
    connect(ui_->deleteUser, &QPushButton::clicked, this, &LogonDialog::on_delete_user);
    confirm_new_password = [this](const QString& password) {
        if (ctx_.confirm_new_password)
            return ctx_.confirm_new_password(this, password);
        bool ok = false;
        const QString again =
            QInputDialog::getText(this, gui_text(Str::LogonTitle),
                                  tr("This is a new user. Type the logon password again to set it:"),
                                  QLineEdit::Password, QString(), &ok);
        if (ok && again != password)
            message(tr("The two passwords differ. Type the same password twice."));
        return ok && again == password;
    };
}

LogonDialog::~LogonDialog() = default;

void LogonDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!typed_name().isEmpty())
        ui_->password->setFocus();
    if (auto_ok_) {
        auto_ok_ = false;
        QTimer::singleShot(0, this, &LogonDialog::accept);
    }
}

QString LogonDialog::typed_name() const {
    return keep_user_list_ ? ui_->userList->currentText() : ui_->userName->text();
}

void LogonDialog::message(const QString& text, QMessageBox::Icon icon) {
    QMessageBox box(icon, gui_text(Str::LogonTitle), text, QMessageBox::Ok, this);
    box.exec();
}

void LogonDialog::select_user(const QString& name) {
    if (name.isEmpty())
        return;
    PreferencesRecord& record =
        ctx_.preferences().select_user(name.toStdString(), ctx_.profile().value("SaveAuth", false).toBool());
    ui_->password->clear();
    ui_->certPassword->clear();
    save_password_ = allow_save_password_ && record.save_password != 0;
    if (save_password_) {
        ui_->password->setText(QString::fromStdString(field_text(record.password)));
        if (certificate_)
            ui_->certPassword->setText(QString::fromStdString(field_text(record.cert_password)));
    }
}

void LogonDialog::accept() {
    const QString name = typed_name();
    const QString password = ui_->password->text();
    if (name.isEmpty()) {
        message(gui_text(Str::TypeUserName));
        return;
    }
    if (password.isEmpty()) {
        message(gui_text(Str::PasswordRequired));
        ui_->password->setFocus();
        return;
    }
    const QString cert_password = ui_->certPassword->text();
    if (certificate_) {
        // The profile opens with its password before the user's database is touched.
        auto certificates = ctx_.fake() ? make_sample_certificates() : make_kit_certificates();
        if (!certificates->relogin(cert_password.toStdString())) {
            message(gui_text(Str::CertPasswordInvalid));
            ui_->password->setFocus();
            return;
        }
        ctx_.api().SetCertPassword(cert_password.toUtf8().constData());
    }
    select_user(name);
    ui_->password->setText(password);
    ui_->certPassword->setText(cert_password);
    PreferencesRecord* record = ctx_.preferences().current();
    const bool secure = ctx_.profile().value("SecurePasswords", false).toBool();
    ctx_.set_user_file(nullptr);
    OpenOutcome opened = open_user_database(ctx_.api(), ctx_.users_dir().toStdString(), name.toStdString(),
                                            password.toStdString(), secure);
    if (opened.message) {
        // The password logon shows the database's refusals without an icon.
        message(gui_text(*opened.message, name), certificate_ ? QMessageBox::Critical : QMessageBox::NoIcon);
        ui_->password->setFocus();
        ui_->password->selectAll();
        return;
    }
    if (opened.code == rc::NoMoreData) {
        const bool saved = record != nullptr && field_text(record->password) == password.toStdString();
        if (!saved && !confirm_new_password(password)) {
            ctx_.api().RegisterDataFile(nullptr);
            ui_->password->setFocus();
            return;
        }
    }
    ctx_.adopt_user_file(std::move(opened.file));
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const InitOutcome started = initialize_session(ctx_.api(), ctx_.session(), ctx_.log());
    QGuiApplication::restoreOverrideCursor();
    if (started.result != rc::Success) {
        message(initialize_failure_text(ctx_.api(), started.code));
        ctx_.set_user_file(nullptr);
        QDialog::reject();
        return;
    }
    hide();
    ctx_.set_user_name(name);
    if (record != nullptr) {
        remember_logon(*record, save_password_, password.toStdString(),
                       certificate_ ? std::optional(cert_password.toStdString()) : std::nullopt);
        ctx_.preferences().write();
    }
    import_bundles();
    if (record != nullptr)
        ctx_.api().SetInactivityMonitor(record->inactivity_minutes, record->disable_on_hangup == 1);
    QDialog::accept();
}

void LogonDialog::import_bundles() {
    const QString title = gui_text(Str::ProductTitle);
    BundleQuestions ask;
    ask.load = [&](const QString& file) {
        return QMessageBox::question(nullptr, title, gui_text(Str::BundleQuestion, file),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    ask.password = [&](bool again) -> std::optional<QString> {
        if (again)
            QMessageBox::critical(nullptr, title, gui_text(Str::BundleWrongPassword));
        bool ok = false;
        const QString typed = QInputDialog::getText(nullptr, title, gui_text(Str::BundlePasswordPrompt),
                                                    QLineEdit::Password, QString(), &ok);
        return ok ? std::optional<QString>(typed) : std::nullopt;
    };
    ask.client_id = [&] { return QInputDialog::getText(nullptr, title, gui_text(Str::ClientIdPrompt)); };
    ask.notice = [&](const QString& text) { QMessageBox::information(nullptr, title, text); };
    const std::filesystem::path install = ctx_.install_dir().toStdString();
    for (const auto& file : waiting_bundles(install))
        if (import_bundle(ctx_.api(), ctx_.log(), install, file,
                          user::config_get_string(bundle::kDefaultPasswordKey), ask) != 0)
            QMessageBox::critical(nullptr, title,
                                  gui_text(Str::BundleLoadFailed, QString::fromStdString(file)));
}

void LogonDialog::on_delete_user() {
    const QString name = typed_name();
    if (name.isEmpty()) {
        (keep_user_list_ ? static_cast<QWidget*>(ui_->userList) : ui_->userName)->setFocus();
        return;
    }
    // The question names the user whose files go.
    const Str question = certificate_ ? Str::DeleteUserCertQuestion : Str::DeleteUserQuestion;
    if (QMessageBox::warning(this, gui_text(Str::LogonTitle), gui_text(question, name),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    if (!delete_user(ctx_.users_dir().toStdString(), ctx_.preferences(), name.toStdString(),
                     ctx_.profile().value("SaveAuth", false).toBool())) {
        message(gui_text(Str::InvalidUserName, name));
        return;
    }
    ui_->password->clear();
    const int index = ui_->userList->findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (index >= 0 && ui_->userList->count() > 1)
        ui_->userList->removeItem(index);
    if (certificate_) {
        // The certificate configuration went with the user: the password logon follows.
        (ctx_.fake() ? make_sample_certificates() : make_kit_certificates())->reset_default();
        fallback_ = true;
        reject();
    }
}

}  // namespace korvell::console
