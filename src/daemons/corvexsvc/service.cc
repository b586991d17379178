#include "daemons/corvexsvc/service.h"

#include "daemons/corvexsvc/driver_events.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/libuser/daemon.h"
#include "lib/libuser/drvdev.h"
#include "lib/libvpn/keystore.h"
#include "platform/host.h"

namespace korvell::corvexsvc {
namespace {

using platform::EventReset;
using platform::NamedEvent;
using platform::ServiceState;
using user::qovl_param;
namespace arg = user::arg;

constexpr std::string_view kFirewallUpName = "CorvexFirewallUp";
constexpr std::string_view kFirewallDownName = "CorvexFirewallDown";
// The log service, waited for right after it is resumed.
constexpr std::string_view kLogServiceName = "logkeeper";
// Ended after the second list when that list will not stop by itself.
constexpr std::string_view kStatisticsName = "statsd";
// Never ended by the service; it is waited for like every other program.
constexpr std::string_view kSparedName = "gorvakd";
constexpr int kLogkeeperWaits = 2;
// The service manager's notification socket is the service's own: a program it starts must not
// report readiness or a stop in its name.
constexpr std::string_view kWithheldVariables[] = {"NOTIFY_SOCKET"};
constexpr unsigned kStartWaitHintMs = 30000;

qovl_param text_param(msg::Id name, const std::string& value) {
    return arg::text(name, value);
}

// The name as the lists compare it: exact, with ".exe" ignored.
bool is_program(const DaemonEntry& entry, std::string_view name) {
    return platform::without_exe(entry.process_name) == name;
}

std::optional<std::string> read_file(const std::string& path, int& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = errno != 0 ? errno : ENOENT;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Service::Service(Reporter& reporter, ServiceSetup setup) : reporter_(reporter), setup_(std::move(setup)) {}

void Service::report_status(ServiceState state, std::string_view text, int exit_code) {
    platform::report_service_state(state, text, exit_code);
    if (state == ServiceState::StartPending || state == ServiceState::StopPending)
        platform::extend_service_timeout(kStartWaitHintMs);
    reporter_.tell(Kind::Trace, msg::event::StatusReported,
                   "Reporting a status of " + std::to_string(exit_code) + " to Service Controller.",
                   {arg::integer(msg::param::ServiceState, static_cast<std::int32_t>(state))});
}

void Service::request_stop(bool shutdown) {
    if (shutdown) {
        shutdown_ = true;
        reporter_.tell(Kind::Trace, msg::event::ShutdownRequested,
                       "Received shutdown request from service controller.");
    } else {
        reporter_.tell(Kind::Trace, msg::event::StopRequested,
                       "Received stop request from service controller.");
    }
    if (!stop_pending_.exchange(true))
        platform::report_service_state(ServiceState::StopPending, "stopping");
    // A request that comes before the event exists is kept in stop_pending_ and set on creation.
    std::lock_guard guard(service_event_lock_);
    if (service_event_)
        service_event_->set();
}

int Service::create_events() {
    // Opening an event changes nothing in it, so a second instance may look at the service event
    // and the toggle event: the toggle event tells it that the first one runs, and it leaves
    // every event as it found it.
    {
        std::lock_guard guard(service_event_lock_);
        service_event_ = NamedEvent::create(user::kServiceEventName, EventReset::Manual, false);
    }
    if (!service_event_) {
        const int error = errno;
        reporter_.tell(Kind::Error, msg::event::ServiceEventFailed,
                       "Failed to create ServiceDoneEvent (" + std::to_string(error) + ")");
        return error;
    }
    bool existed = false;
    toggle_event_ = NamedEvent::create(user::kToggleEventName, EventReset::Manual, false, &existed);
    if (!toggle_event_) {
        const int error = errno;
        reporter_.tell(Kind::Error, msg::event::ToggleEventFailed,
                       "Failed to create DaemonToggleEvent (" + std::to_string(error) + ")");
        return error;
    }
    if (existed) {
        reporter_.tell(Kind::Error, msg::event::AlreadyRunning,
                       "DaemonToggleEvent already exists. Process already running.");
        toggle_event_.reset();
        std::lock_guard guard(service_event_lock_);
        service_event_.reset();
        return EEXIST;
    }
    logkeeper_event_ = NamedEvent::create(user::kLogkeeperEventName, EventReset::Manual, false);
    if (!logkeeper_event_) {
        const int error = errno;
        reporter_.tell(Kind::Error, msg::event::ServiceEventFailed,
                       "Failed to create LogkeeperReadyEvent (" + std::to_string(error) + ")");
        return error;
    }
    logkeeper_event_->reset();
    firewall_up_ = NamedEvent::create(kFirewallUpName, EventReset::Auto, false);
    firewall_down_ = NamedEvent::create(kFirewallDownName, EventReset::Auto, false);
    state_event_ = NamedEvent::create(user::kStateEventName, EventReset::Manual, false);
    if (!firewall_up_ || !firewall_down_ || !state_event_) {
        const int error = errno;
        reporter_.tell(Kind::Error, msg::event::StateEventFailed,
                       "Failed to create FirewallStateEvent (" + std::to_string(error) + ")");
        return error;
    }
    if (stop_pending_)
        service_event_->set();
    return 0;
}

bool Service::make_driver_events() {
    if (setup_.driver_binding != kEventTakingBinding)
        return true;
    DriverKeeperSetup keeper;
    keeper.open = [] { return user::vpn_open_ioctl_raw(); };
    keeper.stopping = [this] { return stop_pending_.load(); };
    driver_events_ = std::make_unique<DriverEventKeeper>(reporter_, std::move(keeper));
    if (driver_events_->start())
        return true;
    driver_events_.reset();
    reporter_.tell(Kind::Error, msg::event::DriverEventsFailed, "Unable to create Windows 9x driver events.");
    return false;
}

std::vector<DaemonEntry> Service::read_list(const std::string& path) {
    reporter_.tell(Kind::Trace, msg::event::ListOpening, "Opening " + path + ".",
                   {text_param(msg::param::ListFile, path)});
    int error = 0;
    const auto text = read_file(path, error);
    if (!text) {
        reporter_.tell(
            Kind::Trace, msg::event::ListUnreadable,
            "Could not open " + path + " (errno = " + std::to_string(error) + ")",
            {text_param(msg::param::ListFile, path), arg::error_number(msg::param::CreateError, error)});
        return {};
    }
    ListNotes notes;
    notes.line_read = [&](std::string_view line) {
        const std::string command(line);
        reporter_.tell(Kind::Trace, msg::event::ListLineRead, "Command line is " + command,
                       {text_param(msg::param::CommandLine, command)});
    };
    notes.accepted = [&](const DaemonEntry& entry) {
        std::string expanded;
        for (const auto& argument : entry.argv)
            expanded += (expanded.empty() ? "" : " ") + argument;
        reporter_.tell(Kind::Trace, msg::event::ListLineExpanded, "expanded command line is: " + expanded,
                       {text_param(msg::param::CommandLine, expanded)});
        reporter_.tell(Kind::Trace, msg::event::ListProcessName, "Process name is " + entry.process_name,
                       {text_param(msg::param::ProcessName, entry.process_name)});
    };
    notes.too_long = [&](std::string_view line) {
        const std::string command(line);
        reporter_.tell(
            Kind::Always, msg::event::ListLineTooLong, "Line too long, ignored: " + command,
            {text_param(msg::param::ListFile, path), text_param(msg::param::CommandLine, command)});
    };
    notes.list_full = [&](std::size_t skipped) {
        reporter_.tell(
            Kind::Always, msg::event::ListFull,
            path + " holds more than 50 programs; " + std::to_string(skipped) + " lines were ignored.",
            {text_param(msg::param::ListFile, path),
             arg::integer(msg::param::ProcessIndex, static_cast<std::int32_t>(skipped))});
    };
    return parse_list(*text, setup_.environment, notes);
}

std::optional<int> Service::create_list(const std::vector<DaemonEntry>& entries, List& into) {
    for (const auto& entry : entries) {
        reporter_.tell(Kind::Trace, msg::event::ProcessCreating, "Creating process " + entry.command_line,
                       {text_param(msg::param::CommandLine, entry.command_line)});
        std::optional<platform::Process> process;
        auto program = platform::find_program(entry.argv[0], setup_.program_directories);
        if (program) {
            auto argv = entry.argv;
            argv[0] = *program;
            process = platform::Process::create_suspended(argv, kWithheldVariables);
        }
        if (!process) {
            const int error = errno != 0 ? errno : ENOENT;
            reporter_.tell(
                Kind::Always, msg::event::ProcessNotCreated,
                "Failed to create process " + entry.command_line + " (error = " + std::to_string(error) + ")",
                {text_param(msg::param::CommandLine, entry.command_line),
                 arg::error_number(msg::param::CreateError, error)});
            return error;
        }
        into.push_back({entry, std::move(*process)});
    }
    return std::nullopt;
}

void Service::wait_for_log_service() {
    bool ready = false;
    for (int i = 0; i < kLogkeeperWaits && !ready; ++i) {
        ready = logkeeper_event_->wait(setup_.logkeeper_wait) == platform::WaitResult::Signaled;
        report_status(ServiceState::Running, "waiting for the log service");
    }
    // Told whether trace is on or not: a start that goes on without the log service shows here.
    reporter_.tell(Kind::Always, ready ? msg::event::LogServiceReady : msg::event::LogServiceNotReady,
                   std::string("LogkeeperReadyEvent Signaled = ") + (ready ? "TRUE" : "FALSE"));
    if (!reporter_.connected())
        reporter_.connect();
}

void Service::resume_start_list() {
    for (auto& started : start_list_) {
        reporter_.tell(Kind::Trace, msg::event::DaemonStarted, "Starting " + started.entry.command_line + ".",
                       {text_param(msg::param::CommandLine, started.entry.command_line)});
        started.resumed = started.process.resume();
        if (is_program(started.entry, kLogServiceName))
            wait_for_log_service();
    }
}

void Service::terminate(List& list, bool spare_gorvakd) {
    List kept;
    for (auto& started : list) {
        // Only a running one is spared: one still held would never run, and the stop would
        // wait for it for ever.
        if (spare_gorvakd && started.resumed && is_program(started.entry, kSparedName)) {
            kept.push_back(std::move(started));
            continue;
        }
        reporter_.tell(Kind::Trace, msg::event::DaemonTerminated,
                       "Terminating " + started.entry.process_name + ".",
                       {text_param(msg::param::ProcessName, started.entry.process_name)});
        started.process.terminate();
    }
    // What is spared is still waited for at the stop.
    list = std::move(kept);
}

void Service::terminate_all() {
    terminate(proxies_, false);
    terminate(start_list_, true);
}

void Service::wait_all(List& list) {
    std::vector<platform::Process*> processes;
    for (auto& started : list)
        processes.push_back(&started.process);
    platform::Process::wait_all(processes, std::nullopt);
}

void Service::start_proxies() {
    reporter_.tell(Kind::Trace, msg::event::ProxiesStarting, "Creating proxy processes.");
    const auto entries = read_list(setup_.proxy_list);
    firewall_up_->set();
    List created;
    if (const auto error = create_list(entries, created)) {
        const std::string command = entries[created.size()].command_line;
        reporter_.tell(Kind::Error, msg::event::ProxyNotCreated, "Could not create proxy: " + command + ".",
                       {text_param(msg::param::CommandLine, command),
                        arg::error_number(msg::param::CreateError, *error)});
        terminate(created, false);
        return;
    }
    for (std::size_t i = 0; i < created.size(); ++i) {
        reporter_.tell(Kind::Trace, msg::event::ProgramStarted, "Starting process " + std::to_string(i) + ".",
                       {arg::integer(msg::param::Count, static_cast<std::int32_t>(i))});
        created[i].resumed = created[i].process.resume();
    }
    proxies_ = std::move(created);
    proxies_on_ = true;
    state_event_->set();
}

void Service::stop_proxies() {
    firewall_down_->set();
    reporter_.tell(Kind::Trace, msg::event::ProxiesStopping, "Waiting for proxies to stop.");
    std::vector<platform::Process*> processes;
    for (auto& started : proxies_)
        processes.push_back(&started.process);
    if (!platform::Process::wait_all(processes, setup_.proxy_stop_wait)) {
        terminate(proxies_, false);
        for (auto it = start_list_.begin(); it != start_list_.end(); ++it) {
            if (is_program(it->entry, kStatisticsName)) {
                reporter_.tell(Kind::Trace, msg::event::DaemonTerminated,
                               "Terminating " + it->entry.process_name + ".",
                               {text_param(msg::param::ProcessName, it->entry.process_name)});
                it->process.terminate();
                start_list_.erase(it);
                break;
            }
        }
    }
    proxies_.clear();
    proxies_on_ = false;
    state_event_->reset();
}

void Service::toggle_proxies() {
    // A reset right after the set still wakes every waiter, so the list's own watchers see it.
    toggle_event_->reset();
    if (proxies_on_)
        stop_proxies();
    else
        start_proxies();
}

void Service::make_keystore() {
    switch (vpn::keystore_create_if_absent()) {
        case vpn::KeystoreMade::Created:
            reporter_.tell(Kind::Trace, msg::event::KeystoreCreated, "Created keystore.cf");
            break;
        case vpn::KeystoreMade::Failed:
            reporter_.tell(Kind::Error, msg::event::KeystoreNotCreated, "Failed to create keystore.cf");
            break;
        case vpn::KeystoreMade::Existed:
            break;
    }
}

int Service::run() {
    reporter_.tell(Kind::Trace, msg::event::ServiceEntered, "Entered ServiceMain");
    report_status(ServiceState::StartPending, "starting");
    int exit_code = create_events();
    if (exit_code != 0) {
        // Nothing was started, and an instance that runs already keeps its events as they are.
        report_status(ServiceState::Stopped, "stopped", exit_code);
        return exit_code;
    }
    if (!make_driver_events()) {
        report_status(ServiceState::Stopped, "stopped", 0);
        return 0;
    }
    // After the events, so that a refused second instance makes nothing.
    make_keystore();
    report_status(ServiceState::StartPending, "reading the start list");
    reporter_.tell(Kind::Trace, msg::event::ListOpening, "Getting processes.");
    const auto entries = read_list(setup_.start_list);
    report_status(ServiceState::StartPending, "starting the daemons");
    reporter_.tell(Kind::Trace, msg::event::ListStarting, "Starting processes.");
    const auto failure = create_list(entries, start_list_);
    report_status(ServiceState::Running, "running");
    if (!failure) {
        // Dialled before the daemons run, which may need the line. Not after a failed start list:
        // its processes are ended and the service stops, so no daemon would use the line.
        auto dial = setup_.dial;
        dial.stopping = [this] { return service_event_->is_set(); };
        dial_keeper_ = std::make_unique<DialKeeper>(reporter_, std::move(dial));
        dial_keeper_->start();
    }

    if (service_event_->is_set()) {
        reporter_.tell(Kind::Trace, msg::event::ShutdownWhileStarting,
                       "Shutdown received while initializing RAS.");
        terminate_all();
    } else if (failure) {
        terminate_all();
        exit_code = *failure;
    } else {
        resume_start_list();
    }

    if (exit_code == 0) {
        NamedEvent* waited[] = {&*service_event_, &*toggle_event_};
        for (;;) {
            reporter_.tell(Kind::Trace, msg::event::WaitingForEvents, "Waiting for events.");
            platform::WaitResult result;
            const auto which = NamedEvent::wait_any(waited, std::nullopt, &result);
            if (!which) {
                platform::sleep_for_milliseconds(
                    static_cast<std::uint64_t>(setup_.failed_wait_pause.count()));
                continue;
            }
            if (*which == 0)
                break;
            toggle_proxies();
        }
    }

    // The watchers end before the events they look at go.
    dial_keeper_.reset();
    // The daemons that are not managed wait on the toggle event: they end too.
    toggle_event_->set();
    logkeeper_event_.reset();
    if (shutdown_) {
        {
            std::lock_guard guard(service_event_lock_);
            service_event_.reset();
        }
        toggle_event_.reset();
        firewall_up_.reset();
        firewall_down_.reset();
        return exit_code;
    }
    report_status(ServiceState::StopPending, "stopping the daemons");
    wait_all(proxies_);
    wait_all(start_list_);
    service_event_->reset();
    toggle_event_->reset();
    toggle_event_.reset();
    report_status(ServiceState::Stopped, "stopped", exit_code);
    reporter_.tell(Kind::Trace, msg::event::ServiceReturned, "Returned from ServiceMain");
    return exit_code;
}

}  // namespace korvell::corvexsvc
