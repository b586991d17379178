// Capture queues as the capture device sees them: 33 slots, of which 1 to 31 belong to opens
// of \\.\VpnPacket and 32 serves requests from opens without one. Each slot has its named
// event (VpnPacketQEvent<n>), which is set while the queue holds packets. Reads take one
// packet at a time; writes inject a packet into the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/common/status.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnrwlock.h"

namespace korvell::engine {

struct VpnPacket;
struct DeviceOpen;

inline constexpr std::uint32_t kCaptureSlots = 33;
inline constexpr std::uint32_t kCaptureFirstOwned = 1;
inline constexpr std::uint32_t kCaptureLastOwned = 31;
inline constexpr std::uint32_t kCaptureUnowned = 32;
inline constexpr std::size_t kCaptureHeaderSize = 44;
inline constexpr std::size_t kCaptureEntryOverhead = 240;
inline constexpr std::size_t kCaptureWriteMin = 64;
inline constexpr std::size_t kCaptureWriteMax = kCaptureHeaderSize + 65535;

using CaptureHeader = std::array<std::uint8_t, kCaptureHeaderSize>;

struct CaptureEntry {
    CaptureEntry* next = nullptr;
    CaptureHeader header{};
    VpnPacket* packet = nullptr;  // owned by the entry
};

struct CaptureSlot {
    CaptureEntry* head = nullptr;
    CaptureEntry* tail = nullptr;
    std::uint64_t bytes = 0;  // 240 an entry plus its packet's length
    const DeviceOpen* owner = nullptr;
    bool reader = false;  // read since the last idle purge
};

struct CaptureQueues {
    VpnRwLock lock;
    std::array<CaptureSlot, kCaptureSlots> slots{};
    bool events_created = false;
};
CaptureQueues& VpnCaptureQueues();

// Second step of the driver's named events: VpnPacketQEvent0 to VpnPacketQEvent32.
NtStatus SysCreateCaptureEvents();

// The device requests of \\.\VpnPacket.
NtStatus SysCaptureOpen(DeviceOpen& open);
NtStatus SysCaptureClose(DeviceOpen& open);
ControlAnswer SysCaptureRead(DeviceOpen& open, std::span<std::uint8_t> buffer);
ControlAnswer SysCaptureWrite(DeviceOpen& open, std::span<const std::uint8_t> buffer);

// The slot of an open, 1..31, or 32 when it owns none.
std::uint32_t SysCaptureQueueOf(const DeviceOpen& open);

// For the capture engine: queues a packet (which the queue then owns) with its header, within
// Global/Max_User_Queue_Memory; false (packet freed, counted) when the queue is full or no
// memory is left. The event is set when `signal` is true.
bool SysCaptureQueue(std::uint32_t queue, const CaptureHeader& header, VpnPacket* packet, bool signal);
void SysCaptureSignal(std::uint32_t queue, bool flag);

// Memory purge: empties every queue. Periodic purge: empties the queue of each slot whose
// reader has not read since the last one.
void SysCapturePurgeAll();
void SysCaptureIdlePurge();

// Frees every entry and forgets events and owners (engine stop; tests start afresh).
void SysCaptureReset();

}  // namespace korvell::engine
