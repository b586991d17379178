// The deferred-work queue: a list of calls under one engine lock, run by the housekeeping.
#include "driver/common/defer.h"

#include <atomic>
#include <new>

#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpntimer.h"

namespace korvell::engine {
namespace {

struct DeferredItem {
    DeferredItem* next;
    void (*function)(void* argument);
    void* argument;
};

struct DeferredQueue {
    VpnRwLock lock;
    DeferredItem* head = nullptr;  // under lock
    DeferredItem* tail = nullptr;
    std::atomic<std::uint32_t> queued{0};
    std::atomic<std::uint32_t> run{0};
};
DeferredQueue g_deferred;

DeferredItem* PopItem() {
    WriteGuard guard(g_deferred.lock);
    auto* item = g_deferred.head;
    if (item != nullptr) {
        g_deferred.head = item->next;
        if (g_deferred.head == nullptr)
            g_deferred.tail = nullptr;
    }
    return item;
}

void FreeItem(DeferredItem* item) {
    item->~DeferredItem();
    VpnMemFreeSmall(item);
}

}  // namespace

bool VpnQueueDeferred(void (*function)(void* argument), void* argument) {
    void* block = VpnMemAllocSmall(sizeof(DeferredItem), PoolType::SmallWorkItem);
    if (block == nullptr)
        return false;
    auto* item = new (block) DeferredItem{nullptr, function, argument};
    {
        auto guard = WriteGuard::Try(g_deferred.lock);
        if (!guard.owns()) {
            FreeItem(item);
            return false;
        }
        if (g_deferred.tail != nullptr)
            g_deferred.tail->next = item;
        else
            g_deferred.head = item;
        g_deferred.tail = item;
    }
    g_deferred.queued.fetch_add(1, std::memory_order_relaxed);
    VpnRequestRaise(VpnRequests().deferred_work);
    return true;
}

void VpnRunDeferred() {
    while (auto* item = PopItem()) {
        item->function(item->argument);
        FreeItem(item);
        g_deferred.run.fetch_add(1, std::memory_order_relaxed);
    }
}

DeferredStats VpnDeferredStats() {
    return {g_deferred.queued.load(std::memory_order_relaxed),
            g_deferred.run.load(std::memory_order_relaxed)};
}

void VpnDeferredInit() {
    VpnRwLockInit(g_deferred.lock);
}

void VpnDeferredShutdown() {
    while (auto* item = PopItem())
        FreeItem(item);
    g_deferred.queued.store(0);
    g_deferred.run.store(0);
}

}  // namespace korvell::engine
