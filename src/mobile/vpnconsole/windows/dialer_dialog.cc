#include "mobile/vpnconsole/windows/dialer_dialog.h"

#include <QEventLoop>
#include <QMessageBox>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/native_windows.h"
#include "mobile/vpnconsole/windows/auto_dial_dialog.h"
#include "ui_dialer_dialog.h"

namespace korvell::console {

namespace {

constexpr int kPollMs = 250;

// The call that auto-dial made lives until log-off, as the dial-up binding does.
std::unique_ptr<Dialers>& auto_dialers() {
    static std::unique_ptr<Dialers> dialers;
    return dialers;
}

}  // namespace

DialerDialog::DialerDialog(ConsoleContext& ctx, Dialers& dialers, const platform::DialParams& params,
                           QWidget* parent)
    : QDialog(parent), dialers_(dialers), ui_(std::make_unique<Ui::DialerDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(
        gui_text(Str::DialingEntry).replace(QStringLiteral("%1"), QString::fromStdString(params.entry)));
    ui_->statusEdit->setText(gui_text(Str::DialConnecting));
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &DialerDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this, [&ctx] { ctx.open_help("dialer"); });
    connect(&timer_, &QTimer::timeout, this, &DialerDialog::poll);
    // A window of the America Online program that is open already holds its connection; else
    // the program, where it is installed, dials an entry that has no number of its own.
    if (Dialers::is_america_online(params) &&
        (raise_window_titled(gui_text(Str::AmericaOnlineWindow)) || Dialers::start_america_online(params))) {
        QTimer::singleShot(0, this, &DialerDialog::accept);
        return;
    }
    // A dial that the service refuses ends as failed, never as connected.
    if (!dialers_.dial(params)) {
        QTimer::singleShot(0, this, &DialerDialog::fail);
        return;
    }
    timer_.start(kPollMs);
}

DialerDialog::~DialerDialog() = default;

QString DialerDialog::status() const {
    return ui_->statusEdit->text();
}

void DialerDialog::poll() {
    const auto progress = dialers_.progress();
    switch (progress.outcome) {
        case DialProgress::Outcome::Connected:
            timer_.stop();
            ui_->statusEdit->setText(progress.status);
            accept();
            break;
        case DialProgress::Outcome::Failed:
            fail();
            break;
        case DialProgress::Outcome::Waiting:
            ui_->statusEdit->setText(progress.status);
            break;
    }
}

// The status line tells the failure, and stays long enough to be read before the dialog ends
// as cancelled; there is no box to answer. There is no call left to let go: a failed one went
// when its state was read, and a refused dial made none. A Cancel meanwhile has ended the
// dialog already, so the delayed end does nothing then.
void DialerDialog::fail() {
    timer_.stop();
    ui_->statusEdit->setText(gui_text(Str::DialFailed));
    QTimer::singleShot(kFailureShown, this, [this] {
        if (isVisible())
            reject();
    });
}

void DialerDialog::reject() {
    timer_.stop();
    dialers_.cancel();
    QDialog::reject();
}

AutoDialResult run_auto_dial(ConsoleContext& ctx, QWidget* parent) {
    auto& dialers = auto_dialers();
    if (!dialers)
        dialers = Dialers::open_system();
    PreferencesRecord* record = ctx.preferences().current();
    // Without dial-up the stored choice goes, unreported; the Options page then shows "None".
    if (!dialers->available()) {
        if (record != nullptr)
            set_field(record->dial_entry, {});
        return AutoDialResult::NotConnected;
    }
    const auto prompt =
        dialers->prepare(record ? QString::fromStdString(field_text(record->dial_entry)) : QString());
    if (!prompt)
        return AutoDialResult::NotConnected;
    // The America Online entry has no dialog: it dials with the entry's parameters as they are.
    auto params = prompt->params;
    if (prompt->ask) {
        AutoDialDialog dialog(ctx, *prompt, parent);
        if (dialog.exec() != QDialog::Accepted)
            return AutoDialResult::NotConnected;
        params = dialers->accept(*prompt, dialog.answer());
    }
    DialerDialog progress(ctx, *dialers, params, parent);
    return progress.exec() == QDialog::Accepted ? AutoDialResult::Connected : AutoDialResult::NotConnected;
}

void hang_up_auto_dial(QWidget* parent, bool force) {
    auto& dialers = auto_dialers();
    if (!dialers)
        return;
    bool now = false;
    switch (dialers->hang_up_step(force)) {
        case HangUpStep::Nothing:
            break;
        case HangUpStep::Ask:
            now = QMessageBox::question(parent, gui_text(Str::ProductTitle), gui_text(Str::HangUpQuestion),
                                        QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            break;
        case HangUpStep::HangUp:
            now = true;
            break;
    }
    const auto pause = dialers->finish_log_off(now);
    dialers.reset();
    if (pause.count() > 0) {
        // The windows keep drawing while the line goes down.
        QEventLoop loop;
        QTimer::singleShot(pause, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

QStringList auto_dial_choices() {
    if (auto& dialers = auto_dialers())
        return dialers->options_entries();
    return Dialers::open_system()->options_entries();
}

}  // namespace korvell::console
