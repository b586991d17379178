// The Gateways page: the user's security gateways and groups with their state and tunnel
// counts, Connect and Disconnect, New, New Group, Properties, Delete, and the progress log of
// the connects and disconnects that run.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "mobile/vpnconsole/core/gateway_rows.h"

namespace Ui {
class GatewaysPage;
}

namespace korvell::console {

class ConsoleContext;
class GroupDialog;

class GatewaysPage : public QWidget {
    Q_OBJECT

  public:
    GatewaysPage(ConsoleContext& ctx, QWidget* parent);
    ~GatewaysPage() override;

    const GatewayRows& rows() const { return rows_; }
    // Selects the row and acts as its Connect (or Disconnect) button.
    void act_on_row(int row);
    // Runs the Security Gateway sheet for a new gateway; `group` joins it to that group.
    void new_gateway(const QString& group);
    // Connect or disconnect one gateway (the Group Properties dialog).
    void start_one(const VantaSecurityGateway& gateway, bool connect);
    void append_progress(const QString& line);
    QString progress_text() const;

  public slots:
    void refresh();

  signals:
    // After every refresh: whether some gateway has an enabled tunnel.
    void connectedChanged(bool any_connected);

  protected:
    void showEvent(QShowEvent* event) override;
    // Consumes the right button on the list: it neither selects a row nor opens a menu.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void show_rows(GatewayRows rows);
    void update_buttons();
    void on_connect();
    void on_new_group();
    void on_properties();
    void on_delete();
    int selected_row() const;
    // The selected row, when it is one of the list's.
    std::optional<GatewayRow> selected() const;
    unsigned add_gateway(VantaSecurityGateway& gateway, const QString& group);

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::GatewaysPage> ui_;
    GatewayRows rows_;
    int selection_ = -1;
    bool refreshing_ = false;
    bool refresh_again_ = false;
    QPointer<GroupDialog> open_group_;
};

// The icon of a row: group or gateway, by its state.
QIcon row_icon(const GatewayRow& row);

}  // namespace korvell::console
