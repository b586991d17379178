// The Port Control page: which local ports and IP protocols accept traffic, the port-control
// type, and the File/Print Sharing switch. Shown in the main window and on its own.
#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>
#include <vector>

#include "mobile/vpnconsole/core/port_rules.h"
#include "mobile/vpnconsole/core/strings.h"

namespace Ui {
class PortControlPage;
class AddPortDialog;
}  // namespace Ui

namespace korvell::console {

class ConsoleContext;

class PortControlPage : public QWidget {
    Q_OBJECT

  public:
    PortControlPage(ConsoleContext& ctx, QWidget* parent);
    ~PortControlPage() override;

    void refill();
    const std::vector<PortRow>& rows() const { return rows_; }
    Sharing sharing() const { return sharing_; }
    // Turns File and Print Sharing on, or off when it is on (the check box and the tray menu).
    void on_sharing();

  signals:
    // After every fill and every change of type: what the tray icon shows.
    void stateChanged(VantaPortControlType type, Sharing sharing);

  private:
    void update_enabled();
    void on_apply();
    void on_new();
    void on_delete();
    void report(Str text, unsigned code);
    VantaPortControlType type_in_force();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::PortControlPage> ui_;
    KnownApps apps_;
    std::vector<PortRow> rows_;
    Sharing sharing_ = Sharing::Off;
    int remembered_ = 0;
};

// New Port Control: a port with TCP and/or UDP, or an IP protocol number.
class AddPortDialog : public QDialog {
    Q_OBJECT

  public:
    AddPortDialog(ConsoleContext& ctx, QWidget* parent);
    ~AddPortDialog() override;

    bool ip_protocol() const;
    unsigned number() const;
    bool tcp() const;
    bool udp() const;
    void accept() override;

  private:
    void show_choice();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::AddPortDialog> ui_;
};

}  // namespace korvell::console
