// The Policies page: the IKE (phase 1) and VPN (phase 2) policies, with New, Delete and
// Properties for each list. The library's constant policies can be viewed, not changed.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace Ui {
class PoliciesPage;
}

namespace korvell::console {

class ConsoleContext;

class PoliciesPage : public QWidget {
    Q_OBJECT

  public:
    PoliciesPage(ConsoleContext& ctx, QWidget* parent);
    ~PoliciesPage() override;

    void refill();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void fill_ike();
    void fill_vpn();
    void update_buttons();
    void new_ike();
    void delete_ike();
    void ike_properties();
    void new_vpn();
    void delete_vpn();
    void vpn_properties();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::PoliciesPage> ui_;
    int ike_row_ = 0;
    int vpn_row_ = 0;
    // The policies as the lists were last filled, which the selection is looked up in.
    std::vector<VantaIkePolicy> ike_;
    std::vector<VantaVpnPolicy> vpn_;
};

}  // namespace korvell::console
