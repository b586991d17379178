#include "mobile/vpnconsole/windows/application.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <thread>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/command_line.h"
#include "mobile/vpnconsole/core/logon.h"
#include "mobile/vpnconsole/core/port_rules.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/tray_menu.h"
#include "mobile/vpnconsole/windows/boxes.h"
#include "mobile/vpnconsole/windows/dialer_dialog.h"
#include "mobile/vpnconsole/windows/gateways_page.h"
#include "mobile/vpnconsole/windows/logon_dialog.h"
#include "mobile/vpnconsole/windows/main_sheet.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "mobile/vpnconsole/windows/page_windows.h"
#include "mobile/vpnconsole/windows/port_control_page.h"
#include "mobile/vpnconsole/windows/single_instance.h"
#include "mobile/vpnconsole/windows/wait_dialog.h"
#include "platform/named_event.h"
#include "platform/registry.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;
constexpr int kExitNoFolder = 255;  // the program's -1
constexpr int kExitLaunchFailed = 3;
constexpr auto kRetry = std::chrono::milliseconds(250);
constexpr int kFindTries = 480;                                // two minutes for a console that is starting
constexpr int kForwardTries = 720;                             // three minutes for one that is busy
constexpr auto kServicePoll = std::chrono::milliseconds(200);  // the watcher looks for its own stop
constexpr const char* kClientKey = "SOFTWARE\\Korvell\\DudodaVIZ";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// The API failure box of a driver open or close.
void driver_failure_box(Api& api, unsigned result) {
    int kept = 0;
    api.GetVANTAAPIRC(kept);
    const unsigned code = kept != 0 ? static_cast<unsigned>(kept) : result;
    const QString text = QString::fromUtf8(api.Text(result));
    stop_box(nullptr, code == rc::OneInstance ? gui_text(Str::AlreadyRunning, text)
                                              : gui_text(Str::InitializationError, text));
}

