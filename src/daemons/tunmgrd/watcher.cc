// The config watcher: each watched file that changed since the last pass goes to its loader. Its
// one row is portcontrol.cf, which the vpn tool hands to the driver. It runs at start-up and on the
// text command A.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"
#include "lib/libvpn/report.h"
#include "platform/process.h"

namespace korvell::tunmgrd {

using vpn::report;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr std::string_view kPortControlLoad = "portcontrol_load";

bool newer(const std::timespec& a, const std::optional<std::timespec>& kept) {
    return !kept || a.tv_sec > kept->tv_sec || (a.tv_sec == kept->tv_sec && a.tv_nsec > kept->tv_nsec);
}

}  // namespace

bool portcontrol_load(const std::string* /*path*/) {
    // The tool reads portcontrol.cf itself; a missing file still runs it, which clears the rules.
    const std::vector<std::string> argv = {user::path_vpn_exe(), std::string(kPortControlLoad)};
    auto process = platform::Process::start(argv);
    if (!process) {
        report(event::TunToolStartFailed, {arg::text(param::Slot1, argv[0])});
        return false;
    }
    process->wait(std::nullopt);
    return true;
}

bool Daemon::config_watcher() {
    bool all_loaded = true;
    std::lock_guard hold(watch_lock);
    for (auto& row : watched) {
        const std::string path = row.path();
        struct stat status {};
        int result = 0;
        do {
            result = ::stat(path.c_str(), &status);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (errno == ENOENT)
                row.loader(nullptr);
            else
                report(event::ConfigFileStatFailed,
                       {arg::text(param::Slot1, path), arg::error_number(param::Slot2, errno)});
            continue;
        }
        if (!newer(status.st_mtim, row.kept))
            continue;
        // A configuration writer holds the lock file: a changed file waits for a later pass.
        if (row.kept && user::config_dir_locked())
            continue;
        row.kept = status.st_mtim;
        if (!row.loader(&path)) {
            report(event::ConfigFileLoadFailed, {arg::text(param::Slot1, path)});
            all_loaded = false;
        }
    }
    // The NAT rules are a cluster's; without its command channel there are none to reload.
    return all_loaded;
}

}  // namespace korvell::tunmgrd
