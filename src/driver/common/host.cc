// The engine's side of its host: the installed Host, the Sys* services over it, the
// memory-pressure purge and the log device.
#include "driver/common/host.h"

#include <atomic>

#include "driver/common/counter.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"
#include "messages/catalogue.h"
#include "platform/wire.h"

namespace korvell::engine {
namespace {

// What the engine sees before a host is installed: every service refuses or does nothing.
class AbsentHost final : public Host {
  public:
    void* MemAlloc(std::size_t) override { return nullptr; }
    void MemFree(void*, std::size_t) override {}
    bool ThreadCreate(ThreadRoutine, void*) override { return false; }
    NtStatus DeferCall(DeferredFunction, void*) override { return NtStatus::InsufficientResources; }
    void TimerArm(SysTimer&, std::chrono::milliseconds) override {}
    void TimerCancel(SysTimer&) override {}
    std::uint64_t TimeMs() override { return 0; }
    std::uint32_t Random() override { return 0; }
    void ScheduleMemoryPurge() override {}
    NtStatus EventCreate(EventId) override { return NtStatus::Unsuccessful; }
    void EventSet(EventId) override {}
    void EventReset(EventId) override {}
    std::optional<std::uint32_t> AreaMap(SharedArea, std::span<std::uint8_t>) override {
        return std::nullopt;
    }
    void AreaUnmap(SharedArea) override {}
    int ForwardToMac(VpnPacket*) override { return 1; }
    void ForwardToMacAddressed(VpnPacket*, std::span<const std::uint8_t, 6>) override {}
    int ForwardToIp(VpnPacket*) override { return 1; }
    void LoopbackEcho(Interface*, std::uint32_t) override {}
    void PacketRelease(VpnPacket&) override {}
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const VpnPacket&) override {
        return std::nullopt;
    }
};

AbsentHost g_absent_host;
std::atomic<Host*> g_host{&g_absent_host};

// A purge that frees less than this below the budget, or after this many failed allocations,
// is not reported.
constexpr std::uint32_t kPurgeReportMargin = 5120;
constexpr std::uint32_t kPurgeReportFailures = 100;

constexpr EventId kLogEvent{NamedEvent::Logging, 0};

// The log device \\.\VpnLog: its shared buffer, the reader's mapping, and its event.
struct LogDevice {
    std::span<std::uint8_t> buffer;
    std::optional<std::uint32_t> user_address;
    std::atomic<bool> reader_active{false};
    std::atomic<bool> event_created{false};
};
LogDevice g_log_device;

CounterSite g_log_read_short{"host.cc", 101};
CounterSite g_log_read_copied{"host.cc", 102};

std::array<std::atomic<void (*)()>, static_cast<std::size_t>(PurgeStep::Count)> g_purge_steps{};

void RunTimerDeferred(void* argument) {
    auto& timer = *static_cast<SysTimer*>(argument);
    if (timer.routine != nullptr)
        timer.routine(timer);
}

}  // namespace

void SysSetHost(Host* host) {
    g_host.store(host != nullptr ? host : &g_absent_host, std::memory_order_release);
}
Host& SysHost() {
    return *g_host.load(std::memory_order_acquire);
}

void* SysMemAlloc(std::size_t size) {
    return size == 0 ? nullptr : SysHost().MemAlloc(size);
}

void SysMemFree(void* block, std::size_t size) {
    if (block != nullptr && size != 0)
        SysHost().MemFree(block, size);
}

bool SysThreadCreate(ThreadRoutine routine, void* context) {
    return SysHost().ThreadCreate(routine, context);
}

NtStatus SysDeferCall(void* argument, DeferredFunction function) {
    return SysHost().DeferCall(function, argument);
}

void SysTimerStart(SysTimer& timer, std::uint32_t milliseconds) {
    timer.initialised = true;
    SysHost().TimerArm(timer, std::chrono::milliseconds(milliseconds));
}

void SysTimerCancel(SysTimer& timer) {
    if (timer.initialised)
        SysHost().TimerCancel(timer);
}

void SysTimerExpired(SysTimer& timer) {
    if (timer.routine == nullptr)
        return;
    if (timer.argument == 0)
        timer.routine(timer);
    else
        SysDeferCall(&timer, RunTimerDeferred);
}