// Whether this account can reach the driver's control device at all. The runtime library ends
// a process whose first driver request is refused, so the console asks first and reports an
// unreachable driver itself.
bool driver_reachable() {
    const std::string path = platform::run_directory() + "/VpnIoctl";
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Ends the process when the service stops (its stop event is set); no clean-up.
class ServiceWatcher {
  public:
    explicit ServiceWatcher(EventLog& log) : log_(log) {}
    ~ServiceWatcher() { stop(); }
    bool running() const { return thread_.joinable(); }
    void start() {
        if (running())
            return;
        auto event = platform::NamedEvent::open(user::kServiceEventName);
        if (!event) {
            log_.log(msg::event::ConsoleServiceEventMissing);
            return;
        }
        stop_ = false;
        thread_ = std::thread([this, event = std::move(*event)]() mutable {
            while (!stop_)
                if (event.wait(kServicePoll) == platform::WaitResult::Signaled)
                    ::_exit(0);
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    EventLog& log_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Console : public QObject {
    Q_OBJECT

  public:
    Console(ConsoleContext& ctx, SingleInstance& instance)
        : ctx_(ctx), instance_(instance), watcher_(ctx.log()) {
        instance_.on_request = [this](Forward kind, const QString& text) { return receive(kind, text); };
        ctx_.session().set_busy_probe([this] { return ctx_.connector().busy(); });
        const auto min_on_connect =
            platform::registry_get_number(platform::Hive::Machine, kClientKey, "MinOnConnect");
        ctx_.connector().set_min_on_connect(min_on_connect.value_or(0) != 0);
        tray_.setToolTip(gui_text(Str::ProductTitle));
        connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                open();
        });
        connect(&menu_, &QMenu::aboutToShow, this, &Console::fill_menu);
        tray_.setContextMenu(&menu_);
        set_tray_icon(false);
        tray_.show();
        watcher_.start();
        // Sleep and wake come from logind; without a system bus they are not followed.
        QDBusConnection::systemBus().connect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(prepare_for_sleep(bool)));
        connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            if (sheet_)
                QTimer::singleShot(0, this, [this] { log_off(false); });
        });
    }

    // logind's Active of this process's own session: a session that stops being the active one
    // on its seat (another user switched in, the console was taken away) logs off quietly.
    Q_SLOT void session_properties(const QString& interface, const QVariantMap& changed, const QStringList&) {
        const auto active = changed.find(QStringLiteral("Active"));
        if (interface == QLatin1String(kSessionInterface) && active != changed.end() && !active->toBool() &&
            sheet_ != nullptr)
            QTimer::singleShot(0, this, [this] { log_off(true); });
    }

    // Opens the console: the main window when logged on, else the logon.
    void open() {
        if (sheet_) {
            sheet_->show();
            QWidget* top = QApplication::activeModalWidget();
            (top != nullptr ? top : static_cast<QWidget*>(sheet_))->raise();
            (top != nullptr ? top : static_cast<QWidget*>(sheet_))->activateWindow();
            return;
        }
        if (logon_running_)
            return;
        logon_running_ = true;
        const auto line = parse_command_line(ctx_.command_line().current());
        const bool auto_ok = line && line->has_action();
        // The certificate logon applies when the kit is configured and the library finds the
        // user's certificate (its subject may be unknown yet).
        const bool certificate =
            QFileInfo::exists(QDir(ctx_.install_dir()).filePath(QStringLiteral("entrust.cf"))) &&
            find_certificate(ctx_.api()).has_value();
        LogonDialog logon(ctx_, nullptr, auto_ok, certificate);
        bool logged_on = logon.exec() == QDialog::Accepted;
        if (!logged_on && logon.fallback()) {
            LogonDialog password_logon(ctx_, nullptr, auto_ok);
            logged_on = password_logon.exec() == QDialog::Accepted;
        }
        logon_running_ = false;
        if (logged_on)
            run_sheet();
        else if (!QSystemTrayIcon::isSystemTrayAvailable())
            QApplication::quit();
    }

    void log_off(bool silent) {
        if (logoff_running_) {
            logoff_again_ = true;
            logoff_again_silent_ = logoff_again_silent_ && silent;
            return;
        }
        if (!sheet_) {
            QApplication::quit();
            return;
        }
        logoff_running_ = true;
        close_dialogs_above_sheet();
        sheet_->show();
        sheet_->raise();
        if (!silent && ctx_.before_log_off)
            ctx_.before_log_off(sheet_);
        WaitDialog::cancel_running(ctx_, sheet_);
        bool go_on = true;
        if (any_connected_) {
            if (!silent &&
                QMessageBox::question(sheet_, gui_text(Str::ProductTitle), gui_text(Str::LogoffQuestion),
                                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
                go_on = false;
            if (go_on) {
                WaitDialog wait(ctx_, Str::Disconnecting406, sheet_);
                ctx_.connector().start_list(ctx_.connector().all_gateways(false));
                wait.exec();
            }
        }
        if (go_on)
            hang_up_auto_dial(sheet_, silent);
        if (go_on && sheet_)
            sheet_->done(0);
        logoff_running_ = false;
        if (logoff_again_) {
            logoff_again_ = false;
            const bool again_silent = logoff_again_silent_;
            logoff_again_silent_ = true;
            QTimer::singleShot(0, this, [this, again_silent] { log_off(again_silent); });
        }
    }

  public slots:
    // Before a suspend every gateway is disconnected; after the resume the log rolls over when
    // it is not from today, and the site's restart program, when there is one, runs before two
    // silent log-offs (the second one, once the first has ended, ends the program).
    void prepare_for_sleep(bool going) {
        if (going) {
            if (!sheet_)
                return;
            WaitDialog::cancel_running(ctx_, sheet_);
            if (any_connected_) {
                WaitDialog wait(ctx_, Str::Disconnecting406, sheet_);
                ctx_.connector().start_list(ctx_.connector().all_gateways(false));
                wait.exec();
            }
            return;
        }
        constexpr std::uint32_t kRolloverUnlessToday = 100;
        user::qovl_send_rollover(kRolloverUnlessToday);
        const QString restart =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("restart"));
        if (QFileInfo(restart).isExecutable() && QProcess::startDetached(restart, {})) {
            QTimer::singleShot(0, this, [this] { log_off(true); });
            QTimer::singleShot(0, this, [this] { log_off(true); });
        }
    }

  private:
    void run_sheet() {
        MainSheet sheet(ctx_, nullptr);
        sheet_ = &sheet;
        ready_ = false;
        watcher_.start();
        ctx_.session().set_prompt_handler(
            [this](const QString& text, bool hidden) { return prompt(text, hidden); });
        auto* gateways = qobject_cast<GatewaysPage*>(sheet.page("gateways"));
        if (gateways != nullptr) {
            connect(gateways, &GatewaysPage::connectedChanged, this, &Console::set_tray_icon);
            gateways_ = gateways;
        }
        if (auto* ports = qobject_cast<PortControlPage*>(sheet.page("port_control"))) {
            connect(ports, &PortControlPage::stateChanged, this, &Console::set_port_state);
            ports_ = ports;
        }
        connect(&sheet, &MainSheet::logOffRequested, this, [this] { log_off(false); });
        // A deleted user's session has ended already: the window closes and the logon comes back.
        if (auto* options = qobject_cast<OptionsPage*>(sheet.page("preference_page")))
            connect(options, &OptionsPage::userDeleted, this, [this] {
                if (sheet_)
                    sheet_->done(0);
                QTimer::singleShot(0, this, [this] { open(); });
            });
        connect(&ctx_.session(), &Session::idleDisconnect, &sheet,
                [this] { ctx_.connector().start_list(ctx_.connector().all_gateways(false)); });
        connect(&ctx_.session(), &Session::messageBox, &sheet, [this](unsigned code, const QString& text) {
            info_box(sheet_, code == 0 ? text : ctx_.api_text(code));
        });
        connect(&ctx_.connector(), &Connector::hideSheet, &sheet, [this] {
            close_dialogs_above_sheet();
            if (sheet_)
                sheet_->hide();
        });
        QTimer::singleShot(0, &sheet, [this] { logged_on(); });
        const bool watching = watch_session(true);
        sheet.show();
        sheet.exec();
        if (watching && watch_session(false))
            ctx_.log().log(msg::event::ConsoleSessionWatchOff);

        ctx_.session().set_prompt_handler({});
        sheet_ = nullptr;
        gateways_ = nullptr;
        ports_ = nullptr;
        any_connected_ = false;
        ctx_.api().Shutdown();
        ctx_.set_user_file(nullptr);
        if (const unsigned closed = ctx_.api().CloseDriver(); closed != rc::Success)
            driver_failure_box(ctx_.api(), closed);
        if (const unsigned opened = ctx_.api().OpenDriver(); opened != rc::Success)
            driver_failure_box(ctx_.api(), opened);
        set_tray_icon(false);
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QApplication::quit();
    }

    // After the main window is up: gateways marked for it connect, then a waiting command line.
    void logged_on() {
        WaitDialog::cancel_running(ctx_, sheet_);
        run_auto_dial(ctx_, sheet_);
        VantaSecurityGateway gateway;
        while (ctx_.api().GetNextSecurityGateway(&gateway) == rc::Success)
            if (auto_connect(gateway))
                ctx_.connector().start_one(gateway, true);
        ready_ = true;
        const std::string line = ctx_.command_line().take();
        const auto parsed = parse_command_line(line);
        if (parsed && parsed->connect)
            receive(Forward::FoundAtOnce, QString::fromStdString(line));
    }

    int receive(Forward kind, const QString& text) {
        if (kind == Forward::Open) {
            open_later();
            return static_cast<int>(CommandAnswer::Done);
        }
        if (!sheet_) {
            ctx_.command_line().set_pending(text.toStdString());
            open_later();
            return static_cast<int>(CommandAnswer::LogonStarted);
        }
        if (!ready_)
            return static_cast<int>(CommandAnswer::NotReady);
        const bool was_visible = sheet_->isVisible();
        sheet_->show();
        sheet_->raise();
        sheet_->activateWindow();
        const auto line = parse_command_line(text.toStdString());
        if (!line)
            return static_cast<int>(CommandAnswer::UsageError);
        if (!line->has_action())
            return static_cast<int>(CommandAnswer::Done);
        Connector& connector = ctx_.connector();
        // The running work stops first; the library is free for the lookup then.
        WaitDialog::cancel_running(ctx_, sheet_);
        auto items = line->names.empty() ? connector.all_gateways(line->connect)
                                         : connector.matching(line->names, line->connect);
        if (items.empty() && !line->names.empty())
            info_box(sheet_, gui_text(Str::GatewayNotFound));
        else
            connector.start_list(std::move(items));
        if (!(kind == Forward::FoundAtOnce && was_visible) && sheet_)
            sheet_->hide();
        return static_cast<int>(CommandAnswer::Done);
    }

    void open_later() {
        QTimer::singleShot(0, this, [this] { open(); });
    }

    std::optional<QString> prompt(const QString& text, bool hidden) {
        if (ctx_.prompt_dialog)
            return ctx_.prompt_dialog(sheet_, text, hidden);
        QInputDialog dialog(sheet_);
        dialog.setWindowTitle(gui_text(Str::ProductTitle));
        dialog.setLabelText(text);
        dialog.setTextEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
        connect(&ctx_.session(), &Session::promptCancelRequested, &dialog, &QDialog::reject);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.textValue();
    }

    void close_dialogs_above_sheet() {
        while (QWidget* top = QApplication::activeModalWidget()) {
            auto* dialog = qobject_cast<QDialog*>(top);
            if (dialog == nullptr || dialog == sheet_)
                break;
            dialog->done(0);
            QApplication::processEvents();
        }
    }

    // Follows (or stops following) the own session's state; true when that succeeded. Without
    // logind, or outside a session of its, the console does not follow one.
    bool watch_session(bool on) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected())
            return false;
        if (on) {
            QDBusInterface manager(QStringLiteral("org.freedesktop.login1"),
                                   QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), bus);
            const QDBusReply<QDBusObjectPath> path =
                manager.call(QStringLiteral("GetSessionByPID"), static_cast<quint32>(::getpid()));
            if (!path.isValid())
                return false;
            session_path_ = path.value().path();
            if (!bus.connect(QStringLiteral("org.freedesktop.login1"), session_path_,
                             QStringLiteral("org.freedesktop.DBus.Properties"),
                             QStringLiteral("PropertiesChanged"), this,
                             SLOT(session_properties(QString, QVariantMap, QStringList))))
                return false;
            ctx_.log().log(msg::event::ConsoleSessionWatchOn);
            return true;
        }
        return bus.disconnect(QStringLiteral("org.freedesktop.login1"), session_path_,
                              QStringLiteral("org.freedesktop.DBus.Properties"),
                              QStringLiteral("PropertiesChanged"), this,
                              SLOT(session_properties(QString, QVariantMap, QStringList)));
    }

    void set_tray_icon(bool connected) {
        any_connected_ = connected;
        if (ports_ == nullptr) {
            // No Port Control page: the state is read here.
            ctx_.api().GetPortControlType(&port_type_);
            sharing_ = sharing_state(list_port_controls(ctx_.api()));
        }
        tray_.setIcon(QIcon(tray_icon_resource(port_type_, sharing_, connected)));
    }

    void set_port_state(VantaPortControlType type, Sharing sharing) {
        port_type_ = type;
        sharing_ = sharing;
        tray_.setIcon(QIcon(tray_icon_resource(type, sharing, any_connected_)));
    }

    void fill_menu() {
        menu_.clear();
        TrayState state;
        state.logged_on = sheet_ != nullptr;
        state.wait_shown = state.logged_on && QApplication::activeModalWidget() != sheet_;
        state.ports_alone = static_cast<bool>(ctx_.show_port_control);
        state.sharing = sharing_;
        if (gateways_ != nullptr)
            state.rows = gateways_->rows().rows;
        for (const TrayItem& item : tray_menu(state)) {
            if (item.command == TrayCommand::Separator) {
                menu_.addSeparator();
                continue;
            }
            QAction* action = menu_.addAction(item.text, this, [this, item] { run_tray_command(item); });
            action->setEnabled(item.enabled);
            if (item.command == TrayCommand::Open)
                menu_.setDefaultAction(action);
        }
    }

    void run_tray_command(const TrayItem& item) {
        switch (item.command) {
            case TrayCommand::Open:
                open();
                break;
            case TrayCommand::Row:
                if (gateways_)
                    gateways_->act_on_row(item.row);
                break;
            case TrayCommand::DisplayLog:
                if (ctx_.show_log_viewer)
                    ctx_.show_log_viewer(sheet_);
                break;
            case TrayCommand::PortControl:
                if (sheet_) {
                    sheet_->show_page("port_control");
                    open();
                } else if (ctx_.show_port_control) {
                    ctx_.show_port_control(nullptr);
                }
                break;
            case TrayCommand::FileSharing:
                if (ports_)
                    ports_->on_sharing();
                break;
            case TrayCommand::Update:
                if (ctx_.run_update)
                    ctx_.run_update();
                break;
            case TrayCommand::LogOff:
                log_off(false);
                break;
            case TrayCommand::Separator:
                break;
        }
    }

    ConsoleContext& ctx_;
    SingleInstance& instance_;
    ServiceWatcher watcher_;
    QSystemTrayIcon tray_;
    QMenu menu_;
    MainSheet* sheet_ = nullptr;  // while a user is logged on
    GatewaysPage* gateways_ = nullptr;
    PortControlPage* ports_ = nullptr;  // its fills and Apply hand the port state over
    VantaPortControlType port_type_ = vantaapi::PortControlStandard;
    Sharing sharing_ = Sharing::Off;
    bool ready_ = false;
    bool logon_running_ = false;
    bool logoff_running_ = false;
    bool logoff_again_ = false;
    bool logoff_again_silent_ = true;
    bool any_connected_ = false;
    QString session_path_;  // logind's object of this process's session, while followed
};

