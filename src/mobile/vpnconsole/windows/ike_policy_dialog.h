// The IKE Policy dialog: one phase-1 policy's name, hash, cipher, Diffie-Hellman group and
// lifetime, to create, view or change.
#pragma once

#include <QDialog>
#include <memory>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/policy_rules.h"

namespace Ui {
class IkePolicyDialog;
}

namespace korvell::console {

class ConsoleContext;

class IkePolicyDialog : public QDialog {
    Q_OBJECT

  public:
    IkePolicyDialog(ConsoleContext& ctx, QWidget* parent);  // the gallery's: a new policy
    IkePolicyDialog(ConsoleContext& ctx, PolicyMode mode, const VantaIkePolicy& policy, QWidget* parent);
    ~IkePolicyDialog() override;

    VantaIkePolicy policy() const;
    bool editable() const { return editable_; }
    void accept() override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::IkePolicyDialog> ui_;
    PolicyMode mode_;
    VantaIkePolicy policy_;
    bool editable_;
    Choices hash_, cipher_, group_;
};

}  // namespace korvell::console
