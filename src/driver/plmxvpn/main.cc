// plmxvpn: interposes on the host's Ethernet adapters and runs every frame through the packet
// engine. Readiness is reported to the service manager once frames are redirected; SIGTERM
// stops it and leaves every adapter as it was. `plmxvpn --detach` mends the adapters after a
// kill.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/linux/adapter_state.h"
#include "driver/linux/driver.h"
#include "driver/winnt/support/soft_offload.h"
#include "lib/libuser/errors.h"
#include "platform/dirs.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace korvell::plmxvpn {

namespace {

constexpr std::string_view kParameterKey = R"(System\CurrentControlSet\Services\plmxvpn\Parameters)";
constexpr std::uint32_t kScaleFactorCap = 62;
constexpr std::uint32_t kMtuReductionCap = 1000;
// StartupInterval, in milliseconds: 5 seconds unless set (tests set 0); at most a minute.
constexpr std::uint32_t kStartupIntervalCapMs = 60000;
// Held while a driver runs in this install directory, whichever binding; a driver that dies
// lets go of it.
constexpr std::string_view kInstanceLock = "plmxvpn";

std::optional<std::uint32_t> parameter(std::string_view name) {
    return platform::registry_get_number(platform::Hive::Machine, kParameterKey, name);
}

linuxdrv::DriverSettings settings() {
    linuxdrv::DriverSettings result;
    result.prevent_non_ip = parameter("PreventNonIp");
    result.mtu_reduction = std::min(parameter("MTUAdj").value_or(0), kMtuReductionCap);
    result.scale_factor = std::min(parameter("ScaleFactor").value_or(0), kScaleFactorCap);
    result.adapters.bridges = parameter("BindBridges").value_or(0) != 0;
    // The IPsec task in software, with its six capability words; off without them.
    if (const auto words =
            platform::registry_get_string(platform::Hive::Machine, kParameterKey, "SoftwareIpsecOffload")) {
        result.software_offload = ndis::ParseIpsecCapabilities(*words);
        if (!result.software_offload)
            std::fprintf(stderr, "plmxvpn: SoftwareIpsecOffload needs six numbers; the offload stays off\n");
    }
    if (const auto interval = parameter("StartupInterval"))
        result.startup_interval = std::chrono::milliseconds(std::min(*interval, kStartupIntervalCapMs));
    result.store_scale_factor = [](std::uint32_t scale) {
        return platform::registry_set_number(platform::Hive::Machine, kParameterKey, "ScaleFactor", scale);
    };
    // Adapters named one by one, in place of every Ethernet one.
    result.adapters.named = linuxdrv::adapter_names(
        platform::registry_get_string(platform::Hive::Machine, kParameterKey, "Adapters").value_or(""));
    result.state_file = linuxdrv::AdapterStateFile();
    return result;
}

int usage() {
    std::fprintf(stderr, "usage: plmxvpn [--detach]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const auto chosen = settings();
    const bool detach = argc == 2 && std::string_view(argv[1]) == "--detach";
    if (argc != 1 && !detach)
        return usage();
    auto instance = platform::NamedMutex::create(kInstanceLock);
    if (!instance || !instance->try_lock()) {
        std::fprintf(stderr,
                     "plmxvpn: another plmxvpn is running for this install directory; stop it first\n");
        return 1;
    }
    if (detach) {
        const int mended = linuxdrv::DetachAll(chosen.state_file);
        if (mended < 0) {
            std::fprintf(stderr, "plmxvpn: cannot reach the adapters through rtnetlink: %s\n",
                         korvell::user::error_text(errno).c_str());
            return 1;
        }
        std::printf("plmxvpn: %d adapters released\n", mended);
        return 0;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const auto stop = platform::stop_request_descriptor();
    if (!stop) {
        std::fprintf(stderr, "plmxvpn: cannot wait for signals: %s\n",
                     korvell::user::error_text(errno).c_str());
        return 1;
    }
    const int code = linuxdrv::RunDriver(chosen, stop.get(), [] {
        platform::report_service_state(platform::ServiceState::Running, "plmxvpn ready");
        std::fprintf(stderr, "plmxvpn: ready\n");
    });
    platform::report_service_state(platform::ServiceState::StopPending, "plmxvpn stopping");
    return code;
}

}  // namespace korvell::plmxvpn

int main(int argc, char** argv) {
    return korvell::plmxvpn::main(argc, argv);
}