// A second start: hand the line over, or bring the running console forward.
int forward(SingleInstance& instance, const QString& line) {
    const auto parsed = parse_command_line(line.toStdString());
    if (!parsed || !parsed->has_action()) {
        instance.send(Forward::Open, {});
        return 0;
    }
    Forward kind = Forward::FoundAtOnce;
    std::optional<int> answer = instance.send(kind, line);
    if (!answer) {
        if (!parsed->connect)
            return 0;
        kind = Forward::FoundLater;
        for (int i = 0; i < kFindTries && !answer; ++i) {
            std::this_thread::sleep_for(kRetry);
            answer = instance.send(kind, line);
        }
        if (!answer) {
            stop_box(nullptr, gui_text(Str::LaunchFailed));
            return kExitLaunchFailed;
        }
    }
    auto retry = [](int a) {
        return a == static_cast<int>(CommandAnswer::Busy) || a == static_cast<int>(CommandAnswer::NotReady) ||
               a == static_cast<int>(CommandAnswer::InProgress);
    };
    for (int i = 0; i < kForwardTries && answer && retry(*answer); ++i) {
        std::this_thread::sleep_for(kRetry);
        answer = instance.send(kind, line);
    }
    if (answer && *answer == static_cast<int>(CommandAnswer::NotReady))
        stop_box(nullptr, gui_text(Str::LaunchTimedOut));
    else if (answer && retry(*answer))
        stop_box(nullptr, gui_text(Str::LaunchBusy));
    return 0;
}

}  // namespace

