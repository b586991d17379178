#include "mobile/vpnconsole/windows/tunnel_status_dialog.h"

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/tunnel_rules.h"
#include "ui_tunnel_status_dialog.h"

namespace korvell::console {

TunnelStatusDialog::TunnelStatusDialog(ConsoleContext& ctx, QWidget* parent)
    : TunnelStatusDialog(
          ctx,
          [&ctx] {
              for (const auto& gateway : list_gateways(ctx.api()))
                  for (const auto& tunnel : list_tunnels(ctx.api(), gateway.address))
                      return tunnel;
              return VantaSecureTunnel();
          }(),
          parent) {}

TunnelStatusDialog::TunnelStatusDialog(ConsoleContext& ctx, const VantaSecureTunnel& tunnel, QWidget* parent)
    : QDialog(parent), ctx_(ctx), ui_(std::make_unique<Ui::TunnelStatusDialog>()) {
    ui_->setupUi(this);
    ui_->gatewayValue->setText(field_qstring(tunnel.gateway));
    ui_->nameValue->setText(field_qstring(tunnel.comment));
    ui_->addressValue->setText(dotted_text(tunnel.destination));
    ui_->maskValue->setText(dotted_text(tunnel.mask));
    ui_->policyValue->setText(policy_name_text(tunnel));
    ui_->stateValue->setText(tunnel_state_text(tunnel.state));
    const TunnelSummary s = summarize(tunnel.vpn);
    ui_->sProtocol->setText(s.protocol);
    ui_->sHash->setText(s.hash);
    ui_->sCipher->setText(s.cipher);
    ui_->sCompression->setText(s.compression);
    ui_->sMode->setText(s.mode);
    ui_->sVolume->setText(s.volume);
    ui_->sLifetime->setText(s.lifetime);
    ui_->sInactivity->setText(s.inactivity);
    connect(ui_->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui_->buttons, &QDialogButtonBox::helpRequested, this,
            [this] { ctx_.open_help("tunnels_status"); });
}

TunnelStatusDialog::~TunnelStatusDialog() = default;

}  // namespace korvell::console
