// The launcher's window: the background, the column of picture buttons, their hover and
// pressed looks, the accelerators, and the actions that open documents, start the setup
// program and browse the CD.
#pragma once

#include <QPixmap>
#include <QProcess>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "tools/cdlauncher/autorun.h"
#include "tools/cdlauncher/buttons.h"

namespace korvell::cdlauncher {

struct Pictures {
    QPixmap background, normal, hover, pressed;
    // The built-in pictures; the background is the firewall one when `firewall` is set.
    static Pictures load(bool firewall);
};

struct Places {
    std::filesystem::path launcher_folder;
    std::filesystem::path drive_root;
};

// Root, or a member of the administrators' group: who may start the setup.
bool is_administrator();

class LauncherWindow : public QWidget {
    Q_OBJECT

  public:
    // `may_install` tells whether the user may run the entries.
    LauncherWindow(const Autorun& autorun, Pictures pictures, Places places,
                   std::function<bool()> may_install = is_administrator);
    ~LauncherWindow() override;

    const std::vector<Button>& buttons() const { return buttons_; }
    void run(std::size_t index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void run_entry(const Button& button);
    void open_document(const Button& button, bool second);
    void show_open_failure(const Button& button, const std::filesystem::path& file, int code);
    void start_setup(const Button& button, const std::filesystem::path& base);
    bool entry_running();
    void show_error(const QString& text);

    std::string title_;
    std::vector<Button> buttons_;
    Pictures pictures_;
    Places places_;
    std::function<bool()> may_install_;
    QFont font_;
    std::optional<std::size_t> hover_;
    std::optional<std::size_t> pressed_;
    std::optional<platform::Process> setup_;
    QProcess* opener_ = nullptr;                             // xdg-open of the last document, while it runs
    std::chrono::steady_clock::time_point opened_settle_{};  // entries wait until then after an open
};

}  // namespace korvell::cdlauncher
