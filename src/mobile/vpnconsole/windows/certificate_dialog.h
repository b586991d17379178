// Configure Certificate: shows the user's or the CA's certificate, switches to another
// profile file, or restores the default profile.
#pragma once

#include <QDialog>
#include <memory>

#include "mobile/vpnconsole/core/certificates.h"

namespace Ui {
class CertificateDialog;
}

namespace korvell::console {

class ConsoleContext;

class CertificateDialog : public QDialog {
    Q_OBJECT

  public:
    CertificateDialog(ConsoleContext& ctx, QWidget* parent);
    CertificateDialog(ConsoleContext& ctx, std::unique_ptr<Certificates> certificates, QWidget* parent);
    ~CertificateDialog() override;

    // Opens the profile (asking for its password when it is not the default one). False when
    // the dialog is not to be shown.
    bool open_profile();
    // Opens the profile and runs the dialog; true when it ended with OK. A command line that
    // waits to connect or disconnect closes it at once, as with OK.
    bool run();
    bool changed() const { return changed_; }
    const QString& password() const { return password_; }

  private:
    bool show_certificate();
    void on_configure();
    void on_defaults();
    void focus_ok();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::CertificateDialog> ui_;
    std::unique_ptr<Certificates> certificates_;
    QString password_;
    bool changed_ = false;
};

// The Options page's Configure Certificate: asks before it disconnects, runs the dialog and
// restarts the library when the certificate changed.
void configure_certificate(ConsoleContext& ctx, QWidget* parent);

}  // namespace korvell::console
