// Change Password (old, new and verify) and, for a new user, the repeat of the new password;
// and Verify Password, which checks one typed password against the expected one.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

namespace Ui {
class PasswordDialog;
class VerifyPasswordDialog;
}  // namespace Ui

namespace korvell::console {

class ConsoleContext;

class PasswordDialog : public QDialog {
    Q_OBJECT

  public:
    enum class Mode { Change, NewUser };
    PasswordDialog(ConsoleContext& ctx, QWidget* parent);  // Change
    PasswordDialog(ConsoleContext& ctx, Mode mode, const QString& new_password, QWidget* parent);
    ~PasswordDialog() override;

    QString old_password() const;
    QString new_password() const;
    void accept() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::PasswordDialog> ui_;
    Mode mode_;
};

class VerifyPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    // `matches` tells whether the typed text is the expected password.
    VerifyPasswordDialog(ConsoleContext& ctx, QWidget* parent);
    VerifyPasswordDialog(ConsoleContext& ctx, std::function<bool(const QString&)> matches, QWidget* parent);
    ~VerifyPasswordDialog() override;

    void accept() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::VerifyPasswordDialog> ui_;
    std::function<bool(const QString&)> matches_;
};

}  // namespace korvell::console
