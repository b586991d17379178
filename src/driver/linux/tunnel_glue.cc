#include "driver/linux/tunnel_glue.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/common/crypto_handoff.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpntunnel.h"
#include "driver/linux/devices.h"
#include "lib/libvpn/crypto_ring.h"
#include "platform/descriptor.h"
#include "platform/named_event.h"
#include "platform/scheduling.h"

namespace korvell::linuxdrv {

namespace {

// While packets flow, the daemon's next result is usually microseconds away: the crypto thread
// watches for it this long before it sleeps, which saves a wake-up on both sides
// (platform::SpinningWaiter).
constexpr auto kReturnSpin = std::chrono::microseconds(50);

// The crypto area and the sweep thread, for as long as the tunnel side runs.
struct TunnelGlueState {
    std::mutex lock;
    platform::UniqueFd area_fd;
    std::span<std::uint8_t> area;
    // The crypto thread's own handle of SyncDriverEvent, opened on its first wait.
    std::mutex event_lock;
    std::optional<platform::NamedEvent> sync_driver;
    platform::SpinningWaiter sync_waiter{kReturnSpin};

    std::mutex sweep_lock;
    std::condition_variable sweep_wake;
    bool sweep_stop = false;
    std::thread sweeper;
    std::atomic<std::uint64_t> sweeps{0};
};
TunnelGlueState& glue() {
    static TunnelGlueState state;
    return state;
}

// The daemon sets SyncDriverEvent after it filled a return slot; the thread resets it before it
// serves the ring, so a set that comes while it serves is kept for its next wait.
engine::SyncWait wait_sync_driver(std::chrono::milliseconds timeout) {
    // Each result of the daemon waits for this thread's wake-up.
    thread_local const bool short_slices = platform::request_short_slices();
    (void)short_slices;
    auto& state = glue();
    platform::NamedEvent* event = nullptr;
    {
        std::lock_guard hold(state.event_lock);
        if (!state.sync_driver) {
            state.sync_driver =
                platform::NamedEvent::open(DeviceEventName({engine::NamedEvent::SyncDriver, 0}));
        }
        if (state.sync_driver)
            event = &*state.sync_driver;
    }
    if (event == nullptr)
        return engine::SyncWait::Failed;
    switch (state.sync_waiter.wait(*event, timeout)) {
        case platform::WaitResult::Signaled:
            event->reset();
            return engine::SyncWait::Signaled;
        case platform::WaitResult::TimedOut:
            return engine::SyncWait::TimedOut;
        case platform::WaitResult::Failed:
            break;
    }
    return engine::SyncWait::Failed;
}

void sweep(std::chrono::milliseconds interval) {
    auto& state = glue();
    std::unique_lock hold(state.sweep_lock);
    while (!state.sweep_wake.wait_for(hold, interval, [&state] { return state.sweep_stop; })) {
        hold.unlock();
        engine::VpnKcryptCheckStale();
        state.sweeps.fetch_add(1);
        hold.lock();
    }
}

void unmap(TunnelGlueState& state) {
    if (!state.area.empty())
        ::munmap(state.area.data(), state.area.size());
    state.area = {};
    state.area_fd.reset();
}

}  // namespace

bool TunnelGlueStart(std::chrono::milliseconds sweep_interval) {
    auto& state = glue();
    {
        std::lock_guard hold(state.lock);
        state.area_fd.reset(::memfd_create("VpnCrypto", MFD_CLOEXEC));
        if (!state.area_fd || ::ftruncate(state.area_fd.get(), vpn::kCryptoAreaSize) < 0) {
            state.area_fd.reset();
            return false;
        }
        void* mapped =
            ::mmap(nullptr, vpn::kCryptoAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, state.area_fd.get(), 0);
        if (mapped == MAP_FAILED) {
            state.area_fd.reset();
            return false;
        }
        state.area = {static_cast<std::uint8_t*>(mapped), vpn::kCryptoAreaSize};
    }
    engine::VpnKcryptSetArea(state.area);
    engine::VpnKcryptHooks().wait_sync_driver = wait_sync_driver;
    engine::VpnTunnelsStart();
    {
        std::lock_guard hold(state.sweep_lock);
        state.sweep_stop = false;
    }
    state.sweeper = std::thread(sweep, sweep_interval);
    return true;
}

void TunnelGlueStop() {
    auto& state = glue();
    if (state.sweeper.joinable()) {
        {
            std::lock_guard hold(state.sweep_lock);
            state.sweep_stop = true;
        }
        state.sweep_wake.notify_all();
        state.sweeper.join();
    }
    // The stop closes \\.\Vpn's side and joins the crypto thread before the area goes.
    engine::VpnTunnelsStop();
    engine::VpnKcryptHooks().wait_sync_driver = nullptr;
    engine::VpnKcryptSetArea({});
    {
        std::lock_guard hold(state.event_lock);
        state.sync_driver.reset();
    }
    std::lock_guard hold(state.lock);
    unmap(state);
}

int TunnelAreaFd() {
    auto& state = glue();
    std::lock_guard hold(state.lock);
    return state.area_fd ? state.area_fd.get() : -1;
}

std::optional<std::uint32_t> TunnelAreaMap(engine::SharedArea area) {
    if (area != engine::SharedArea::CryptoRings || TunnelAreaFd() < 0)
        return std::nullopt;
    return 0;
}

void TunnelAdapterChange() {
    engine::VpnKcryptAdapterChange();
}

void TunnelAddressChange() {
    engine::VpnTunnelDbRecheckInterfaces();
}

void TunnelUnbind(const engine::Interface& interface) {
    engine::VpnTunnelDeleteForInterface(interface);
}

std::uint64_t TunnelStaleSweeps() {
    return glue().sweeps.load();
}

}  // namespace korvell::linuxdrv
