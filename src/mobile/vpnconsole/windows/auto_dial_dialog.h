// The Auto Dialer dialog: user name, password, Save password and phone number of the entry
// that auto-dial is about to call, under "Logon Information for ENTRY".
#pragma once

#include <QDialog>
#include <memory>

#include "mobile/vpnconsole/core/dialers.h"

namespace Ui {
class AutoDialDialog;
}  // namespace Ui

namespace korvell::console {

class ConsoleContext;

class AutoDialDialog : public QDialog {
    Q_OBJECT

  public:
    AutoDialDialog(ConsoleContext& ctx, const DialPrompt& prompt, QWidget* parent);
    ~AutoDialDialog() override;

    DialAnswer answer() const;

  private:
    std::unique_ptr<Ui::AutoDialDialog> ui_;
};

}  // namespace korvell::console
