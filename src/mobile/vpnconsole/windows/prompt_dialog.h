// The prompt dialog: one line of text, hidden or not, asked for by the logon, the import of a
// remote policy, the certificate dialog and the library's prompts.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "mobile/vpnconsole/core/strings.h"

namespace Ui {
class PromptDialog;
}

namespace korvell::console {

class ConsoleContext;

class PromptDialog : public QDialog {
    Q_OBJECT

  public:
    PromptDialog(ConsoleContext& ctx, QWidget* parent);
    ~PromptDialog() override;

    // `caption` 0 keeps the product's title.
    void set_caption(Str caption);
    void set_prompt(const QString& text, bool hidden, const QString& answer = {});
    QString answer() const;

    // Runs one prompt: the answer (at most 63 characters), or nullopt when cancelled.
    static std::optional<QString> ask(ConsoleContext& ctx, QWidget* parent, std::optional<Str> caption,
                                      const QString& text, bool hidden);

  signals:
    void cancelled();  // the running connect is to stop waiting for this answer

  public:
    void reject() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::PromptDialog> ui_;
};

}  // namespace korvell::console
