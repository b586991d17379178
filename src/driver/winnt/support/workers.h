// The two workers of an adapter, the only threads that run the engine's stages for network
// traffic, and the ways a frame leaves the edges: handed up to the host's protocols, sent down
// to the adapter, or passed around the engine unchanged (bypass). The edges only convert and
// queue; a worker drains its whole queue on each wake-up.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/vpnpacket.h"
#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/ndis.h"

namespace korvell::ndis {

// How long a worker sleeps before it looks at its adapter's state again.
inline constexpr std::chrono::seconds kWorkerWakeUp{15};

// The driver became ready (or stops being so): the engine takes packets, and every adapter's
// transmit worker sends what waited for readiness.
void SetDriverReady(bool ready);

// Starts both workers; false when either cannot run.
bool StartWorkers(Adapter& adapter);
// Wakes both workers, waits for them to end, and frees what their queues still hold.
void StopWorkers(Adapter& adapter);

// Appends a received packet; the receive-work event is set when the indications complete.
void QueueReceive(Adapter& adapter, engine::VpnPacket* packet);
// Appends packets to send and wakes the transmit worker once.
void QueueTransmit(Adapter& adapter, engine::PacketList& packets);
// One packet to send: reassembly, the engine's stages, then down to an adapter. False when the
// engine passed it on and no adapter took it; the packet is then freed.
bool TransmitThroughEngine(engine::VpnPacket* packet);
// The worker routines, for one drained batch; public so that a test can run a worker inline.
void ReceiveWork(Adapter& adapter);
void TransmitWork(Adapter& adapter);
// For a binding that drives its adapter (Adapter::driven): works a queue of a few packets on the
// calling thread when the worker is not at it, which saves waking the worker; else, and for a
// longer queue, wakes the worker.
void DriveReceiveWork(Adapter& adapter);
void DriveTransmitWork(Adapter& adapter);

// Copies a descriptor's flags and per-packet information into a new one.
void CopyPacketFlags(const Adapter& adapter, const NdisPacket& source, NdisPacket& into);

// Up in the descriptor the packet arrived in (freed when it is returned).
void HandUpPacket(Adapter& adapter, engine::VpnPacket* packet);
// Up as header and lookahead with the given receive context; false when not indicated.
bool HandUpFrame(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> lookahead);
// The bytes after the header of the frame being indicated on this thread with `context`;
// false when the context is not one of the driver's.
bool IndicatedFrame(const void* context, std::span<const std::uint8_t>& data);
// Down to the adapter in the packet's send descriptor; the packet is freed when sent.
NdisStatus SendToAdapter(Adapter& adapter, engine::VpnPacket* packet);

// Bypass of a received frame in a descriptor: the count of references the driver keeps on the
// source packet (0 or 1).
int BypassReceivePacket(Adapter& adapter, NdisPacket& source);
// Bypass of a received frame as header and lookahead.
void BypassReceiveLookahead(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> lookahead, std::uint32_t packet_size);
// Bypass of a frame from above: Pending, or the status the source is completed with.
NdisStatus BypassSend(Adapter& adapter, NdisPacket& source);
// What comes back of a bypassed descriptor, handed up or sent down.
void BypassReturned(Adapter& adapter, NdisPacket& descriptor);
void BypassSendComplete(Adapter& adapter, NdisPacket& descriptor, NdisStatus status);

// The echo record handed up as a receive context with the loopback echo.
struct EchoRecord {
    std::uint32_t one;
    std::uint32_t identity;
    std::uint32_t magic;
    const std::uint8_t* data;
    std::uint32_t length;
};
inline constexpr std::uint32_t kEchoMagic = 0xABCDEF00;
inline constexpr std::uint32_t kEchoIdentity = 0x4B564543;
bool IsEchoRecord(const void* context);
void LoopbackEcho(Adapter& adapter, std::uint32_t address);

// Passes a made-up ARP request from the adapter's own address to the address learning.
void LearnOwnAddress(Adapter& adapter, std::uint32_t address);

// Whether the engine asked for a periodic purge or has deferred work waiting.
bool HousekeepingWaits();
// Runs the periodic purge and the engine's deferred work that wait, each request taken first.
void RunWaitingHousekeeping();
// Queues the housekeeping item when a request of the engine waits and none is queued.
void KickHousekeeping();
// The housekeeping item itself (runs deferred).
void Housekeeping();
// Queues one memory purge at a time (engine memory refused an allocation).
void ScheduleMemoryPurge();

}  // namespace korvell::ndis
