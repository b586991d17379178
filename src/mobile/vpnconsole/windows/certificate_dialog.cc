#include "mobile/vpnconsole/windows/certificate_dialog.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/command_line.h"
#include "mobile/vpnconsole/core/gateway_rows.h"
#include "mobile/vpnconsole/core/logon.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/main_sheet.h"
#include "mobile/vpnconsole/windows/prompt_dialog.h"
#include "ui_certificate_dialog.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

// Between the library's end and its new start after a certificate change.
constexpr std::chrono::milliseconds kLibraryRestartPause{2000};

}  // namespace

CertificateDialog::CertificateDialog(ConsoleContext& ctx, QWidget* parent)
    : CertificateDialog(ctx, ctx.fake() ? make_sample_certificates() : make_kit_certificates(), parent) {}

CertificateDialog::CertificateDialog(ConsoleContext& ctx, std::unique_ptr<Certificates> certificates,
                                     QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      ui_(std::make_unique<Ui::CertificateDialog>()),
      certificates_(std::move(certificates)) {
    ui_->setupUi(this);
    // Distinguished names are long: room for them at the start.
    setMinimumWidth(fontMetrics().averageCharWidth() * 72);
    ui_->userRadio->setChecked(true);
    connect(ui_->userRadio, &QRadioButton::toggled, this, [this] {
        if (!show_certificate())
            reject();
    });
    connect(ui_->configureButton, &QPushButton::clicked, this, &CertificateDialog::on_configure);
    connect(ui_->defaultsButton, &QPushButton::clicked, this, &CertificateDialog::on_defaults);
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this, [this] { ctx_.open_help("certificate"); });
    if (ctx_.fake())
        show_certificate();
}

CertificateDialog::~CertificateDialog() = default;

bool CertificateDialog::open_profile() {
    if (!certificates_->is_default() && password_.isEmpty()) {
        const auto answer =
            PromptDialog::ask(ctx_, this, Str::KeyPasswordCaption, gui_text(Str::KeyPasswordPrompt), true);
        if (!answer)
            return false;
        password_ = *answer;
    }
    if (!certificates_->relogin(password_.toStdString())) {
        warning_box(this, gui_text(Str::CertPasswordInvalid));
        return false;
    }
    return show_certificate();
}

bool CertificateDialog::show_certificate() {
    const auto fields = certificates_->show(ui_->caRadio->isChecked());
    if (!fields) {
        warning_box(this, gui_text(Str::CertDisplayFailed, certificates_->error()));
        return false;
    }
    ui_->versionEdit->setText(fields->version);
    ui_->issuerEdit->setText(fields->issuer);
    ui_->subjectEdit->setText(fields->subject);
    ui_->cnEdit->setText(fields->common_name);
    ui_->crlEdit->setText(fields->distribution_point);
    ui_->fromEdit->setText(fields->valid_from);
    ui_->throughEdit->setText(fields->valid_through);
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        edit->setCursorPosition(0);
    return true;
}

void CertificateDialog::on_configure() {
    const auto profile =
        PromptDialog::ask(ctx_, this, Str::ProfileCaption, gui_text(Str::ProfilePrompt), false);
    if (!profile || profile->isEmpty())
        return;
    const auto password =
        PromptDialog::ask(ctx_, this, Str::KeyPasswordCaption, gui_text(Str::ProfilePasswordPrompt), true);
    if (!password)
        return;
    password_ = *password;
    if (certificates_->configure(password_.toStdString(), profile->toStdString())) {
        info_box(this, gui_text(Str::CertConfigured));
    } else {
        warning_box(this, gui_text(Str::CertConfigureFailed, configure_failure_text(certificates_->error())));
        certificates_->reset_default();
    }
    changed_ = true;
    show_certificate();
    focus_ok();
}

bool CertificateDialog::run() {
    if (!open_profile())
        return false;
    const auto line = parse_command_line(ctx_.command_line().take());
    if (line && line->has_action())
        return true;
    return exec() == QDialog::Accepted;
}

void CertificateDialog::focus_ok() {
    // After a change the next step is OK, which restarts the library with it.
    ui_->buttons->button(QDialogButtonBox::Ok)->setFocus();
}

void CertificateDialog::on_defaults() {
    certificates_->reset_default();
    info_box(this, gui_text(Str::CertDefaults));
    password_.clear();
    show_certificate();
    focus_ok();
}

void configure_certificate(ConsoleContext& ctx, QWidget* parent) {
    Api& api = ctx.api();
    if (build_gateway_rows(api, {}, false).any_connected &&
        !ask(parent, gui_text(Str::CertDisconnectQuestion), true))
        return;
    const bool had_certificate = !certificate_subject(api).isEmpty();
    CertificateDialog dialog(ctx, parent);
    if (!dialog.run())
        return;
    const bool has_certificate = !certificate_subject(api).isEmpty();
    if (!dialog.changed() && had_certificate == has_certificate)
        return;
    // The library reads the certificate when it starts: start it again, once the daemons have
    // seen it end. The window stays live during the pause.
    api.Shutdown();
    QEventLoop pause;
    QTimer::singleShot(kLibraryRestartPause, &pause, &QEventLoop::quit);
    pause.exec();
    const QByteArray password = dialog.password().toUtf8();
    api.SetCertPassword(password.constData());
    if (initialize_session(api, ctx.session(), ctx.log()).result != rc::Success)
        stop_box(parent, gui_text(Str::CannotInitialize));
    if (auto* sheet = qobject_cast<MainSheet*>(parent != nullptr ? parent->window() : nullptr))
        sheet->show_page("gateways");
}

}  // namespace korvell::console
