// plmxfuse: the packet driver over the hook library plmxhook. It loads the hook, exchanges the
// tables with it, serves the driver's devices, and once the engine's events exist tells the
// hook to bind the adapters. Readiness is reported to the service manager then; SIGTERM detaches
// from the hook, which leaves every adapter as it was. What a killed run left is undone at the
// next start. Without the hook (or with another version of it) the driver says so and does not
// load.
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/common/host.h"
#include "driver/linux/adapter_state.h"
#include "driver/linux/devices.h"
#include "driver/linux/driver.h"
#include "driver/linux/engine_host.h"
#include "driver/win98/fuser/control.h"
#include "driver/win98/fuser/fuser.h"
#include "driver/winnt/support/workers.h"
#include "lib/libuser/errors.h"
#include "platform/loadable.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/system_version.h"
#include "platform/wait_set.h"

namespace korvell::plmxfuse {

namespace {

constexpr std::string_view kParameterKey = R"(System\CurrentControlSet\Services\plmxfuse\Parameters)";
constexpr std::uint32_t kMtuReductionCap = 1000;
constexpr std::uint32_t kStartupIntervalCapMs = 60000;
constexpr std::chrono::milliseconds kReadyRetryFloor{100};
// Held while a driver runs in this install directory, whichever binding; a driver that dies
// lets go of it.
constexpr std::string_view kInstanceLock = "plmxvpn";
// The kernels the binding and its hook run on: from the first with every service of the
// hook's frame redirection (clsact, redirection to ingress, filter programs by id), 4.13.
constexpr std::uint32_t kKernelLowest = 4 << 8 | 13;
constexpr std::uint32_t kKernelHighest = 0xFFFF;
constexpr unsigned kMinorLargest = 0xFF;
// How often the worker looks for idle work (the purge, the engine's deferred work) when no
// frame gives it a turn.
constexpr std::chrono::milliseconds kIdleLook{1000};
// What the worker waits on.
enum class Source : std::uint64_t { Stop, Wake };

platform::Wakeup* g_wake = nullptr;

std::optional<std::uint32_t> parameter(std::string_view name) {
    return platform::registry_get_number(platform::Hive::Machine, kParameterKey, name);
}

// The engine's host, with deferred work and purges run as the binding's items, and the events
// the binding's own until the service hands its named ones over.
class FuserHost final : public linuxdrv::LinuxHost {
  public:
    engine::NtStatus EventCreate(engine::EventId event) override { return fuser::FuserCreateEvent(event); }
    void EventSet(engine::EventId event) override { fuser::FuserSetEvent(event); }
    void EventReset(engine::EventId event) override { fuser::FuserResetEvent(event); }
    engine::NtStatus DeferCall(engine::DeferredFunction function, void* argument) override {
        return fuser::FuserSchedule(function, argument, nullptr);
    }
    void ScheduleMemoryPurge() override { fuser::FuserScheduleMemoryPurge(); }
};

// The kernel's version as the binding's gate reads it: major << 8 | minor.
std::uint32_t kernel_version() {
    const auto version = platform::system_version();
    if (!version)
        return 0;
    return version->major << 8 | std::min(version->minor, kMinorLargest);
}

void message_box(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "plmxfuse: %s: %s", caption.c_str(), text.c_str());
    syslog(LOG_ERR, "%s: %s", caption.c_str(), text.c_str());
}

void wake() {
    if (!g_wake->signal())
        std::fprintf(stderr, "plmxfuse: cannot wake the worker: %s\n",
                     korvell::user::error_text(errno).c_str());
}

// Serves until the stop signal: pumps the deferred items, and tries readiness every interval.
void serve(platform::WaitSet& waits, linuxdrv::DeviceServer& devices, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    auto next_attempt = Clock::now() + interval;
    bool ready = false;
    bool said_unhooked = false;
    for (;;) {
        std::chrono::milliseconds timeout = kIdleLook;
        if (!ready) {
            if (Clock::now() >= next_attempt) {
                // Ready once the hook has put every adapter's frames through the driver.
                const bool hooked_now = devices.make_ready([] {
                    ndis::SetDriverReady(true);
                    return fuser::FuserSetEngineReady(true);
                });
                if (hooked_now) {
                    ready = true;
                    platform::report_service_state(platform::ServiceState::Running, "plmxfuse ready");
                    std::fprintf(stderr, "plmxfuse: ready\n");
                } else if (!said_unhooked) {
                    said_unhooked = true;
                    std::fprintf(stderr,
                                 "plmxfuse: the hook has not taken every adapter yet; trying again\n");
                }
                next_attempt = Clock::now() + std::max(interval, kReadyRetryFloor);
            }
            if (!ready) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_attempt - Clock::now());
                timeout = std::clamp(left, std::chrono::milliseconds::zero(), kIdleLook);
            }
        }
        std::array<platform::ReadyDescriptor, 2> ready_now;
        const int count = waits.wait(ready_now, timeout);
        if (count < 0)
            return;
        for (int i = 0; i < count; ++i) {
            if (static_cast<Source>(ready_now[i].tag) == Source::Stop)
                return;
            if (!g_wake->clear())
                return;
        }
        fuser::FuserKickIdle();
        fuser::FuserPump();
    }
}

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: plmxfuse\n");
        return 2;
    }
    linuxdrv::DriverSettings settings;
    settings.prevent_non_ip = parameter("PreventNonIp");
    settings.mtu_reduction = std::min(parameter("MTUAdj").value_or(0), kMtuReductionCap);
    std::chrono::milliseconds interval{5000};
    if (const auto value = parameter("StartupInterval"))
        interval = std::chrono::milliseconds(std::min(*value, kStartupIntervalCapMs));
    auto instance = platform::NamedMutex::create(kInstanceLock);
    if (!instance || !instance->try_lock()) {
        std::fprintf(
            stderr, "plmxfuse: another packet driver is running for this install directory; stop it first\n");
        return 1;
    }
    // A killed run's hooks drop every frame and its adapters keep their raised switches: mended
    // before the hook binds anything.
    linuxdrv::DetachAll(linuxdrv::AdapterStateFile());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const auto stop = platform::stop_request_descriptor();
    // Outlives every user: the binding and the hook are gone before main returns.
    platform::Wakeup woken;
    g_wake = &woken;
    platform::WaitSet waits;
    if (!stop || !woken.valid() || !waits.valid() ||
        !waits.add(stop.get(), static_cast<std::uint64_t>(Source::Stop)) ||
        !waits.add(woken.fd(), static_cast<std::uint64_t>(Source::Wake))) {
        std::fprintf(stderr, "plmxfuse: cannot wait for signals: %s\n",
                     korvell::user::error_text(errno).c_str());
        return 1;
    }

    // A missing hook is the binding's to report, as one whose version differs.
    const auto hook = platform::LoadedLibrary::load("plmxhook");
    fuser::System system;
    system.vmm_version = kernel_version;
    system.lowest_version = kKernelLowest;
    system.highest_version = kKernelHighest;
    if (hook) {
        system.hook_version =
            reinterpret_cast<fuser::HookVersionFunction>(hook->function(fuser::kHookVersionSymbol));
        system.hook_exchange =
            reinterpret_cast<fuser::HookExchangeFunction>(hook->function(fuser::kHookExchangeSymbol));
        system.hook_unload =
            reinterpret_cast<fuser::HookUnloadFunction>(hook->function(fuser::kHookUnloadSymbol));
    }
    system.message_box = message_box;
    system.queued = wake;
    system.open_event = linuxdrv::DeviceEventCreate;
    system.set_event = linuxdrv::DeviceEventSet;
    system.reset_event = linuxdrv::DeviceEventReset;

    FuserHost host;
    engine::SysSetHost(&host);
    if (!linuxdrv::EngineStart(settings)) {
        host.stop();
        engine::SysSetHost(nullptr);
        return 1;
    }
    int code = 1;
    linuxdrv::DeviceSettings device_settings;
    device_settings.group = linuxdrv::ProductGroup();
    device_settings.dispatch = fuser::FuserControlDispatch;
    // The shared device server maps the log buffer (a memfd, not physical memory) for the log
    // device's reader, as for the other driver; a reader that copies works as well.
    linuxdrv::DeviceServer devices(device_settings);
    if (fuser::FuserLoad(system) != engine::NtStatus::Success) {
        std::fprintf(stderr,
                     "plmxfuse: this system or the hook plmxhook cannot be used; no traffic is protected\n");
    } else if (!devices.start()) {
        std::fprintf(stderr, "plmxfuse: cannot create the driver's devices in the run directory: %s\n",
                     korvell::user::error_text(errno).c_str());
    } else {
        serve(waits, devices, interval);
        platform::report_service_state(platform::ServiceState::StopPending, "plmxfuse stopping");
        code = 0;
    }
    fuser::FuserUnload();
    fuser::FuserPump();
    devices.stop();
    ndis::SetDriverReady(false);
    linuxdrv::EngineStop();
    host.stop();
    engine::SysSetHost(nullptr);
    return code;
}

}  // namespace korvell::plmxfuse

int main(int argc, char** argv) {
    return korvell::plmxfuse::main(argc, argv);
}
