// The logon: the user's name selects the user's database in USERS and the logon password is
// its pass phrase; a first logon sets that password. On OK the API session starts. A user with a
// certificate profile also types the profile's password.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <memory>

namespace Ui {
class LogonDialog;
}

namespace korvell::console {

class ConsoleContext;

class LogonDialog : public QDialog {
    Q_OBJECT

  public:
    // `auto_ok`: a forwarded /n or /d waits; the password logon presses OK at once with the
    // saved password.
    // `certificate`: the certificate logon, which asks the profile's password as well.
    LogonDialog(ConsoleContext& ctx, QWidget* parent, bool auto_ok = false, bool certificate = false);
    ~LogonDialog() override;

    // A certificate logon that deleted its user (and reset the profile) asks for the password
    // logon in its place.
    bool fallback() const { return fallback_; }

    // The confirmation of a new user's password; tests replace it.
    std::function<bool(const QString& password)> confirm_new_password;

  protected:
    void accept() override;
    void showEvent(QShowEvent* event) override;

  private:
    QString typed_name() const;
    void select_user(const QString& name);
    void on_delete_user();
    // Imports the bundles that wait in the install folder, asking the user about each.
    void import_bundles();
    void message(const QString& text, QMessageBox::Icon icon = QMessageBox::Critical);

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::LogonDialog> ui_;
    bool keep_user_list_ = false;
    bool allow_save_password_ = true;
    bool save_password_ = false;
    bool auto_ok_ = false;
    bool certificate_ = false;
    bool fallback_ = false;
};

}  // namespace korvell::console