int run_console(QApplication& app, const QStringList& arguments) {
    const QString line = arguments.join(' ');
    app.setApplicationName(gui_text(Str::ProductTitle));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    app.setQuitOnLastWindowClosed(false);

    // The folder the console writes: the user databases in USERS and the preferences.
    const QString install = QString::fromStdString(user::config_dir());
    if (install.isEmpty()) {
        stop_box(nullptr, gui_text(Str::NoInstallValue));
        return kExitNoFolder;
    }
    if (!QFileInfo(install).isDir()) {
        stop_box(nullptr, gui_text(Str::NoInstallFolder));
        return kExitNoFolder;
    }
    QDir(install).mkdir(QStringLiteral("USERS"));

    SingleInstance instance(install);
    if (!instance.claim())
        return forward(instance, line);

    ConsoleContext::Parts parts;
    parts.api = make_vanta_api();
    parts.install_dir = install;
    ConsoleContext ctx(std::move(parts));
    install_page_windows(ctx);
    Api& api = ctx.api();

    if (!driver_reachable()) {
        stop_box(nullptr, gui_text(Str::InitializationError, ctx.api_text(rc::DriverMissing)));
        stop_box(nullptr, gui_text(Str::DriverOpenError));
        stop_box(nullptr, gui_text(Str::CannotInitialize));
        return 1;
    }
    api.SetVANTAAPIMODULE(0);
    api.SetVANTAAPIRC(0);
    if (const unsigned opened = api.OpenDriver(); opened != rc::Success) {
        driver_failure_box(api, opened);
        stop_box(nullptr, gui_text(Str::DriverOpenError));
    } else {
        api.SetVANTAAPIMODULE(0);
        api.SetVANTAAPIRC(0);
    }
    VantaPortControlType type{};
    if (api.GetPortControlType(&type) != rc::Success) {
        stop_box(nullptr, gui_text(Str::CannotInitialize));
        return 1;
    }
    const unsigned prefs = ctx.preferences().read(user::config_get_string("console.preferences_password"));
    if (prefs != rc::Success && prefs != rc::NoMoreData) {
        stop_box(nullptr, gui_text(Str::PreferencesUnreadable, ctx.api_text(prefs)));
        return 1;
    }
    ctx.log().start(user::config_get_string("logkeeperd.language"));

    Console console(ctx, instance);
    ctx.command_line() = LogonCommand(line.toStdString());
    // The tray icon waits for a click; a forwarded line, or a desktop without a tray, opens the
    // logon at once.
    const auto parsed = parse_command_line(line.toStdString());
    if (!QSystemTrayIcon::isSystemTrayAvailable() || (parsed && parsed->has_action()))
        QTimer::singleShot(0, &console, [&console] { console.open(); });
    const int code = app.exec();
    ctx.connector().wait_idle();
    api.CloseDriver();
    return code;
}

}  // namespace korvell::console

#include "application.moc"
