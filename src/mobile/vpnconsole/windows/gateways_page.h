// The Gateways page: the user's security gateways and groups with their state and tunnel
// counts, Connect and Disconnect, New, New Group, Properties, Delete, and the progress log of
// the connects and disconnects that run.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class GatewaysPage;
}

namespace korvell::console {

class ConsoleContext;

class GatewaysPage : public QWidget {
    Q_OBJECT

  public:
    GatewaysPage(ConsoleContext& ctx, QWidget* parent);
    ~GatewaysPage() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::GatewaysPage> ui_;
};

}  // namespace korvell::console
