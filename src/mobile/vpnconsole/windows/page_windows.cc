#include "mobile/vpnconsole/windows/page_windows.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <memory>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/update_launcher.h"
#include "mobile/vpnconsole/windows/gateway_sheet.h"
#include "mobile/vpnconsole/windows/log_viewer.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "mobile/vpnconsole/windows/password_dialog.h"
#include "mobile/vpnconsole/windows/port_control_page.h"
#include "mobile/vpnconsole/windows/prompt_dialog.h"

namespace korvell::console {

QDialog* make_port_control_dialog(ConsoleContext& ctx, QWidget* parent) {
    // The page on its own, as the tray offers it: a plain dialog that Close ends.
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QObject::tr("Port Control"));
    dialog->setWindowIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new PortControlPage(ctx, dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close | QDialogButtonBox::Help, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::helpRequested, dialog,
                     [&ctx] { ctx.open_help("port_control"); });
    layout->addWidget(buttons);
    return dialog;
}

void install_page_windows(ConsoleContext& ctx) {
    ctx.gateway_sheet = [&ctx](QWidget* parent, VantaSecurityGateway& gateway, bool is_new,
                               const ConsoleContext::ApplyGateway& apply) {
        GatewaySheet sheet(ctx, gateway, is_new, apply, parent);
        sheet.exec();
        if (sheet.applied())
            gateway = sheet.gateway();
        return sheet.applied();
    };
    ctx.prompt_dialog = [&ctx](QWidget* parent, const QString& text, bool hidden) -> std::optional<QString> {
        PromptDialog dialog(ctx, parent);
        dialog.set_prompt(text, hidden);
        // Closed for the library (a failed authentication): the user did not cancel the connect.
        QObject::connect(&ctx.session(), &Session::promptCancelRequested, &dialog,
                         [&dialog] { dialog.done(QDialog::Rejected); });
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.answer();
    };
    ctx.confirm_new_password = [&ctx](QWidget* parent, const QString& password) {
        // A new user's password is typed once more, in the dialog that changes it later.
        PasswordDialog dialog(ctx, PasswordDialog::Mode::NewUser, password, parent);
        return dialog.exec() == QDialog::Accepted;
    };
    ctx.show_log_viewer = [&ctx](QWidget* parent) { LogViewer::open(ctx, parent); };
    ctx.show_port_control = [&ctx](QWidget* parent) {
        const std::unique_ptr<QDialog> dialog(make_port_control_dialog(ctx, parent));
        dialog->exec();
    };
    ctx.run_update = [] { launch_update(); };
    ctx.before_log_off = [](QWidget* sheet) {
        if (auto* options = sheet->findChild<OptionsPage*>())
            options->offer_apply();
    };
}

}  // namespace korvell::console
