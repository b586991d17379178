// The engine's host: everything the engine needs of the system it runs on. A driver program
// implements Host for its system (Linux adapters, or memory for tests) and installs it before
// the engine starts; the engine reaches the system through nothing else. The Sys* functions
// are the engine's names for these services.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/common/status.h"

namespace korvell::engine {

struct VpnPacket;
struct Interface;

using DeferredFunction = void (*)(void* argument);
using ThreadRoutine = void (*)(void* context);
struct SysTimer;
// A timer's routine gets its timer, whose argument and context it reads.
using TimerRoutine = void (*)(SysTimer& timer);

// A one-shot system timer. With argument 0 the routine runs in the timer's own context; with a
// nonzero argument it runs deferred, in a worker context. The timer must live until it has run.
struct SysTimer {
    TimerRoutine routine = nullptr;
    std::uint32_t argument = 0;
    bool initialised = false;
    void* platform = nullptr;  // the host's timer object
    void* context = nullptr;   // the owner's, for the routine
};

// The named events that user-level programs wait on.
enum class NamedEvent : std::uint8_t {
    Logging,       // VpnLoggingEvent: log records are queued
    PacketQueue,   // VpnPacketQEvent<n>: capture queue n holds packets
    Signal,        // VpnSignalEvent
    TunnelChange,  // KorvellDudodaVIZTunnelChange
    SyncTunmgrd,   // SyncTunmgrdEvent
    SyncDriver,    // SyncDriverEvent
};
struct EventId {
    NamedEvent kind;
    std::uint32_t index = 0;  // the capture queue number for PacketQueue
};

// The areas that a user-level reader maps: the 8 KB log buffer, capture queues, crypto rings.
enum class SharedArea : std::uint8_t { LogBuffer, CaptureQueue, CryptoRings };

class Host {
  public:
    virtual ~Host() = default;

    // System memory; null for size 0 or when the system refuses.
    virtual void* MemAlloc(std::size_t size) = 0;
    virtual void MemFree(void* block, std::size_t size) = 0;
    // A system thread; false when it cannot be created.
    virtual bool ThreadCreate(ThreadRoutine routine, void* context) = 0;
    // Runs function(argument) later in a worker context.
    virtual NtStatus DeferCall(DeferredFunction function, void* argument) = 0;
    // Arms the timer once; when it expires the host calls SysTimerExpired(timer).
    virtual void TimerArm(SysTimer& timer, std::chrono::milliseconds delay) = 0;
    virtual void TimerCancel(SysTimer& timer) = 0;
    // Milliseconds since 1 January 1601, all 64 bits.
    virtual std::uint64_t TimeMs() = 0;
    virtual std::uint32_t Random() = 0;
    // Schedules SysMemoryPurge on a worker, at most one at a time.
    virtual void ScheduleMemoryPurge() = 0;

    // Named events.
    virtual NtStatus EventCreate(EventId event) = 0;
    virtual void EventSet(EventId event) = 0;
    virtual void EventReset(EventId event) = 0;
    // Maps a shared area into the reader that opened its device: the address the reader sees,
    // or nothing when it cannot be mapped (reads then copy).
    virtual std::optional<std::uint32_t> AreaMap(SharedArea area, std::span<std::uint8_t> bytes) = 0;
    virtual void AreaUnmap(SharedArea area) = 0;

