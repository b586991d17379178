// The one object that every window of the console is handed: the API library, the callbacks
// it makes (as queued Qt signals), the logged-on user's data file, the preferences, the
// Options profile, the texts, the event log and the help. The program builds it over the real
// library; the gallery and the tests over a stand-in.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/command_line.h"
#include "mobile/vpnconsole/core/connector.h"
#include "mobile/vpnconsole/core/event_log.h"
#include "mobile/vpnconsole/core/preferences.h"
#include "mobile/vpnconsole/core/session.h"
#include "mobile/vpnconsole/core/strings.h"
#include "mobile/vpnconsole/core/user_file.h"

namespace korvell::console {

class ConsoleContext : public QObject {
    Q_OBJECT

  public:
    struct Parts {
        std::unique_ptr<Api> api;
        QString install_dir;
        bool fake = false;  // the gallery: nothing reaches a service or the user's files
    };
    explicit ConsoleContext(Parts parts, QObject* parent = nullptr);
    ~ConsoleContext() override;

    Api& api() { return *api_; }
    Session& session() { return session_; }
    Connector& connector() { return connector_; }
    EventLog& log() { return log_; }
    Preferences& preferences() { return preferences_; }
    // The Options profile (vpnconsole.ini in the install folder), section "Options".
    QSettings& profile() { return *profile_; }
    const QString& install_dir() const { return install_dir_; }
    QString users_dir() const;
    bool fake() const { return fake_; }

    // The logged-on user's data file; null while nobody is logged on.
    UserFile* user_file() { return user_file_.get(); }
    // Makes `file` the user's data file (null forgets it): the library first lets go of the
    // old one.
    void set_user_file(std::unique_ptr<UserFile> file);
    // Keeps a file that is registered with the library already.
    void adopt_user_file(std::unique_ptr<UserFile> file) { user_file_ = std::move(file); }
    // The command line that a logon carries out (the program's own, or one forwarded while
    // nobody was logged on).
    LogonCommand& command_line() { return command_line_; }
    const QString& user_name() const { return user_name_; }
    void set_user_name(const QString& name) { user_name_ = name; }

    // The library's text of a result code ("" when it has none).
    QString api_text(unsigned code) { return QString::fromUtf8(api_->Text(code)); }

    // Shows dist/help/NAME.html of the install folder in the desktop's browser.
    void open_help(const QString& page);

    // The Security Gateway sheet, for a new gateway (`is_new`) or to edit one. On OK it hands
    // the record to `apply`, which adds or modifies it and shows what went wrong: 0 commits
    // the sheet's tunnel edits and ends it; 81, 133 and 136 show the sheet again with the
    // values entered; any other result ends it. True when something was applied.
    using ApplyGateway = std::function<unsigned(VantaSecurityGateway& gateway)>;
    using GatewaySheet = std::function<bool(QWidget* parent, VantaSecurityGateway& gateway, bool is_new,
                                            const ApplyGateway& apply)>;
    GatewaySheet gateway_sheet;

    // Windows that other parts of the console provide; the tray offers them when set.
    std::function<void(QWidget* parent)> show_log_viewer;    // Display Log, also before a logon
    std::function<void(QWidget* parent)> show_port_control;  // Port Control alone, before a logon
    std::function<void()> run_update;                        // the update program
    // The prompt dialog for the library's questions (a plain text box when unset); nullopt when
    // cancelled. It closes when the session asks for it (Session::promptCancelRequested).
    std::function<std::optional<QString>(QWidget* parent, const QString& text, bool hidden)> prompt_dialog;
    // A new user's password confirmed once more (a plain text box when unset).
    std::function<bool(QWidget* parent, const QString& password)> confirm_new_password;
    // Runs before a log-off that asks: the Options page offers to apply what was changed.
    std::function<void(QWidget* sheet)> before_log_off;

    // Runs `work` on a worker thread and then `done` with its result on `receiver`'s thread
    // (dropped when the receiver is gone). For API calls that may wait on the network.
    void run_async(QObject* receiver, std::function<unsigned()> work, std::function<void(unsigned)> done);

  private:
    std::unique_ptr<Api> api_;
    QString install_dir_;
    bool fake_;
    EventLog log_;
    Session session_;
    Connector connector_;
    Preferences preferences_;
    std::unique_ptr<QSettings> profile_;
    std::unique_ptr<UserFile> user_file_;
    QString user_name_;
    LogonCommand command_line_;
};

}  // namespace korvell::console
