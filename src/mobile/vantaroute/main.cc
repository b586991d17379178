// vantaroute: the routing daemon. It puts back the DNS and WINS settings that an earlier run
// left, serves the client API library's requests on its port, starts the registry watchers
// and then watches the machine's addresses on the main thread.
#include <span>
#include <thread>

#include "lib/libuser/config.h"
#include "lib/libuser/daemon.h"
#include "lib/libuser/event.h"
#include "lib/libvpnapi/channel.h"
#include "messages/catalogue.h"
#include "mobile/vantaroute/requests.h"
#include "mobile/vantaroute/texts.h"
#include "mobile/vantaroute/watchers.h"
#include "platform/service.h"

namespace korvell::vantaroute {
namespace {

constexpr std::string_view kDebugKey = "vantaroute.debug";

Daemon* g_daemon = nullptr;

// At every orderly end, the settings go back as they were before the client changed them.
void restore_at_exit() {
    if (g_daemon != nullptr) {
        g_daemon->dns.restore_wins();
        g_daemon->dns.restore_dns();
    }
}

int run(int argc, char** argv) {
    // A stop request puts the settings back (the end handler below) and ends at once.
    platform::on_stop_request([] { user::end_process(0); });
    user::initlibuser();
    user::qovl_init(msg::facility::Vantaroute);
    user::death_handler_install();
    const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
    // Started by the service control daemon, the service event ends it; by hand, SIGTERM does.
    if (user::is_managed_daemon(arguments) && user::daemonize(0, false, argc, argv) != 0) {
        log_message("610 Internal error: daemonize fails");
        return 1;
    }
    static Daemon daemon(system_routes(), system_dns());
    daemon.debug = user::config_get_flag(kDebugKey, false);
    log_text(Text::Starting);
    daemon.dns.restore_wins();
    daemon.dns.restore_dns();
    g_daemon = &daemon;
    user::at_process_end(restore_at_exit);

    vpnapi::vpncomm_reset(kOwnId);
    auto& channel = vpnapi::channel();
    channel.config_number = vpnapi::configured_number;
    vpnapi::ListenRow row;
    row.peer = kClientId;
    row.handler = [](vpnapi::ConnHandle conn) { DispatchApiRequest(daemon, std::move(conn)); };
    channel.listen.push_back(std::move(row));
    if (vpnapi::vpncomm_init() != 1) {
        log_error(Text::NoCommunication, errno);
    } else {
        try {
            std::thread(vpnapi::vpncomm_server_loop).detach();
        } catch (const std::system_error&) {
            log_text(Text::NoThread);
        }
    }
    SyncRegistryThreads(daemon.debug);
    IpHelperLoop(kMaxAddresses);
}

}  // namespace
}  // namespace korvell::vantaroute

int main(int argc, char** argv) {
    korvell::user::end_process(korvell::vantaroute::run(argc, argv));
}
