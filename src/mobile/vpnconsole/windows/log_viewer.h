// The log viewer: the tail of the system's log, read-only; Change asks the log service to
// start a new log file. One at a time, modeless.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class LogViewer;
}

namespace korvell::console {

class ConsoleContext;

class LogViewer : public QDialog {
    Q_OBJECT

  public:
    LogViewer(ConsoleContext& ctx, QWidget* parent);
    ~LogViewer() override;

    // Shows the open viewer, or opens one.
    static LogViewer* open(ConsoleContext& ctx, QWidget* parent);
    void reload();
    QString text() const;

  private:
    void on_change();

    ConsoleContext& ctx_;
    std::unique_ptr<Ui::LogViewer> ui_;
};

}  // namespace korvell::console
