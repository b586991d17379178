// plmxfuse: the packet driver over the hook library plmxhook. It loads the hook, exchanges the
// tables with it, serves the driver's devices, and once the engine's events exist tells the
// hook to bind the adapters. Readiness is reported (sd_notify) then; SIGTERM detaches from the
// hook, which leaves every adapter as it was. What a killed run left is undone at the next
// start. Without the hook (or with another version of it) the driver says so, serves its
// devices and protects nothing; its log tells the hook's state.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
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
#include "driver/linux/fd.h"
#include "driver/win98/fuser/control.h"
#include "driver/win98/fuser/fuser.h"
#include "driver/winnt/support/workers.h"
#include "lib/libuser/errors.h"
#include "platform/loadable.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/system_version.h"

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

linuxdrv::Fd g_wake;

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
    const std::uint64_t one = 1;
    if (::write(g_wake.get(), &one, sizeof one) < 0 && errno != EAGAIN)
        std::fprintf(stderr, "plmxfuse: cannot wake the worker: %s\n",
                     korvell::user::error_text(errno).c_str());
}

// Serves until the stop signal: pumps the deferred items, and tries readiness every interval.
void serve(int stop_fd, linuxdrv::DeviceServer& devices, std::chrono::milliseconds interval) {
    const linuxdrv::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    for (const int fd : {stop_fd, g_wake.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }
    using Clock = std::chrono::steady_clock;
    auto next_attempt = Clock::now() + interval;
    bool ready = false;
    bool said_unhooked = false;
    for (;;) {
        int timeout_ms = static_cast<int>(kIdleLook.count());
        if (!ready) {
            if (Clock::now() >= next_attempt) {
                // Ready once the hook has put every adapter's frames through the driver.
                const bool hooked_now = devices.make_ready([] {
                    ndis::SetDriverReady(true);
                    return fuser::FuserSetEngineReady(true);
                });
                if (hooked_now) {
                    ready = true;
                    sd_notify(0, "READY=1");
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
                timeout_ms = static_cast<int>(
                    std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kIdleLook.count()));
            }
        }
        epoll_event events[2];
        const int count = ::epoll_wait(epoll.get(), events, 2, timeout_ms);
        if (count < 0 && errno != EINTR)
            return;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == stop_fd)
                return;
            std::uint64_t value = 0;
            if (::read(g_wake.get(), &value, sizeof value) < 0 && errno != EAGAIN)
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
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const linuxdrv::Fd stop_fd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    g_wake = linuxdrv::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd.valid() || !g_wake.valid()) {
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
    linuxdrv::DeviceServer devices(device_settings);
    if (fuser::FuserLoad(system) != engine::NtStatus::Success) {
        std::fprintf(stderr,
                     "plmxfuse: this system or the hook plmxhook cannot be used; no traffic is protected\n");
    } else if (!devices.start()) {
        std::fprintf(stderr, "plmxfuse: cannot create the driver's devices in the run directory: %s\n",
                     korvell::user::error_text(errno).c_str());
    } else {
        if (!fuser::FuserHooked())
            std::fprintf(stderr, "plmxfuse: running without the hook plmxhook; no traffic is protected\n");
        serve(stop_fd.get(), devices, interval);
        sd_notify(0, "STOPPING=1");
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
