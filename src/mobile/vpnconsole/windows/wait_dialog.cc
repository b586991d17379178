#include "mobile/vpnconsole/windows/wait_dialog.h"

#include <QTimer>
#include <chrono>
#include <thread>

#include "mobile/vpnconsole/console_context.h"
#include "ui_wait_dialog.h"

namespace korvell::console {

WaitDialog::WaitDialog(ConsoleContext& ctx, Str text, QWidget* parent)
    : QDialog(parent), ctx_(ctx), text_(text), ui_(std::make_unique<Ui::WaitDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(gui_text(Str::ProductTitle));
    setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
    ui_->text->setText(gui_text(text));
    // The connector's end of a list ends a "Disconnecting..." dialog.
    connect(&ctx_.connector(), &Connector::workEnded, this, [this] {
        if (text_ == Str::Disconnecting406)
            done(0);
    });
}

WaitDialog::~WaitDialog() = default;

void WaitDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (started_ || text_ != Str::Cancelling407)
        return;
    started_ = true;
    ctx_.connector().cancel();
    ctx_.run_async(
        this,
        [this] {
            ctx_.session().cancel_prompt();
            ctx_.api().BlockingCancel(ctx_.session());
            // The worker unwinds after the library has stopped; wait for its lock to go.
            while (ctx_.connector().busy())
                std::this_thread::sleep_for(Connector::kBusyPoll);
            return 0u;
        },
        [this](unsigned) { done(0); });
}

void WaitDialog::cancel_running(ConsoleContext& ctx, QWidget* parent) {
    if (!ctx.connector().busy())
        return;
    WaitDialog wait(ctx, Str::Cancelling407, parent);
    wait.exec();
}

}  // namespace korvell::console
