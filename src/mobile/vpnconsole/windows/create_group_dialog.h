// Create Group: asks for the name of a new group (at most 31 characters). A group exists only
// as the name its gateways carry; the Group Properties dialog then adds them.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class CreateGroupDialog;
}

namespace korvell::console {

class ConsoleContext;

class CreateGroupDialog : public QDialog {
    Q_OBJECT

  public:
    CreateGroupDialog(ConsoleContext& ctx, QWidget* parent);
    ~CreateGroupDialog() override;
    QString group_name() const;

  protected:
    void accept() override;

  private:
    std::unique_ptr<Ui::CreateGroupDialog> ui_;
};

}  // namespace korvell::console
