#include "mobile/vpnconsole/windows/prompt_dialog.h"

#include "mobile/vpnconsole/console_context.h"
#include "ui_prompt_dialog.h"

namespace korvell::console {

PromptDialog::PromptDialog(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::PromptDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(gui_text(Str::ProductTitle));
    ui_->promptLabel->setText(gui_text(Str::KeyPasswordPrompt));
    connect(ui_->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &PromptDialog::reject);
    ui_->answerEdit->setFocus();
}

PromptDialog::~PromptDialog() = default;

void PromptDialog::set_caption(Str caption) {
    setWindowTitle(gui_text(caption));
}

void PromptDialog::set_prompt(const QString& text, bool hidden, const QString& answer) {
    ui_->promptLabel->setText(text);
    ui_->answerEdit->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
    ui_->answerEdit->setText(answer.left(ui_->answerEdit->maxLength()));
    ui_->answerEdit->setFocus();
}

QString PromptDialog::answer() const {
    return ui_->answerEdit->text();
}

void PromptDialog::reject() {
    if (ctx_.connector().busy())
        ctx_.connector().cancel();
    emit cancelled();
    QDialog::reject();
}

std::optional<QString> PromptDialog::ask(ConsoleContext& ctx, QWidget* parent, std::optional<Str> caption,
                                         const QString& text, bool hidden) {
    PromptDialog dialog(ctx, parent);
    if (caption)
        dialog.set_caption(*caption);
    dialog.set_prompt(text, hidden);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.answer();
}

}  // namespace korvell::console
