// The wait dialog: "Disconnecting..." while the log-off or a suspend disconnects every gateway
// (it ends when the work ends), or "Cancelling pending operation..." while the running connect
// or disconnect is stopped (it cancels by itself and ends when the library has stopped).
#pragma once

#include <QDialog>
#include <memory>

#include "mobile/vpnconsole/core/strings.h"

namespace Ui {
class WaitDialog;
}

namespace korvell::console {

class ConsoleContext;

class WaitDialog : public QDialog {
    Q_OBJECT

  public:
    WaitDialog(ConsoleContext& ctx, Str text, QWidget* parent);
    ~WaitDialog() override;

    // Runs the cancelling form when a worker is busy; returns once it is idle.
    static void cancel_running(ConsoleContext& ctx, QWidget* parent);

  protected:
    void showEvent(QShowEvent* event) override;
    void reject() override {}  // it ends by itself, never by Escape or the close box

  private:
    ConsoleContext& ctx_;
    Str text_;
    bool started_ = false;
    std::unique_ptr<Ui::WaitDialog> ui_;
};

}  // namespace korvell::console
