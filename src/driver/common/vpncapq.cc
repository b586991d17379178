#include "driver/common/vpncapq.h"

#include <algorithm>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnreturn.h"
#include "driver/common/vpnstats.h"
#include "platform/wire.h"

namespace korvell::engine {

namespace {

CaptureQueues g_capture;

CounterSite c_read_too_small{"vpncapq", 5142};
CounterSite c_queue_full{"vpncapq", 5188};
CounterSite c_queue_no_memory{"vpncapq", 5191};
CounterSite c_inject_no_interface{"vpncapq", 5230};
CounterSite c_inject_no_packet{"vpncapq", 5236};

EventId event_of(std::uint32_t queue) {
    return {NamedEvent::PacketQueue, queue};
}

std::uint64_t entry_bytes(const CaptureEntry& entry) {
    return kCaptureEntryOverhead + entry.packet->length;
}

void free_entry(CaptureEntry* entry) {
    SysPacketFree(entry->packet);
    entry->~CaptureEntry();
    VpnMemFreeSmall(entry);
}

// Caller holds the lock exclusively.
CaptureEntry* pop_locked(CaptureSlot& slot) {
    CaptureEntry* entry = slot.head;
    if (entry == nullptr)
        return nullptr;
    slot.head = entry->next;
    if (slot.head == nullptr)
        slot.tail = nullptr;
    slot.bytes -= entry_bytes(*entry);
    return entry;
}

void empty_slot(std::uint32_t queue) {
    CaptureEntry* list = nullptr;
    {
        WriteGuard guard(g_capture.lock);
        auto& slot = g_capture.slots[queue];
        list = slot.head;
        slot.head = slot.tail = nullptr;
        slot.bytes = 0;
    }
    while (list != nullptr) {
        CaptureEntry* next = list->next;
        free_entry(list);
        list = next;
    }
}

std::uint64_t total_bytes_locked() {
    std::uint64_t total = 0;
    for (const auto& slot : g_capture.slots)
        total += slot.bytes;
    return total;
}

}  // namespace

CaptureQueues& VpnCaptureQueues() {
    return g_capture;
}

NtStatus SysCreateCaptureEvents() {
    if (g_capture.events_created)
        return NtStatus::Success;
    for (std::uint32_t queue = 0; queue < kCaptureSlots; ++queue) {
        if (SysHost().EventCreate(event_of(queue)) != NtStatus::Success)
            return NtStatus::Unsuccessful;
        SysHost().EventReset(event_of(queue));
    }
    WriteGuard guard(g_capture.lock);
    for (auto& slot : g_capture.slots) {
        slot.owner = nullptr;
        slot.reader = false;
    }
    g_capture.events_created = true;
    return NtStatus::Success;
}

NtStatus SysCaptureOpen(DeviceOpen& open) {
    if (!g_capture.events_created)
        return NtStatus::Unsuccessful;
    if (open.capture_queue != 0)
        return NtStatus::Success;
    WriteGuard guard(g_capture.lock);
    for (std::uint32_t queue = kCaptureFirstOwned; queue <= kCaptureLastOwned; ++queue) {
        auto& slot = g_capture.slots[queue];
        if (slot.owner == nullptr) {
            slot.owner = &open;
            slot.reader = false;
            open.capture_queue = queue;
            return NtStatus::Success;
        }
    }
    VpnNoteWindowsPath(windows_path::CaptureQueuesFull);
    return NtStatus::Unsuccessful;
}

NtStatus SysCaptureClose(DeviceOpen& open) {
    if (!g_capture.events_created || open.capture_queue == 0)
        return NtStatus::Unsuccessful;
    const std::uint32_t queue = open.capture_queue;
    {
        WriteGuard guard(g_capture.lock);
        g_capture.slots[queue].owner = nullptr;
    }
    open.capture_queue = 0;
    empty_slot(queue);
    SysHost().EventReset(event_of(queue));
    return NtStatus::Success;
}

ControlAnswer SysCaptureRead(DeviceOpen& open, std::span<std::uint8_t> buffer) {
    if (open.capture_queue == 0)
        return {NtStatus::Unsuccessful, 0};
    const std::uint32_t queue = open.capture_queue;
    CaptureEntry* entry = nullptr;
    {
        WriteGuard guard(g_capture.lock);
        auto& slot = g_capture.slots[queue];
        slot.reader = true;
        entry = pop_locked(slot);
    }
    ControlAnswer answer{};
    if (entry != nullptr) {
        const std::uint64_t needed = kCaptureHeaderSize + std::uint64_t{entry->packet->length};
        if (needed <= buffer.size()) {
            std::copy(entry->header.begin(), entry->header.end(), buffer.begin());
            std::copy_n(entry->packet->data, entry->packet->length, buffer.begin() + kCaptureHeaderSize);
            answer.transferred = static_cast<std::uint32_t>(needed);
        } else {
            c_read_too_small.hit();
            answer.status = NtStatus::Unsuccessful;
        }
        entry->packet->trace_level = 0;
        free_entry(entry);
    }
    // Reset, then look again: an entry queued meanwhile must not be left unsignalled.
    bool empty;
    {
        ReadGuard guard(g_capture.lock);
        empty = g_capture.slots[queue].head == nullptr;
    }
    if (empty) {
        SysHost().EventReset(event_of(queue));
        ReadGuard guard(g_capture.lock);
        if (g_capture.slots[queue].head != nullptr)
            SysHost().EventSet(event_of(queue));
    }
    return answer;
}

ControlAnswer SysCaptureWrite(DeviceOpen& open, std::span<const std::uint8_t> buffer) {
    const auto length = static_cast<std::uint32_t>(std::min(buffer.size(), kCaptureWriteMax));
    if (open.capture_queue == 0 || buffer.size() < kCaptureWriteMin || buffer.size() > kCaptureWriteMax)
        return {NtStatus::Unsuccessful, length};
    const auto address = wire::load<wire::le32>(buffer, 0);
    Interface* interface = IfByAddress(*address);
    if (interface == nullptr) {
        c_inject_no_interface.hit();
        return {NtStatus::Unsuccessful, length};
    }
    VpnPacket* packet = SysPacketFromBuffer(buffer.subspan(kCaptureHeaderSize));
    if (packet == nullptr) {
        c_inject_no_packet.hit();
        return {NtStatus::Unsuccessful, length};
    }
    packet->interface = interface;
    packet->origin = &g_capture.slots[open.capture_queue];
    if (!VpnEngineReady()) {
        SysPacketFree(packet);
        return {NtStatus::Unsuccessful, length};
    }
    // The header says where the packet goes, with its tunnel tags, trace level and re-entry
    // count.
    CorvexPacketProcessFromProxy(buffer.first(kCaptureHeaderSize), packet);
    return {NtStatus::Success, length};
}

std::uint32_t SysCaptureQueueOf(const DeviceOpen& open) {
    return open.capture_queue != 0 ? open.capture_queue : kCaptureUnowned;
}

bool SysCaptureQueue(std::uint32_t queue, const CaptureHeader& header, VpnPacket* packet, bool signal) {
    if (queue < kCaptureFirstOwned || queue > kCaptureLastOwned)
        queue = kCaptureUnowned;
    void* memory = VpnMemAllocSmall(sizeof(CaptureEntry), PoolType::RawPacketCapture);
    if (memory == nullptr) {
        c_queue_no_memory.hit();
        SysPacketFree(packet);
        return false;
    }
    auto* entry = new (memory) CaptureEntry{nullptr, header, packet};
    {
        WriteGuard guard(g_capture.lock);
        auto& slot = g_capture.slots[queue];
        if (total_bytes_locked() + entry_bytes(*entry) <= g_global.max_user_queue_memory) {
            if (slot.tail != nullptr)
                slot.tail->next = entry;
            else
                slot.head = entry;
            slot.tail = entry;
            slot.bytes += entry_bytes(*entry);
            entry = nullptr;
        }
    }
    if (entry != nullptr) {
        VpnCounterOverload(c_queue_full);
        free_entry(entry);
        return false;
    }
    SysCaptureSignal(queue, signal);
    return true;
}

void SysCaptureSignal(std::uint32_t queue, bool flag) {
    if (queue < kCaptureFirstOwned || queue > kCaptureLastOwned)
        queue = kCaptureUnowned;
    if (flag && g_capture.events_created)
        SysHost().EventSet(event_of(queue));
}

void SysCapturePurgeAll() {
    if (!g_capture.events_created)
        return;
    for (std::uint32_t queue = 0; queue < kCaptureSlots; ++queue)
        empty_slot(queue);
}

void SysCaptureIdlePurge() {
    for (std::uint32_t queue = 0; queue < kCaptureSlots; ++queue) {
        bool idle;
        {
            WriteGuard guard(g_capture.lock);
            auto& slot = g_capture.slots[queue];
            idle = !slot.reader && slot.head != nullptr;
            slot.reader = false;
        }
        if (idle)
            empty_slot(queue);
    }
}

void SysCaptureReset() {
    for (std::uint32_t queue = 0; queue < kCaptureSlots; ++queue)
        empty_slot(queue);
    WriteGuard guard(g_capture.lock);
    for (auto& slot : g_capture.slots)
        slot = CaptureSlot{};
    g_capture.events_created = false;
}

}  // namespace korvell::engine
