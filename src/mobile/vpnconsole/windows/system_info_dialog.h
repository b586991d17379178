// System Information: a plain-text report for support, with Refresh and Reset Counters.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class SystemInfoDialog;
}

namespace korvell::console {

class ConsoleContext;

class SystemInfoDialog : public QDialog {
    Q_OBJECT

  public:
    SystemInfoDialog(ConsoleContext& ctx, QWidget* parent);
    ~SystemInfoDialog() override;

    void rebuild();
    QString report() const;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::SystemInfoDialog> ui_;
};

}  // namespace korvell::console
