// What the engine hosts of in-process tests share: memory from the heap, no threads or timers,
// deferred calls run at once, and a fixed clock and random value.
#pragma once

#include <chrono>
#include <cstdlib>

#include "driver/common/host.h"

namespace korvell::engine::testing {

class HeapHost : public Host {
  public:
    void* MemAlloc(std::size_t size) override { return size == 0 ? nullptr : std::malloc(size); }
    void MemFree(void* block, std::size_t) override { std::free(block); }
    bool ThreadCreate(ThreadRoutine, void*) override { return false; }
    NtStatus DeferCall(DeferredFunction function, void* argument) override {
        function(argument);
        return NtStatus::Success;
    }
    void TimerArm(SysTimer&, std::chrono::milliseconds) override {}
    void TimerCancel(SysTimer&) override {}
    std::uint64_t TimeMs() override { return 13'000'000'000'000ULL; }
    std::uint32_t Random() override { return 4; }
    void ScheduleMemoryPurge() override {}
};

}  // namespace korvell::engine::testing
