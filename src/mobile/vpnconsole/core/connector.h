// Connecting and disconnecting security gateways: the order of the API calls of one connect
// and one disconnect with every result handled, the lists of gateways that the Connect button,
// the tray, the command line and the log-off hand over, and the busy and cancel flags. The
// work runs on worker threads, one at a time under the connect lock; the windows hear of it
// through queued signals.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/event_log.h"

namespace korvell::console {

struct WorkItem {
    VantaSecurityGateway gateway;
    bool connect = true;
};

class Connector : public QObject {
    Q_OBJECT

  public:
    // How often a start that waits for the running work looks again.
    static constexpr std::chrono::milliseconds kBusyPoll{10};

    Connector(Api& api, EventLog& log);
    ~Connector() override;

    // A worker holds the connect lock.
    bool busy() const { return busy_; }
    // Set by the wait dialog: the running work stops at its next step.
    void cancel() { cancel_ = true; }
    bool cancelled() const { return cancel_; }
    void clear_cancel() { cancel_ = false; }
    // The gateway a worker is connecting or disconnecting ("" when none).
    QString current_gateway() const;
    bool current_connecting() const;
    // Hide the main window after a connect that enabled every tunnel.
    void set_min_on_connect(bool on) { min_on_connect_ = on; }

    // Work items: every gateway in order; those whose address or group equals a command-line
    // name (without regard to case); those of one list row (group name, or the address of a
    // gateway without a group; exact).
    std::vector<WorkItem> all_gateways(bool connect);
    std::vector<WorkItem> matching(const std::vector<std::string>& names, bool connect);
    std::vector<WorkItem> of_row(const QString& row_name, bool connect);

    // Start a worker. A single gateway's failure is shown at once; a list's at its end, and
    // the list ends with workEnded(). Within one group the first gateway that connects ends
    // the group's turn; other gateways and groups are still tried.
    void start_one(const VantaSecurityGateway& gateway, bool connect);
    void start_list(std::vector<WorkItem> items);
    // Waits for every worker started so far (tests; the end of the program).
    void wait_idle();

    // One connect (0, an API result, or 8 when cancelled) and one disconnect, as a worker
    // runs them; the caller holds the connect lock.
    unsigned connect_gateway(const VantaSecurityGateway& gateway);
    void disconnect_gateway(const VantaSecurityGateway& gateway, bool announce);

  signals:
    void progressLine(const QString& text);
    void refreshRequested();
    void failureBox(const QString& text);   // stop icon
    void conflictBox(const QString& text);  // exclamation icon
    void hideSheet();
    void workEnded();

  private:
    struct Failure {
        unsigned result = 0;
        int kept = 0;  // the library's own code at the failure
        QString text;
    };
    void progress(const QString& line);
    void set_current(const VantaSecurityGateway* gateway, bool connecting);
    Failure describe_failure(const VantaSecurityGateway& gateway, unsigned result);
    unsigned enable_tunnels(const VantaSecurityGateway& gateway, unsigned& total, unsigned& enabled);
    void check_address_conflict(const VantaSecurityGateway& gateway);
    void run_one(VantaSecurityGateway gateway, bool connect);
    void run_list(const std::vector<WorkItem>& items);
    void launch(std::function<void()> work);
    int kept_result();

    Api& api_;
    EventLog& log_;
    std::mutex connect_lock_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> min_on_connect_{false};
    mutable std::mutex current_mutex_;
    QString current_;
    bool connecting_ = false;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace korvell::console
