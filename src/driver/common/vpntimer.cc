// The engine clock with its one-second tick, one-shot timers, and the housekeeping requests.
#include "driver/common/vpntimer.h"

#include <new>

#include "driver/common/host.h"
#include "driver/common/vpnmem.h"

namespace korvell::engine {
namespace {

constexpr std::uint64_t kMsPerSecond = 1000;

struct Clock {
    std::atomic<std::uint32_t> now{0};
    std::atomic<bool> started{false};
    SysTimer tick;
};
Clock g_clock;

EngineRequests g_requests;

// The engine second: the full 64-bit system time divided, then kept to 32 bits.
std::uint32_t SystemSecond() {
    return static_cast<std::uint32_t>(SysTimeMs() / kMsPerSecond);
}

void Tick(SysTimer& timer) {
    const auto now = g_clock.now.load(std::memory_order_relaxed);
    if ((now & kClockResyncMask) == 0) {
        VpnRequestRaise(g_requests.periodic_purge);
        g_clock.now.store(SystemSecond(), std::memory_order_relaxed);
    } else {
        g_clock.now.store(now + 1, std::memory_order_relaxed);
    }
    VpnRequestRaise(g_requests.deferred_work);
    if (g_clock.started.load(std::memory_order_relaxed))
        SysTimerStart(timer, kClockTickMs);
}

// A one-shot timer object, allocated per use and freed once its routine has run.
struct OneShot {
    SysTimer timer;
    void (*routine)(void* argument);
    void* argument;
};
constexpr std::size_t kOneShotSize = 96;
static_assert(sizeof(OneShot) <= kOneShotSize);

// Routines of one-shot timers run in a worker context.
constexpr std::uint32_t kRunDeferred = 1;

void FireOnce(SysTimer& timer) {
    auto* shot = static_cast<OneShot*>(timer.context);
    shot->routine(shot->argument);
    shot->~OneShot();
    VpnMemFree(shot);
}

}  // namespace

std::uint32_t VpnClockNow() {
    return g_clock.now.load(std::memory_order_relaxed);
}

std::uint32_t VpnClockAge(std::uint32_t then) {
    const auto age = static_cast<std::int32_t>(VpnClockNow() - then);
    return age < 0 ? 0 : static_cast<std::uint32_t>(age);
}

void VpnClockStart() {
    if (g_clock.started.exchange(true))
        return;
    g_clock.now.store(SystemSecond(), std::memory_order_relaxed);
    g_clock.tick.routine = Tick;
    g_clock.tick.argument = 0;
    SysTimerStart(g_clock.tick, kClockTickMs);
}

void VpnClockStop() {
    if (!g_clock.started.exchange(false))
        return;
    SysTimerCancel(g_clock.tick);
}

bool VpnTimerOnce(void (*routine)(void* argument), void* argument, std::uint32_t delay_ms) {
    if (routine == nullptr)
        return false;
    void* block = VpnMemAllocZero(kOneShotSize, PoolType::Generic);
    if (block == nullptr)
        return false;
    auto* shot = new (block) OneShot{};
    shot->routine = routine;
    shot->argument = argument;
    shot->timer.routine = FireOnce;
    shot->timer.argument = kRunDeferred;
    shot->timer.context = shot;
    SysTimerStart(shot->timer, delay_ms);
    return true;
}

EngineRequests& VpnRequests() {
    return g_requests;
}

bool VpnRequestRaise(std::atomic<std::uint32_t>& request) {
    std::uint32_t expected = 0;
    return request.compare_exchange_strong(expected, 1);
}

bool VpnRequestTake(std::atomic<std::uint32_t>& request) {
    std::uint32_t expected = 1;
    return request.compare_exchange_strong(expected, 0);
}

}  // namespace korvell::engine