    // Frames. Down to the adapter, through the post-transmit stage: 1 when the packet was not
    // taken (not IP or ARP), else 0.
    virtual int ForwardToMac(VpnPacket* packet) = 0;
    // Down to the adapter with the given link destination, without the post-transmit stage.
    virtual void ForwardToMacAddressed(VpnPacket* packet,
                                       std::span<const std::uint8_t, 6> hardware_address) = 0;
    // Up to the host's protocols; 0 when taken.
    virtual int ForwardToIp(VpnPacket* packet) = 0;
    // Provokes link resolution of an address by handing the stack an echo request to it.
    virtual void LoopbackEcho(Interface* interface, std::uint32_t address) = 0;
    // A UDP datagram to a program of this host at one of the host's own addresses (host order);
    // false when the address is none of the host's or the datagram could not be sent.
    virtual bool DatagramToLocal(std::uint32_t /*address*/, std::uint16_t /*port*/,
                                 std::span<const std::uint8_t> /*payload*/) {
        return false;
    }
    // Releases the host objects a packet carries (platform packet and buffer).
    virtual void PacketRelease(VpnPacket& packet) = 0;
    // The source hardware address inside a packet's saved link header, by the adapter's medium.
    virtual std::optional<std::span<const std::uint8_t, 6>> PacketSourceAddress(const VpnPacket& packet) = 0;
    // The frames that this thread hands to the adapters from FramesHold to FramesRelease may be
    // held and joined by the host; FramesRelease sends them on. Pairs nest. A host that joins
    // nothing ignores both.
    virtual void FramesHold() {}
    virtual void FramesRelease() {}
};

// Installs the host (null removes it); the engine starts only with one installed.
void SysSetHost(Host* host);
Host& SysHost();

// A batch of frames, held for joining while it lives (Host::FramesHold).
class SysFrameBatch {
  public:
    SysFrameBatch() { SysHost().FramesHold(); }
    ~SysFrameBatch() { SysHost().FramesRelease(); }
    SysFrameBatch(const SysFrameBatch&) = delete;
    SysFrameBatch& operator=(const SysFrameBatch&) = delete;
};

void* SysMemAlloc(std::size_t size);
void SysMemFree(void* block, std::size_t size);
bool SysThreadCreate(ThreadRoutine routine, void* context);
NtStatus SysDeferCall(void* argument, DeferredFunction function);
void SysTimerStart(SysTimer& timer, std::uint32_t milliseconds);
void SysTimerCancel(SysTimer& timer);
// The host calls this when an armed timer expires; afterwards it looks at VpnRequests()
// (driver/common/vpntimer.h) and runs the housekeeping they ask for.
void SysTimerExpired(SysTimer& timer);
std::uint64_t SysTimeMs();
std::uint32_t SysRandom();

// The memory-pressure purge (run by the host's worker after ScheduleMemoryPurge): empties
// the caches and every queue that waits for user level, and reports what it freed.
void SysMemoryPurge();

inline int SysForwardToMac(VpnPacket* packet) {
    return SysHost().ForwardToMac(packet);
}
inline void SysForwardToMacAddressed(VpnPacket* packet, std::span<const std::uint8_t, 6> address) {
    SysHost().ForwardToMacAddressed(packet, address);
}
inline int SysForwardToIp(VpnPacket* packet) {
    return SysHost().ForwardToIp(packet);
}
inline void SysLoopbackEcho(Interface* interface, std::uint32_t address) {
    SysHost().LoopbackEcho(interface, address);
}
inline bool SysDatagramToLocal(std::uint32_t address, std::uint16_t port,
                               std::span<const std::uint8_t> payload) {
    return SysHost().DatagramToLocal(address, port, payload);
}

// The log device \\.\VpnLog (records: driver/common/vpnlog.h).
inline constexpr std::size_t kLogBufferSize = 8192;
inline constexpr std::uint32_t kLogBlockMagic = 0xDEADBEEF;

// What a read answers while the log buffer is mapped.
struct LogBlockDescriptor {
    std::uint32_t magic;
    std::uint32_t user_address;
    std::uint32_t bytes;
};
static_assert(sizeof(LogBlockDescriptor) == 12);

struct LogReadResult {
    NtStatus status;
    std::uint32_t transferred;
};

// The shared log buffer the driver allocated at load (empty when it could not).
void SysLogSetBuffer(std::span<std::uint8_t> buffer);
NtStatus SysCreateLogEvent();
void SysLogSignal(bool flag);
NtStatus SysLogMap();  // open of the device
void SysLogUnmap();    // close
// A read with the caller's buffer: records into the mapped buffer and a descriptor into the
// caller's, or records straight into the caller's buffer when nothing is mapped.
LogReadResult SysLogRead(std::span<std::uint8_t> caller);
// Part of the periodic purge: drops the queue of a reader that has stopped reading.
void SysLogIdlePurge();

// What the purges reach in other modules. Each module plugs in its own at start; an empty
// step is skipped.
enum class PurgeStep : std::uint8_t {
    Reassembly,     // discard every reassembly chain
    Forwarding,     // flush the route cache and empty the resolution queue
    CaptureQueues,  // empty every capture queue
    UserQueue,      // free the tunnel daemon's user queue
    FastPath,       // purge the fast path (when the engine is switched off)
    Count,
};
void SysSetPurgeStep(PurgeStep step, void (*function)());
void SysRunPurgeStep(PurgeStep step);

}  // namespace korvell::engine
