// Secure Tunnel Information: one tunnel's settings and state, to look at.
#pragma once

#include <QDialog>
#include <memory>

#include "mobile/vpnconsole/core/api.h"

namespace Ui {
class TunnelStatusDialog;
}

namespace korvell::console {

class ConsoleContext;

class TunnelStatusDialog : public QDialog {
    Q_OBJECT

  public:
    TunnelStatusDialog(ConsoleContext& ctx, QWidget* parent);  // the gallery's
    TunnelStatusDialog(ConsoleContext& ctx, const VantaSecureTunnel& tunnel, QWidget* parent);
    ~TunnelStatusDialog() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::TunnelStatusDialog> ui_;
};

}  // namespace korvell::console
