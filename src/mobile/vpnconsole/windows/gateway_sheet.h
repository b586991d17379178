// The Security Gateway sheet: a gateway's address, authentication, download switch and
// auto-connect (Gateway), its phase-1 identity and IKE policy (Advanced), and its tunnels
// (Tunnels). It edits a copy of the record; OK hands it to the caller's apply step.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/tunnel_rules.h"

namespace Ui {
class GatewaySheet;
}

namespace korvell::console {

class GatewaySheet : public QDialog {
    Q_OBJECT

  public:
    // The gallery's form: a new gateway that is applied nowhere.
    GatewaySheet(ConsoleContext& ctx, QWidget* parent);
    GatewaySheet(ConsoleContext& ctx, const VantaSecurityGateway& gateway, bool is_new,
                 ConsoleContext::ApplyGateway apply, QWidget* parent);
    ~GatewaySheet() override;

    const VantaSecurityGateway& gateway() const { return record_; }
    const TunnelList& tunnels() const { return tunnels_; }
    bool applied() const { return applied_; }

    void accept() override;

  private:
    void load_gateway_page();
    bool save_gateway_page();  // false (and a box) while the page holds a fault
    void load_advanced_page();
    void save_advanced_page();
    void show_ike_summary();
    void on_new_ike_policy();
    void on_page_changed(int index);
    void fill_tunnels();
    void show_tunnel_details();
    int selected_tunnel() const;
    void on_new_tunnel();
    void on_tunnel_properties();
    void on_delete_tunnel();
    void on_tunnel_status();
    std::uint8_t current_type() const;

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::GatewaySheet> ui_;
    VantaSecurityGateway record_;
    const VantaSecurityGateway original_;
    const bool is_new_;
    ConsoleContext::ApplyGateway apply_;
    QString certificate_subject_;
    TunnelList tunnels_;
    std::vector<VantaIkePolicy> ike_policies_;
    int previous_page_ = 0;
    int remembered_tunnel_ = 0;
    bool applied_ = false;
};

// The resolver cache that gateway comparisons share.
HostCache& host_cache();

}  // namespace korvell::console
