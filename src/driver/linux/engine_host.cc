#include "driver/linux/engine_host.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cstdlib>

#include "driver/linux/devices.h"
#include "driver/linux/vnet.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/workers.h"
#include "platform/socket.h"

namespace korvell::linuxdrv {

namespace {
// Milliseconds from 1 January 1601 to 1 January 1970.
constexpr std::uint64_t kEpochTo1970Ms = 11644473600000ULL;
}  // namespace

LinuxHost::LinuxHost()
    : deferred_thread_([this] { run_deferred(); }), timer_thread_([this] { run_timers(); }) {}

LinuxHost::~LinuxHost() {
    stop();
}

void LinuxHost::stop() {
    {
        std::lock_guard lock(guard_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    work_.notify_all();
    timers_changed_.notify_all();
    deferred_thread_.join();
    timer_thread_.join();
}

void* LinuxHost::MemAlloc(std::size_t size) {
    return size == 0 ? nullptr : std::malloc(size);
}

void LinuxHost::MemFree(void* block, std::size_t size) {
    if (block != nullptr && size != 0)
        std::free(block);
}

bool LinuxHost::ThreadCreate(engine::ThreadRoutine routine, void* context) {
    try {
        std::thread(routine, context).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

engine::NtStatus LinuxHost::DeferCall(engine::DeferredFunction function, void* argument) {
    {
        std::lock_guard lock(guard_);
        if (stopping_)
            return engine::NtStatus::InvalidDeviceState;
        deferred_.emplace_back(function, argument);
    }
    work_.notify_one();
    return engine::NtStatus::Success;
}

void LinuxHost::run_deferred() {
    std::unique_lock lock(guard_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !deferred_.empty(); });
        if (stopping_)
            return;
        const auto [function, argument] = deferred_.front();
        deferred_.pop_front();
        lock.unlock();
        function(argument);
        lock.lock();
    }
}

void LinuxHost::TimerArm(engine::SysTimer& timer, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(guard_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, &timer);
    }
    timers_changed_.notify_one();
}

void LinuxHost::TimerCancel(engine::SysTimer& timer) {
    std::lock_guard lock(guard_);
    std::erase_if(timers_, [&](const auto& entry) { return entry.second == &timer; });
}

void LinuxHost::run_timers() {
    std::unique_lock lock(guard_);
    while (!stopping_) {
        if (timers_.empty()) {
            timers_changed_.wait(lock);
            continue;
        }
        // A copy: the entry may be cancelled while the lock is let go.
        const auto when = timers_.begin()->first;
        if (timers_changed_.wait_until(lock, when) == std::cv_status::no_timeout)
            continue;  // a timer was armed or cancelled meanwhile
        const auto due = timers_.begin();
        if (due == timers_.end() || due->first > std::chrono::steady_clock::now())
            continue;
        engine::SysTimer* timer = due->second;
        timers_.erase(due);
        lock.unlock();
        engine::SysTimerExpired(*timer);
        // Until the housekeeping has run once, timers start it; later the workers do.
        if (ndis::Edge().first_run_done.load(std::memory_order_relaxed) == 0)
            ndis::KickHousekeeping();
        lock.lock();
    }
}

std::uint64_t LinuxHost::TimeMs() {
    const auto since_1970 = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return kEpochTo1970Ms + static_cast<std::uint64_t>(since_1970.count());
}

std::uint32_t LinuxHost::Random() {
    std::uint32_t value = 0;
    while (::getrandom(&value, sizeof value, 0) != sizeof value) {
    }
    return value;
}

void LinuxHost::ScheduleMemoryPurge() {
    ndis::ScheduleMemoryPurge();
}

// The named events and the shared areas belong to the devices.
engine::NtStatus LinuxHost::EventCreate(engine::EventId event) {
    return DeviceEventCreate(event);
}
void LinuxHost::EventSet(engine::EventId event) {
    DeviceEventSet(event);
}
void LinuxHost::EventReset(engine::EventId event) {
    DeviceEventReset(event);
}

std::optional<std::uint32_t> LinuxHost::AreaMap(engine::SharedArea area, std::span<std::uint8_t> bytes) {
    return DeviceAreaMap(area, bytes);
}
void LinuxHost::AreaUnmap(engine::SharedArea area) {
    DeviceAreaUnmap(area);
}

int LinuxHost::ForwardToMac(engine::VpnPacket* packet) {
    return ndis::SysForwardToMac(packet);
}

void LinuxHost::ForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> address) {
    ndis::SysForwardToMacAddressed(packet, address);
}

int LinuxHost::ForwardToIp(engine::VpnPacket* packet) {
    return ndis::SysForwardToIp(packet);
}

bool LinuxHost::DatagramToLocal(std::uint32_t address, std::uint16_t port,
                                std::span<const std::uint8_t> payload) {
    // Sent from the destination address itself: only an address of this host binds, so the
    // datagram never leaves the host.
    const platform::Ipv4Endpoint to{htonl(address), htons(port)};
    const auto socket = platform::udp_bind({to.address, 0});
    return socket && platform::send_to(socket.get(), payload, to) == static_cast<long>(payload.size());
}

void LinuxHost::LoopbackEcho(engine::Interface* interface, std::uint32_t address) {
    ndis::SysLoopbackEcho(interface, address);
}

void LinuxHost::PacketRelease(engine::VpnPacket& packet) {
    ndis::SysPacketReleaseFrames(packet);
}

std::optional<std::span<const std::uint8_t, 6>> LinuxHost::PacketSourceAddress(
    const engine::VpnPacket& packet) {
    return ndis::SysPacketSourceAddress(packet);
}

void LinuxHost::FramesHold() {
    vnet::batch_begin();
}

void LinuxHost::FramesRelease() {
    vnet::batch_end();
}

}  // namespace korvell::linuxdrv
