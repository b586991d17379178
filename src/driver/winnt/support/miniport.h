// The driver's face toward the host's protocols: every bound adapter appears to them as a
// virtual adapter. Sends from above are converted and queued for the transmit worker and
// completed at once, so the host's packet is never held; requests are relayed to the real
// adapter with the driver's own answers for power, wake-up and task offload.
#pragma once

#include <span>

#include "driver/winnt/support/adapter.h"
#include "driver/winnt/support/ndis.h"

namespace korvell::ndis {

// The most packets one send call may carry, and how many may wait before readiness.
inline constexpr std::size_t kMaxSendBatch = 16;
inline constexpr std::uint32_t kQueueBeforeReady = 64;

// Task numbers of a task-offload list, and its layout: entries of {task, length} each
// followed by `length` bytes, end to end.
enum class OffloadTask : std::uint32_t { Checksum = 0, Ipsec = 1 };
struct OffloadEntry {
    wire::le32 task;
    wire::le32 length;
};
static_assert(sizeof(OffloadEntry) == 8);

// Keeps the IPsec task's capability words an adapter answered and shows them in its section.
void MiniportNoteIpsecTask(Adapter& adapter, std::span<const std::uint8_t> task);
NdisStatus MiniportInitialize(Adapter& adapter, std::span<const Medium> offered);
void MiniportSendPackets(Adapter& adapter, std::span<NdisPacket* const> packets);
NdisStatus MiniportQueryInformation(Adapter& adapter, NdisRequest& request);
NdisStatus MiniportSetInformation(Adapter& adapter, NdisRequest& request);
// The completion of a request passed down from here (called by the protocol edge): the
// status the protocols above are given.
NdisStatus MiniportRequestComplete(Adapter& adapter, NdisRequest& request, NdisStatus status);
void MiniportReturnPacket(Adapter& adapter, NdisPacket& packet);
NdisStatus MiniportTransferData(Adapter& adapter, const void* context, std::uint32_t offset,
                                std::uint32_t length, NdisPacket& into, std::uint32_t& transferred);
NdisStatus MiniportReset(Adapter& adapter);
// Closes the adapter below, wakes and joins both workers, frees their queues, and tears the
// adapter down.
void MiniportHalt(Adapter& adapter);

}  // namespace korvell::ndis
