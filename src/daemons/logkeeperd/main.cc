// logkeeper: the log service. It takes the events of every program on the log port, writes the
// binary log, its index and the text log, serves notify clients and rolls the logs over.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemons/logkeeperd/drvlog.h"
#include "daemons/logkeeperd/service.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/diskfull.h"
#include "lib/libuser/drvdev.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/render.h"
#include "lib/libuser/report.h"
#include "messages/catalogue.h"
#include "platform/host.h"
#include "platform/named_event.h"
#include "platform/resolver.h"
#include "platform/self.h"
#include "platform/service.h"
#include "platform/syslog.h"

namespace korvell::logkeeper {
namespace {

constexpr std::string_view kEventSource = "logkeeperd";
constexpr const char* kRecordSeparator = "\r\n";

// The stop request of the service manager or of a terminal; the main thread waits for it.
struct StopRequest {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;

    void request() {
        {
            std::lock_guard lock(mutex);
            requested = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return requested; });
    }
};

// What runs, reached from the end of the process that the service's stop watcher makes.
struct Running {
    std::mutex mutex;  // the stop request and the exit of the stop watcher may meet
    LogService* service = nullptr;
    DriverLog* driver_log = nullptr;
};

Running& running() {
    static Running state;
    return state;
}

// The driver log's threads report to the service: they are joined first, then the service
// writes what is queued and stops.
void stop_in_order() {
    auto& state = running();
    std::lock_guard hold(state.mutex);
    if (state.driver_log != nullptr)
        state.driver_log->stop();
    if (state.service != nullptr)
        state.service->stop();
}

ConfigReader runtime_config() {
    return {
        [](std::string_view key, int fallback) { return user::config_get_number(key, fallback); },
        [](std::string_view key, bool fallback) { return user::config_get_flag(key, fallback); },
        [](std::string_view key, std::string_view fallback) {
            return user::config_get_string(key, fallback);
        },
    };
}

std::uint32_t this_host_address() {
    const auto name = platform::host_name();
    if (!name)
        return 0;
    const auto found = platform::lookup_name(*name);
    return found.status == platform::LookupStatus::Found && !found.addresses.empty() ? found.addresses.front()
                                                                                     : 0;
}

std::optional<std::string> render_text(wire::Bytes messages) {
    const int language = user::translate_current_language();
    const auto text = user::translate_render_buffer(language, messages, kRecordSeparator);
    if (!text)
        return std::nullopt;
    return user::utf8_to_locale(*text, language);
}

// logkeeperd.logsystem: each rendered line goes to the system log at once.
void write_system_log(const Batch& batch) {
    const auto text = render_text(batch);
    if (!text)
        return;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find(kRecordSeparator);
        const auto line = rest.substr(0, end);
        if (!line.empty())
            platform::event_log_write(kEventSource, platform::LogSeverity::Information, line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + std::string_view(kRecordSeparator).size());
    }
}

void event_log(std::string_view text, bool error) {
    platform::event_log_write(
        kEventSource, error ? platform::LogSeverity::Error : platform::LogSeverity::Information, text);
}

bool load_dictionaries(const SettingValues& values) {
    platform::run_directory();  // where the shared resource strings go
    user::set_language_default(values.language);
    if (user::translate_load_language(0) == 0)
        return false;
    user::translate_load_resources(user::translate_current_language());
    return true;
}

int run(int argc, char** argv) {
    static StopRequest stop;
    platform::on_stop_request([] { stop.request(); });
    user::initlibuser();
    // Reports made before event reporting is opened still name this service.
    user::qovl_set_facility(user::kLogkeeperFacility);
    user::death_handler_install();
    const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
    // Started by the service control daemon, the service event ends it; by hand, SIGTERM does.
    if (user::is_managed_daemon(arguments) && user::daemonize(1, true, argc, argv) != 0)
        return 1;

    const auto address = this_host_address();
    ServiceHooks hooks;
    hooks.config = runtime_config();
    hooks.log_file = user::path_logfile();
    hooks.load_dictionaries = load_dictionaries;
    hooks.render = render_text;
    hooks.system_log = write_system_log;
    hooks.host_address = [address] { return address; };
    hooks.event_log = event_log;
    hooks.set_send_retry = user::msgIPC_set_send_retry;
    hooks.disk_full = [] { return user::disk_space_exhausted(); };
    hooks.process_id = platform::current_process_id();

    static LogService service(std::move(hooks));
    if (const auto failure = service.start(); failure != StartFailure::None)
        return static_cast<int>(failure);
    {
        std::lock_guard hold(running().mutex);
        running().service = &service;
    }
    user::at_process_end(stop_in_order);

    if (user::qovl_init(user::kLogkeeperFacility) < 0) {
        event_log("Could not start service, system stopped", true);
        service.stop();
        return static_cast<int>(StartFailure::Reporting);
    }
    if (auto ready = platform::NamedEvent::open(user::kLogkeeperEventName))
        ready->set();
    platform::report_service_state(platform::ServiceState::Running, "logkeeperd started and ready");
    if (!service.settings().log_system && !service.settings().log_text)
        user::translate_unload_all();

    // Driver records: without the device the service runs on without them. Opened under the
    // stop's lock, so that an end meanwhile still joins the threads it starts.
    static DriverLogStack driver_log;
    bool opened = false;
    int error = 0;
    {
        std::lock_guard hold(running().mutex);
        opened = open_driver_log(driver_log, runtime_config(), user::driver_device_path("VpnLog"));
        error = errno;
        running().driver_log = driver_log.log.get();
    }
    if (!opened) {
        user::qovl_event(msg::event::DeviceControlNotOpened,
                         {user::arg::error_number(msg::param::SystemError, error)});
        event_log("Could not start driver logging thread", true);
    }

    stop.wait();
    platform::report_service_state(platform::ServiceState::StopPending, "logkeeperd stopping");
    stop_in_order();
    return 0;
}

}  // namespace
}  // namespace korvell::logkeeper

int main(int argc, char** argv) {
    korvell::user::end_process(korvell::logkeeper::run(argc, argv));
}
