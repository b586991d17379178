// The service entry of corvexsvc: the service events, the start list run in file order with
// the wait for the log service after it, the second list switched on every toggle, and the
// orderly stop that ends everything it started.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemons/corvexsvc/dial_keeper.h"
#include "daemons/corvexsvc/driver_events.h"
#include "daemons/corvexsvc/reporter.h"
#include "daemons/corvexsvc/start_list.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/service.h"

namespace korvell::corvexsvc {

struct ServiceSetup {
    std::string start_list;                        // startgw.cmd
    std::string proxy_list;                        // rstartgw.cmd
    std::vector<std::string> program_directories;  // searched for a program named without a path
    std::chrono::milliseconds logkeeper_wait{10000};
    std::chrono::milliseconds proxy_stop_wait{15000};
    std::chrono::milliseconds failed_wait_pause{5000};
    Environment environment = process_environment;
    // The dial-up entries kept connected while the service runs (ras.entry); `stopping` is set
    // by the service.
    KeeperSetup dial;
    // The driver binding that runs (corvexsvc.driver_binding): plmxfuse takes its named events
    // from the service.
    std::string driver_binding;
};

class Service {
  public:
    Service(Reporter& reporter, ServiceSetup setup);

    // Runs the service until it is stopped; the exit code: 0 after a normal stop, else the
    // error number of the step that failed.
    int run();
    // The stop request of the service manager (SIGTERM); safe from another thread.
    void request_stop(bool shutdown);

  private:
    struct Started {
        DaemonEntry entry;
        platform::Process process;
        bool resumed = false;
    };
    using List = std::vector<Started>;

    int create_events();
    // For a binding that takes its events from the service: false when the step failed.
    bool make_driver_events();
    // Makes the key store when there is none; the service runs on when that fails.
    void make_keystore();
    std::vector<DaemonEntry> read_list(const std::string& path);
    // Creates every entry suspended, in order; stops at the first failure and gives its error.
    std::optional<int> create_list(const std::vector<DaemonEntry>& entries, List& into);
    void resume_start_list();
    void wait_for_log_service();
    void toggle_proxies();
    void start_proxies();
    void stop_proxies();
    void terminate(List& list, bool spare_gorvakd);
    void terminate_all();
    void wait_all(List& list);
    void report_status(platform::ServiceState state, std::string_view text, int exit_code = 0);

    Reporter& reporter_;
    ServiceSetup setup_;
    std::optional<platform::NamedEvent> service_event_, logkeeper_event_, firewall_up_, firewall_down_,
        toggle_event_, state_event_;
    List start_list_;
    List proxies_;
    std::unique_ptr<DialKeeper> dial_keeper_;
    // The second list is on from a start that succeeded to the next stop, also when it names
    // no program: CorvexDaemonStateEvent says the same.
    bool proxies_on_ = false;
    std::mutex service_event_lock_;  // the stop request comes on a thread of its own
    std::atomic<bool> stop_pending_{false};
    std::atomic<bool> shutdown_{false};
    // The driver's named events, held and handed to each run of the driver while the service
    // runs. Last, so that its watcher ends before what it looks at.
    std::unique_ptr<DriverEventKeeper> driver_events_;
};

}  // namespace korvell::corvexsvc
