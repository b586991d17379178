// Group Properties: the gateways of one group (or a single gateway opened as its own group)
// with their state, and Connect, Add, Properties and Delete for each.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "mobile/vpnconsole/core/api.h"

namespace Ui {
class GroupDialog;
}

namespace korvell::console {

class ConsoleContext;
class GatewaysPage;

class GroupDialog : public QDialog {
    Q_OBJECT

  public:
    GroupDialog(ConsoleContext& ctx, GatewaysPage& page, const QString& group, QWidget* parent);
    ~GroupDialog() override;

    // Reads the members again from the library.
    void fill();

  private:
    void update_buttons();
    void on_connect();
    void on_delete();
    void on_properties();
    // The selected row's gateway: the member of that place as the library lists them now.
    std::optional<VantaSecurityGateway> selected_member();

    ConsoleContext& ctx_;
    GatewaysPage& page_;
    QString group_;
    int remembered_ = -1;
    std::unique_ptr<Ui::GroupDialog> ui_;
};

}  // namespace korvell::console
