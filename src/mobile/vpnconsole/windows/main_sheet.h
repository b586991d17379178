// The main window of a logged-on user: the pages of the table in pages.cc as tabs, Help for the
// page shown and Log Off. Closing or minimising hides it (the tray brings it back); only the
// log-off ends it.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class MainSheet;
}

namespace korvell::console {

class ConsoleContext;

class MainSheet : public QDialog {
    Q_OBJECT

  public:
    MainSheet(ConsoleContext& ctx, QWidget* parent);
    ~MainSheet() override;

    // The page of that table name, or null.
    QWidget* page(const char* name) const;
    void show_page(const char* name);

  signals:
    void logOffRequested();

  protected:
    void reject() override;  // the close box and Escape ask for a log-off
    void changeEvent(QEvent* event) override;

  private:
    ConsoleContext& ctx_;
    std::unique_ptr<Ui::MainSheet> ui_;
};

}  // namespace korvell::console