std::uint64_t SysTimeMs() {
    return SysHost().TimeMs();
}
std::uint32_t SysRandom() {
    return SysHost().Random();
}

void SysSetPurgeStep(PurgeStep step, void (*function)()) {
    g_purge_steps[static_cast<std::size_t>(step)].store(function, std::memory_order_release);
}

void SysRunPurgeStep(PurgeStep step) {
    if (auto* function = g_purge_steps[static_cast<std::size_t>(step)].load(std::memory_order_acquire))
        function();
}

void SysMemoryPurge() {
    const std::uint32_t before = g_global.current_memory;
    VpnMemPurge();
    SysRunPurgeStep(PurgeStep::Reassembly);
    SysRunPurgeStep(PurgeStep::Forwarding);
    SysRunPurgeStep(PurgeStep::CaptureQueues);
    SysRunPurgeStep(PurgeStep::UserQueue);
    VpnMemPurge();
    const std::uint32_t budget = g_global.max_memory;
    if (g_global.current_memory > budget / 2) {
        VpnLogPurge();
        VpnMemPurge();
    }
    const std::uint32_t after = g_global.current_memory;
    if (g_global.bad_memory_count < kPurgeReportFailures &&
        std::uint64_t{after} + kPurgeReportMargin < std::uint64_t{budget})
        VpnLogEvent(msg::event::EngineMemoryPurged, {LogArg::D(before), LogArg::D(after)});
}

void SysLogSetBuffer(std::span<std::uint8_t> buffer) {
    g_log_device.buffer = buffer;
}

NtStatus SysCreateLogEvent() {
    if (g_log_device.event_created.load())
        return NtStatus::Success;
    if (SysHost().EventCreate(kLogEvent) != NtStatus::Success)
        return NtStatus::Unsuccessful;
    SysHost().EventReset(kLogEvent);
    g_log_device.event_created.store(true);
    return NtStatus::Success;
}

void SysLogSignal(bool flag) {
    if (flag && g_log_device.event_created.load(std::memory_order_relaxed))
        SysHost().EventSet(kLogEvent);
}

NtStatus SysLogMap() {
    if (g_log_device.buffer.empty())
        return NtStatus::InsufficientResources;
    g_log_device.user_address = SysHost().AreaMap(SharedArea::LogBuffer, g_log_device.buffer);
    return g_log_device.user_address ? NtStatus::Success : NtStatus::InvalidHandle;
}

void SysLogUnmap() {
    if (g_log_device.user_address)
        SysHost().AreaUnmap(SharedArea::LogBuffer);
    g_log_device.user_address.reset();
}

LogReadResult SysLogRead(std::span<std::uint8_t> caller) {
    g_log_device.reader_active.store(true, std::memory_order_relaxed);
    LogReadResult result{NtStatus::Success, 0};
    if (g_log_device.user_address) {
        if (caller.size() < sizeof(LogBlockDescriptor)) {
            g_log_read_short.hit();
            return {NtStatus::InfoLengthMismatch, 0};
        }
        const auto placed = VpnLogRead(g_log_device.buffer);
        wire::ByteWriter out(caller);
        out.le_u32(kLogBlockMagic);
        out.le_u32(*g_log_device.user_address);
        out.le_u32(static_cast<std::uint32_t>(placed));
        result.transferred = static_cast<std::uint32_t>(out.size());
    } else {
        g_log_read_copied.hit();
        result.transferred = static_cast<std::uint32_t>(VpnLogRead(caller));
    }
    // Reset, then look again: a record queued during the read must not stay unsignalled.
    if (VpnLogEmpty()) {
        if (g_log_device.event_created.load())
            SysHost().EventReset(kLogEvent);
        if (!VpnLogEmpty())
            SysLogSignal(true);
    }
    return result;
}

void SysLogIdlePurge() {
    if (!g_log_device.reader_active.load(std::memory_order_relaxed))
        VpnLogPurge();
    if (VpnLogQueuedBytes() > g_global.min_user_queue_memory)
        g_log_device.reader_active.store(false, std::memory_order_relaxed);
}

}  // namespace korvell::engine
