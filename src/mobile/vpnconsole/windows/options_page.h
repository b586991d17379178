// The Options page: saving of passwords, minimise on connect, the inactivity disconnect, the
// dial-up entry, MTU discovery, UDP encapsulation and the ISAKMP source port; and the log,
// system information, certificate, password, user deletion and update buttons.
#pragma once

#include <QWidget>
#include <memory>

#include "mobile/vpnconsole/core/options.h"

namespace Ui {
class OptionsPage;
}

namespace korvell::console {

class ConsoleContext;

class OptionsPage : public QWidget {
    Q_OBJECT

  public:
    OptionsPage(ConsoleContext& ctx, QWidget* parent);
    ~OptionsPage() override;

    // The MTU probe; tests replace it.
    std::function<std::optional<unsigned>()> probe = probe_path_mtu;

    void load();
    bool modified() const { return shown_ != stored_; }
    // Asks "Apply your preference changes?" when something changed: Yes stores, No reloads.
    void offer_apply();
    const OptionsValues& shown() const { return shown_; }

  signals:
    // The user was removed: the main window ends and the logon comes back.
    void userDeleted();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void read_controls();
    void on_save_box(bool ticked);
    void on_mtu(bool ticked);
    void show_mtu(const MtuOutcome& outcome);
    void on_change_password();
    void on_delete_user();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::OptionsPage> ui_;
    OptionsValues stored_;
    OptionsValues shown_;
    bool loading_ = false;
};

}  // namespace korvell::console
