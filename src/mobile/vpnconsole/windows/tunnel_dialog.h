// The Secure Tunnel dialog: one tunnel's name, network address and mask, and the VPN policy
// that protects it. A downloaded tunnel opens read-only.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace Ui {
class TunnelDialog;
}

namespace korvell::console {

class ConsoleContext;

class TunnelDialog : public QDialog {
    Q_OBJECT

  public:
    TunnelDialog(ConsoleContext& ctx, QWidget* parent);  // the gallery's: a new tunnel
    TunnelDialog(ConsoleContext& ctx, bool is_new, const VantaSecureTunnel& tunnel, QWidget* parent);
    ~TunnelDialog() override;

    VantaSecureTunnel tunnel() const { return tunnel_; }
    bool editable() const { return editable_; }
    bool mask_follows_address() const { return automatic_mask_; }
    void accept() override;

  private:
    void fill_policies(const QString& select);
    void show_summary();
    void on_policy_changed();
    void on_address_edited(const QString& text);
    void on_new_policy();
    const VantaVpnPolicy* selected_policy() const;

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::TunnelDialog> ui_;
    VantaSecureTunnel tunnel_;
    bool is_new_;
    bool editable_;
    bool automatic_mask_;
    bool custom_policy_;
    bool summary_follows_list_;
    std::vector<VantaVpnPolicy> policies_;
};

}  // namespace korvell::console
