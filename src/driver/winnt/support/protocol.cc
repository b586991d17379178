#include "driver/winnt/support/protocol.h"

#include <cstring>
#include <thread>

#include "driver/common/host.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpntimer.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/miniport.h"
#include "driver/winnt/support/offload.h"
#include "driver/winnt/support/workers.h"
#include "messages/catalogue.h"

namespace korvell::ndis {

namespace event = msg::event;

namespace {

constexpr std::uint32_t kFlagIpReceived = 1u << 1;
constexpr std::uintptr_t kMarkTransfer = 0x7A4E5F31;  // a lookahead transfer the driver started
constexpr std::chrono::microseconds kPowerWaitStep{10};

bool accepting(const Adapter& adapter) {
    return Edge().ready && adapter.running() && adapter.binding.open();
}

// Once every 600 seconds at most, per report.
bool due(std::atomic<std::uint32_t>& last, std::atomic<bool>& ever) {
    const std::uint32_t now = engine::VpnClockNow();
    if (ever.exchange(true) && engine::VpnClockAge(last.load()) < kReportEverySeconds)
        return false;
    last = now;
    return true;
}

// A received copy when the pool runs low must be copied by the host at once.
NdisStatus copy_status(Adapter& adapter) {
    const auto& pool = *adapter.receive_pool;
    if (pool.in_use() + (kPoolLowFree - 1) < pool.size())
        return NdisStatus::Success;
    auto& edge = Edge();
    edge.count(EdgeCount::PoolLow);
    if (due(edge.pool_low_reported, edge.pool_low_ever))
        engine::VpnLogEvent(event::DriverReceivePoolLow,
                            {engine::LogArg::D(edge.counted(EdgeCount::PoolLow))});
    const std::uint32_t failures = adapter.allocation_failures.load(std::memory_order_relaxed);
    if (failures > edge.noted_failures.load() + kFailuresWorthReporting) {
        edge.noted_failures = failures;
        edge.count(EdgeCount::AllocationFailuresHigh);
        if (due(edge.failures_reported, edge.failures_ever))
            engine::VpnLogEvent(event::DriverAllocationFailures, {engine::LogArg::D(failures)});
    }
    return NdisStatus::Resources;
}

NdisStatus lookahead_receive(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) {
    const auto total = static_cast<std::uint32_t>(header.size() + packet_size);
    engine::VpnPacket* packet =
        total >= engine::kPacketMinAllocate ? engine::SysPacketAllocate(total) : nullptr;
    if (packet == nullptr) {
        NoteMiniport(miniport_path::NoLookaheadPacket);
        return NdisStatus::NotAccepted;
    }
    packet->interface = &adapter.interface;
    packet->origin = &adapter;
    if (adapter.medium == Medium::Fddi && engine::SysPacketReserveFront(*packet, 1))
        engine::SysPacketSetLength(*packet, total);
    std::memcpy(packet->data, header.data(), header.size());
    std::uint8_t* body = packet->data + header.size();
    if (lookahead.size() >= packet_size) {
        std::memcpy(body, lookahead.data(), packet_size);
    } else {
        NdisPacket* transfer = adapter.receive_pool->allocate();
        if (transfer == nullptr) {
            NoteMiniport(miniport_path::NoDescriptorForReceive);
            adapter.interface.resource_failures.bump();
            adapter.allocation_failures.fetch_add(1, std::memory_order_relaxed);
            engine::SysPacketFree(packet);
            return NdisStatus::NotAccepted;
        }
        packet->platform_packet = transfer;
        NdisBuffer* rest = adapter.first_buffers->allocate(body, packet_size);
        NdisBuffer* head =
            adapter.first_buffers->allocate(packet->data, static_cast<std::uint32_t>(header.size()));
        if (rest != nullptr)
            transfer->chain_back(rest);
        if (head != nullptr)
            transfer->chain_back(head);
        if (rest == nullptr || head == nullptr) {
            NoteMiniport(miniport_path::NotRunningOrNoBuffer);
            engine::SysPacketFree(packet);  // with its transfer descriptor and buffers
            return NdisStatus::NotAccepted;
        }
        transfer->oob.status = copy_status(adapter);
        transfer->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(packet);
        transfer->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
        transfer->reserved[kReservedMark] = kMarkTransfer;
        std::uint32_t transferred = 0;
        const NdisStatus status =
            adapter.lower->transfer_data(context, 0, packet_size, *transfer, transferred);
        if (status == NdisStatus::Pending)
            return status;
        if (status == NdisStatus::ResetInProgress) {
            // No completion follows this answer: release both now.
            engine::SysPacketFree(packet);  // with its transfer descriptor and buffers
            return status;
        }
        if (status != NdisStatus::Success) {
            NoteMiniport(miniport_path::TransferFailedAtOnce);
            engine::SysPacketFree(packet);  // with its transfer descriptor and buffers
            return status;
        }
    }
    if (!SysPacketParseHeader(adapter, *packet)) {
        engine::SysPacketFree(packet);
        return NdisStatus::Failure;
    }
    QueueReceive(adapter, packet);
    return NdisStatus::Success;
}

// A request of the driver's own, answered before it goes on.
NdisStatus own_request(Adapter& adapter, NdisRequest& request) {
    NdisStatus status = adapter.lower->request(request);
    if (status == NdisStatus::Pending) {
        adapter.binding.request_done.wait_for(std::chrono::hours(1));
        status = adapter.binding.own_request_status;
    }
    if (status == NdisStatus::Success)
        SysAdapterQueryResult(adapter, request);
    return status;
}

// The frame size, lookahead and hardware address: until the adapter answers, the frame size
// is 576.
void query_at_bind(Adapter& adapter) {
    for (const Oid oid :
         {Oid::GenMaximumFrameSize, Oid::GenMaximumLookahead, Oid::Ethernet8023CurrentAddress}) {
        std::array<std::uint8_t, 8> answer{};
        NdisRequest request;
        request.type = RequestType::Query;
        request.oid = oid;
        request.buffer = answer;
        own_request(adapter, request);
    }
}

}  // namespace

void EdgeRegister(std::optional<std::uint32_t> prevent_non_ip) {
    Edge().packet_control = kPacketControlAtLoad | kPacketControlRegistered;
    if (prevent_non_ip)
        Edge().prevent_non_ip = *prevent_non_ip;
}

NdisStatus BindAdapter(std::unique_ptr<Adapter>& out, std::string_view device_name,
                       const BindConfiguration* configuration, LowerAdapter& lower, UpperProtocol& upper) {
    if (device_name.empty()) {
        NoteMiniport(miniport_path::BindWithoutName);
        return NdisStatus::AdapterNotFound;
    }
    if (configuration == nullptr) {
        NoteMiniport(miniport_path::NoProtocolConfiguration);
        return NdisStatus::Failure;
    }
    if (!configuration->upper_bindings) {
        NoteMiniport(miniport_path::NoUpperBindings);
        return NdisStatus::Failure;
    }
    auto adapter = std::make_unique<Adapter>();
    adapter->lower = &lower;
    adapter->upper = &upper;
    adapter->state = AdapterState::Binding;
    std::size_t selected = 0;
    NdisStatus status = lower.open(kMediumList, selected);
    if (status == NdisStatus::Pending) {
        adapter->binding.open_close_done.wait_for(std::chrono::hours(1));
        status = adapter->binding.open_close_status;
    }
    if (status != NdisStatus::Success || selected >= kMediumList.size()) {
        NoteMiniport(miniport_path::OpenFailed);
        return status != NdisStatus::Success ? status : NdisStatus::UnsupportedMedia;
    }
    adapter->medium = kMediumList[selected];
    adapter->binding.open_state = kBindingOpen;
    adapter->upper_name = *configuration->upper_bindings;
    adapter->lower_name = std::string(device_name);
    SetText(adapter->friendly_name, lower.instance_name());
    if (!SysAdapterInit(*adapter)) {
        lower.close();
        return NdisStatus::Resources;  // no free slot in the adapter table
    }
    query_at_bind(*adapter);
    status = MiniportInitialize(*adapter, upper.media());
    if (status != NdisStatus::Success) {
        NoteMiniport(miniport_path::InstanceFailed);
        adapter->binding.open_state = kBindingHalted;
        lower.close();
        SysAdapterTeardown(*adapter);
        return status;
    }
    out = std::move(adapter);
    return NdisStatus::Success;
}

NdisStatus UnbindAdapter(Adapter& adapter) {
    adapter.binding.open_state = kBindingUnbinding;
    if ((Edge().packet_control & kPacketControlDeleteTunnelsAtUnbind) && Edge().hooks.delete_tunnels_of)
        Edge().hooks.delete_tunnels_of(adapter.interface);
    MiniportHalt(adapter);
    return NdisStatus::Success;
}

void OpenAdapterComplete(Adapter& adapter, NdisStatus status) {
    adapter.binding.open_close_status = status;
    adapter.binding.open_close_done.set();
}

void CloseAdapterComplete(Adapter& adapter, NdisStatus status) {
    OpenAdapterComplete(adapter, status);
}

NdisStatus ProtocolReceive(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> lookahead, std::uint32_t packet_size,
                           const NdisPacket* whole) {
    if (!accepting(adapter)) {
        Edge().count(EdgeCount::ReceiveRefused);
        return NdisStatus::NotAccepted;
    }
    if (whole != nullptr) {
        const FrameClass kind = Classify(adapter.medium, *whole);
        if (kind == FrameClass::Engine) {
            if (engine::VpnPacket* packet = SysPacketFromNdis(adapter, *whole)) {
                QueueReceive(adapter, packet);
                return NdisStatus::Success;
            }
        } else {
            if (!MayBypass(kind))
                return NdisStatus::NotAccepted;
            BypassReceivePacket(adapter, const_cast<NdisPacket&>(*whole));
            return NdisStatus::Success;
        }
    } else {
        const FrameClass kind = Classify(adapter.medium, header, lookahead, true);
        if (kind != FrameClass::Engine) {
            if (!MayBypass(kind))
                return NdisStatus::NotAccepted;
            BypassReceiveLookahead(adapter, context, header, lookahead, packet_size);
            return NdisStatus::Success;
        }
    }
    return lookahead_receive(adapter, context, header, lookahead, packet_size);
}

int ProtocolReceivePacket(Adapter& adapter, NdisPacket& source) {
    if (!accepting(adapter)) {
        Edge().count(EdgeCount::ReceiveRefused);
        return 0;
    }
    const FrameClass kind = Classify(adapter.medium, source);
    if (kind != FrameClass::Engine)
        return MayBypass(kind) ? BypassReceivePacket(adapter, source) : 0;
    engine::VpnPacket* packet = SysPacketFromNdis(adapter, source);
    if (packet == nullptr)
        return 0;
    NdisPacket* copy = adapter.receive_pool->allocate();
    if (copy == nullptr) {
        NoteMiniport(miniport_path::NoDescriptorForReceive);
        adapter.interface.resource_failures.bump();
        adapter.allocation_failures.fetch_add(1, std::memory_order_relaxed);
        engine::SysPacketFree(packet);
        return 0;
    }
    if (packet->ether_type == engine::kEtherTypeIp)
        source.flags |= kFlagIpReceived;
    CopyPacketFlags(adapter, source, *copy);
    copy->oob.status = copy_status(adapter);
    copy->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(packet);
    copy->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    packet->platform_packet = copy;
    QueueReceive(adapter, packet);
    return 0;  // the frame's bytes were copied: the adapter has its descriptor back at once
}

void ProtocolReceiveComplete(Adapter& adapter) {
    if (adapter.receive_queue.count.load(std::memory_order_relaxed) != 0 &&
        !adapter.driven.load(std::memory_order_relaxed))
        adapter.receive_work.set();
}

void ProtocolTransferDataComplete(Adapter& adapter, NdisPacket& descriptor, NdisStatus status,
                                  std::uint32_t transferred) {
    if (descriptor.reserved[kReservedMark] != kMarkTransfer) {
        NoteMiniport(miniport_path::TransferCompleteNotOurs);
        adapter.upper->transfer_data_complete(descriptor, status, transferred);
        return;
    }
    auto* packet = reinterpret_cast<engine::VpnPacket*>(descriptor.reserved[kReservedPacket]);
    const auto* owner = reinterpret_cast<const Adapter*>(descriptor.reserved[kReservedAdapter]);
    if (owner != &adapter || packet == nullptr || packet->interface != &adapter.interface) {
        NoteMiniport(miniport_path::TransferCompleteOtherAdapter);
        return;
    }
    descriptor.reserved[kReservedMark] = 0;
    if (status != NdisStatus::Success || !SysPacketParseHeader(adapter, *packet)) {
        engine::SysPacketFree(packet);
        return;
    }
    QueueReceive(adapter, packet);
    // A completed transfer comes after its indication's receive-complete: wake the worker here.
    adapter.receive_work.set();
}

void ProtocolSendComplete(Adapter& adapter, NdisPacket& descriptor, NdisStatus status) {
    if (descriptor.reserved[kReservedMark] == kMarkBypass) {
        BypassSendComplete(adapter, descriptor, status);
        return;
    }
    auto* packet = reinterpret_cast<engine::VpnPacket*>(descriptor.reserved[kReservedPacket]);
    if (packet == nullptr) {
        NoteMiniport(miniport_path::SendCompleteUnknown);
        return;
    }
    engine::SysPacketFree(packet);
}

void ProtocolStatus(Adapter& adapter, NdisStatus status, std::span<std::uint8_t> buffer) {
    SysAdapterStatus(adapter, status, buffer);
    adapter.upper->indicate_status(status, buffer);
}

void ProtocolStatusComplete(Adapter& adapter) {
    adapter.upper->indicate_status_complete();
}

void ProtocolResetComplete(Adapter& adapter, NdisStatus status) {
    (void)adapter;
    (void)status;
    NoteMiniport(miniport_path::ResetCompleted);
}

void ProtocolRequestComplete(Adapter& adapter, NdisRequest& request, NdisStatus status) {
    if (&request != adapter.binding.pending_request) {
        // One of the driver's own requests: its caller waits for it, unless it stopped waiting.
        if (OffloadRequestLate(adapter, request, status))
            return;
        adapter.binding.own_request_status = status;
        adapter.binding.request_done.set();
        return;
    }
    if (request.type != RequestType::Query && request.type != RequestType::Set) {
        NoteMiniport(miniport_path::RequestUnknownType);
        return;
    }
    MiniportRequestComplete(adapter, request, status);
}

NdisStatus ProtocolSetPower(Adapter* adapter, std::uint32_t device_state) {
    if (adapter == nullptr) {
        NoteMiniport(miniport_path::SetPowerWithoutAdapter);
        return NdisStatus::Success;
    }
    adapter->binding.open_state = device_state;
    if (device_state == kPowerWorking) {
        Edge().power_down = false;
        return NdisStatus::Success;
    }
    Edge().power_down = true;
    std::this_thread::sleep_for(kPowerWaitStep);
    const auto busy = [&] {
        return adapter->receive_pool->in_use() != 0 || adapter->send_pool->in_use() != 0 ||
               adapter->receive_queue.count.load() != 0 || adapter->transmit_queue.count.load() != 0;
    };
    while (busy()) {
        NoteMiniport(miniport_path::PowerDownWaitedPackets);
        engine::SysMemoryPurge();
        std::this_thread::sleep_for(kPowerWaitStep);
    }
    while (adapter->binding.request_in_progress.load()) {
        NoteMiniport(miniport_path::PowerDownWaitedRequest);
        std::this_thread::sleep_for(kPowerWaitStep);
    }
    return NdisStatus::Success;
}

NdisStatus ProtocolQueryPower(Adapter* adapter, std::uint32_t device_state) {
    Edge().power_down = device_state > kPowerWorking;
    if (adapter == nullptr) {
        NoteMiniport(miniport_path::QueryPowerWithoutAdapter);
        return NdisStatus::Success;
    }
    adapter->binding.open_state = device_state;
    return NdisStatus::Success;
}

bool MayBypass(FrameClass kind) {
    if (Edge().prevent_non_ip != 0 || kind != FrameClass::Bypass) {
        Edge().count(EdgeCount::NonIpRefused);
        return false;
    }
    return true;
}

}  // namespace korvell::ndis
