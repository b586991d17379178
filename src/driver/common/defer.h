// The engine's deferred-work queue: calls that must not run where they are asked for (under a
// lock, at raised level) run later on the driver's worker thread.
#pragma once

#include <cstdint>

namespace korvell::engine {

// Appends a call; false, queuing nothing, when the queue lock is busy or memory is short
// (the caller retries later).
bool VpnQueueDeferred(void (*function)(void* argument), void* argument);
// Runs every queued call, each outside the queue lock (the host's housekeeping).
void VpnRunDeferred();

struct DeferredStats {
    std::uint32_t queued;
    std::uint32_t run;
};
DeferredStats VpnDeferredStats();

void VpnDeferredInit();
void VpnDeferredShutdown();  // drops what is still queued

}  // namespace korvell::engine
