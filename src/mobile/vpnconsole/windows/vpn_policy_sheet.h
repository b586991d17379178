// The VPN Policy sheet: one phase-2 policy's name and algorithms (IPsec/IKE), encapsulation,
// protocol and perfect forward secrecy (Advanced), and its limits (Timeouts).
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/policy_rules.h"

namespace Ui {
class VpnPolicySheet;
}

namespace korvell::console {

class ConsoleContext;

class VpnPolicySheet : public QDialog {
    Q_OBJECT

  public:
    // Whether a name is already taken (only the tunnel dialog asks).
    using NameTaken = std::function<bool(const QString& name)>;

    VpnPolicySheet(ConsoleContext& ctx, QWidget* parent);  // the gallery's: a new policy
    VpnPolicySheet(ConsoleContext& ctx, PolicyMode mode, const VantaVpnPolicy& policy, NameTaken taken,
                   QWidget* parent);
    ~VpnPolicySheet() override;

    VantaVpnPolicy policy() const;
    bool editable() const { return editable_; }
    void accept() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::VpnPolicySheet> ui_;
    PolicyMode mode_;
    VantaVpnPolicy policy_;
    NameTaken taken_;
    bool editable_;
    Choices hash_, cipher_, compression_, group_;
};

}  // namespace korvell::console
