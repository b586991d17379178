// The dial-up progress dialog, and the two runs the console makes of the dialers: auto-dial
// after logon and the hang-up at log-off. The call's state is polled, never waited on.
#pragma once

#include <QDialog>
#include <QTimer>
#include <chrono>
#include <memory>

#include "mobile/vpnconsole/core/dialers.h"

namespace Ui {
class DialerDialog;
}  // namespace Ui

namespace korvell::console {

class ConsoleContext;

// How long the progress dialog shows that a dial failed before it closes by itself.
inline constexpr std::chrono::milliseconds kFailureShown{2000};

class DialerDialog : public QDialog {
    Q_OBJECT

  public:
    // Dials at once; OK means connected.
    DialerDialog(ConsoleContext& ctx, Dialers& dialers, const platform::DialParams& params, QWidget* parent);
    ~DialerDialog() override;

    void reject() override;  // Cancel hangs up
    QString status() const;

  private:
    void poll();
    void fail();

    Dialers& dialers_;
    std::unique_ptr<Ui::DialerDialog> ui_;
    QTimer timer_;
};

// Auto-dial of the user's chosen entry, after logon: Connected or NotConnected.
AutoDialResult run_auto_dial(ConsoleContext& ctx, QWidget* parent);
// At log-off: asks before hanging up the auto-dial call unless `force`.
void hang_up_auto_dial(QWidget* parent, bool force);
// The choices of the Options page: "None" and, when dial-up is there, every entry.
QStringList auto_dial_choices();

}  // namespace korvell::console
