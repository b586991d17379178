// The engine's host on Linux: system memory, threads, a worker for deferred calls, one-shot
// timers, the clock, and the frame services of the adapter edges.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "driver/common/host.h"

namespace korvell::linuxdrv {

class LinuxHost : public engine::Host {
  public:
    LinuxHost();
    ~LinuxHost() override;
    LinuxHost(const LinuxHost&) = delete;
    LinuxHost& operator=(const LinuxHost&) = delete;

    void* MemAlloc(std::size_t size) override;
    void MemFree(void* block, std::size_t size) override;
    bool ThreadCreate(engine::ThreadRoutine routine, void* context) override;
    engine::NtStatus DeferCall(engine::DeferredFunction function, void* argument) override;
    void TimerArm(engine::SysTimer& timer, std::chrono::milliseconds delay) override;
    void TimerCancel(engine::SysTimer& timer) override;
    std::uint64_t TimeMs() override;
    std::uint32_t Random() override;
    void ScheduleMemoryPurge() override;
    engine::NtStatus EventCreate(engine::EventId event) override;
    void EventSet(engine::EventId event) override;
    void EventReset(engine::EventId event) override;
    std::optional<std::uint32_t> AreaMap(engine::SharedArea area, std::span<std::uint8_t> bytes) override;
    void AreaUnmap(engine::SharedArea area) override;
    int ForwardToMac(engine::VpnPacket* packet) override;
    void ForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> address) override;
    int ForwardToIp(engine::VpnPacket* packet) override;
    void LoopbackEcho(engine::Interface* interface, std::uint32_t address) override;
    bool DatagramToLocal(std::uint32_t address, std::uint16_t port,
                         std::span<const std::uint8_t> payload) override;
    void PacketRelease(engine::VpnPacket& packet) override;
    std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(
        const engine::VpnPacket& packet) override;
    void FramesHold() override;
    void FramesRelease() override;

    // Ends the worker and timer threads; calls still queued are dropped.
    void stop();

  private:
    void run_deferred();
    void run_timers();

    std::mutex guard_;
    std::condition_variable work_;
    std::condition_variable timers_changed_;
    std::deque<std::pair<engine::DeferredFunction, void*>> deferred_;
    std::multimap<std::chrono::steady_clock::time_point, engine::SysTimer*> timers_;
    bool stopping_ = false;
    std::thread deferred_thread_;
    std::thread timer_thread_;
};

}  // namespace korvell::linuxdrv
