// corvexsvc: the Korvell Client VPN service. It runs under the service manager (or by hand),
// starts the daemons of its start lists and stops them again on SIGTERM.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/corvexsvc/reporter.h"
#include "daemons/corvexsvc/service.h"
#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "platform/no_case.h"
#include "platform/service.h"

namespace korvell::corvexsvc {
namespace {

constexpr std::string_view kDefaultServiceName = "Korvell Client VPN";
constexpr std::size_t kServiceNameSize = 261;
constexpr int kServiceNameMissingExit = 1;

std::atomic<Service*> g_service{nullptr};
// A stop request that came before the service object existed; the service takes it up at once.
std::atomic<bool> g_stop_requested{false};

// -d turns trace on; -i, -a, -p and -r take a number that changes nothing; "stop" is for a
// service manager that cannot stop a service itself, and has no effect here.
bool trace_option(const std::vector<std::string>& arguments, bool trace) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (platform::equal_ignoring_case(option, "-d")) {
            trace = true;
        } else if (platform::equal_ignoring_case(option, "-i") ||
                   platform::equal_ignoring_case(option, "-a") ||
                   platform::equal_ignoring_case(option, "-p") ||
                   platform::equal_ignoring_case(option, "-r")) {
            if (i + 1 < arguments.size())
                ++i;
        }
    }
    return trace;
}

std::string service_name() {
    char value[kServiceNameSize] = {};
    if (user::inifile_get_value(user::path_machine_cf(), "ServiceName", value) < 0)
        return std::string(kDefaultServiceName);
    return value;
}

int run(int argc, char** argv) {
    // First, before any thread starts: every thread leaves the stop signals to the watcher.
    platform::on_stop_request([] {
        g_stop_requested = true;
        if (Service* service = g_service.load())
            service->request_stop(false);
    });
    user::qovl_set_facility(kServiceFacility);
    user::initlibuser();
    const std::vector<std::string> arguments(argv, argv + argc);

    Reporter reporter;
    bool trace = user::config_get_number("corvexsvc.debug", 0) != 0;
    trace = trace_option(arguments, trace);
    trace = user::config_get_flag("tervanesvc.debug", trace);
    reporter.set_trace(trace);
    if (!reporter.connect())
        reporter.tell(Kind::Trace, msg::event::ReportingNotConnected,
                      "Service " + std::string(kProgramName) + " failed openQOVLlog");
    reporter.tell(Kind::Trace, msg::event::ProgramStarted,
                  "Service " + std::string(kProgramName) + " started",
                  {user::arg::text(msg::param::Object, kProgramName.data())});

    if (service_name().empty()) {
        reporter.tell(
            Kind::Error, msg::event::ServiceNameMissing,
            "The firewall service cannot be started. The file " + user::path_machine_cf() +
                " does not contain a ServiceName=xxx parameter where xxx is the name of the firewall "
                "service.");
        return kServiceNameMissingExit;
    }

    ServiceSetup setup;
    setup.start_list = user::path_startgw_cmd();
    setup.proxy_list = user::path_rstartgw_cmd();
    setup.program_directories = {user::bin_dir()};
    setup.dial.entries = dial_entries(user::config_get_string("ras.entry"));
    setup.driver_binding = user::driver_binding();
    Service service(reporter, std::move(setup));
    g_service = &service;
    // Either this or the stop watcher sees the other's write: the request is never lost.
    if (g_stop_requested)
        service.request_stop(false);
    const int exit_code = service.run();
    g_service = nullptr;
    reporter.tell(Kind::Trace, msg::event::ServiceExited, "Service " + std::string(kProgramName) + " exited");
    user::qovl_close();
    return exit_code;
}

}  // namespace
}  // namespace korvell::corvexsvc

int main(int argc, char** argv) {
    korvell::user::end_process(korvell::corvexsvc::run(argc, argv));
}
