#include "driver/winnt/support/workers.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/common/defer.h"
#include "driver/common/host.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"
#include "driver/winnt/support/link.h"
#include "messages/catalogue.h"

namespace korvell::ndis {

namespace event = msg::event;

bool TransmitThroughEngine(engine::VpnPacket* packet) {
    if (packet->ether_type == engine::kEtherTypeIp && Edge().hooks.reassemble) {
        packet = Edge().hooks.reassemble(packet);
        if (packet == nullptr)
            return true;
    }
    if (engine::CorvexProcessTransmit(packet) != engine::Verdict::Pass)
        return true;
    if (ndis::SysForwardToMac(packet) == 0)
        return true;
    engine::SysPacketFree(packet);
    return false;
}

namespace {

constexpr std::uint32_t kChecksumFailures = 0x7;  // TCP, UDP and IP failures of the offload word
constexpr std::uint32_t kDriverBuild = 33;
constexpr const char* kDriverName = "PLMXVPN";
constexpr std::uint32_t kShowScaleAbove = 2;

// The frame an indication on this thread is handing up, for the host's transfer requests.
thread_local const void* indicating_context = nullptr;
thread_local std::span<const std::uint8_t> indicating_data;

void process_received(Adapter& adapter, engine::VpnPacket* packet) {
    if (!adapter.running() || !adapter.binding.open()) {
        Edge().count(EdgeCount::WorkerNotRunning);
        NoteMiniport(miniport_path::NotRunningOrNoBuffer);
        engine::SysPacketFree(packet);
        return;
    }
    const auto* descriptor = static_cast<const NdisPacket*>(packet->platform_packet);
    if (descriptor != nullptr && (adapter.binding.flags & kBindingChecksumOffload) &&
        (descriptor->oob.checksum & kChecksumFailures)) {
        Edge().count(EdgeCount::ChecksumFailed);
        engine::SysPacketFree(packet);
        return;
    }
    if (engine::CorvexPreProcessReceive(packet) != engine::Verdict::Pass)
        return;
    if (packet->ether_type == engine::kEtherTypeIp && Edge().hooks.reassemble) {
        packet = Edge().hooks.reassemble(packet);
        if (packet == nullptr)
            return;
    }
    if (engine::CorvexProcessReceive(packet) == engine::Verdict::Pass)
        engine::SysPacketFree(packet);
}

void process_transmitted(Adapter& adapter, engine::VpnPacket* packet) {
    if (!adapter.running()) {
        engine::SysPacketFree(packet);
        return;
    }
    if (!TransmitThroughEngine(packet))
        NoteMiniport(miniport_path::TypeNotSent);
}

// The worker's life: one routine shape for both directions.
void worker(Adapter& adapter, bool receive) {
    auto& running = receive ? adapter.receive_running : adapter.transmit_running;
    auto& work = receive ? adapter.receive_work : adapter.transmit_work;
    std::uint32_t idle = 0;
    if (!running.compare_exchange_strong(idle, 1)) {
        NoteWindows(windows_path::WorkerStartedTwice);
        return;
    }
    // Halt moves the adapter to closing and then joins this thread.
    auto stopping = [&] {
        const auto state = adapter.state.load(std::memory_order_acquire);
        return state == AdapterState::Closing || state == AdapterState::Halted;
    };
    while (!stopping()) {
        if (work.wait_for(kWorkerWakeUp) && !stopping()) {
            if (receive)
                ReceiveWork(adapter);
            else
                TransmitWork(adapter);
        }
    }
    running = 0;
}

}  // namespace

void WorkEvent::set() {
    {
        std::lock_guard lock(guard_);
        set_ = true;
    }
    changed_.notify_one();
}

void WorkEvent::reset() {
    std::lock_guard lock(guard_);
    set_ = false;
}

bool WorkEvent::wait_for(std::chrono::milliseconds time) {
    std::unique_lock lock(guard_);
    const bool signalled = changed_.wait_for(lock, time, [this] { return set_; });
    set_ = false;
    return signalled;
}

void PacketQueue::push(engine::VpnPacket* packet) {
    std::lock_guard guard(lock);
    packets.push_back(packet);
    count.store(static_cast<std::uint32_t>(packets.size()), std::memory_order_relaxed);
}

void PacketQueue::push_all(engine::PacketList& batch) {
    std::lock_guard guard(lock);
    packets.splice(batch);
    count.store(static_cast<std::uint32_t>(packets.size()), std::memory_order_relaxed);
}

void PacketQueue::take_all(engine::PacketList& into) {
    std::lock_guard guard(lock);
    into.splice(packets);
    count.store(0, std::memory_order_relaxed);
}

void SetDriverReady(bool ready) {
    engine::VpnSetEngineReady(ready);
    Edge().ready = ready;
    if (!ready)
        return;
    std::lock_guard lock(Edge().table_lock);
    for (Adapter* adapter : Edge().table)
        if (adapter != nullptr)
            adapter->transmit_work.set();
}

bool StartWorkers(Adapter& adapter) {
    try {
        adapter.receive_worker = std::thread(worker, std::ref(adapter), true);
        adapter.transmit_worker = std::thread(worker, std::ref(adapter), false);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void StopWorkers(Adapter& adapter) {
    adapter.receive_work.set();
    adapter.transmit_work.set();
    if (adapter.receive_worker.joinable())
        adapter.receive_worker.join();
    if (adapter.transmit_worker.joinable())
        adapter.transmit_worker.join();
    engine::PacketList left;
    adapter.receive_queue.take_all(left);
    adapter.transmit_queue.take_all(left);
    left.clear();
}

void QueueReceive(Adapter& adapter, engine::VpnPacket* packet) {
    adapter.receive_queue.push(packet);
}

void QueueTransmit(Adapter& adapter, engine::PacketList& packets) {
    adapter.transmit_queue.push_all(packets);
    if (!adapter.driven.load(std::memory_order_relaxed))
        adapter.transmit_work.set();
}

namespace {

void receive_work_held(Adapter& adapter) {
    const engine::SysFrameBatch frames;
    engine::PacketList batch;
    for (;;) {
        adapter.receive_queue.take_all(batch);
        if (batch.empty())
            break;
        while (auto* packet = batch.pop_front())
            process_received(adapter, packet);
    }
    KickHousekeeping();
}

void transmit_work_held(Adapter& adapter) {
    if (!adapter.running() || !Edge().ready)
        return;
    const engine::SysFrameBatch frames;
    engine::PacketList batch;
    for (;;) {
        adapter.transmit_queue.take_all(batch);
        if (batch.empty())
            break;
        while (auto* packet = batch.pop_front()) {
            if (adapter.binding.open()) {
                process_transmitted(adapter, packet);
            } else {
                Edge().count(EdgeCount::TransmitNotOpen);
                engine::SysPacketFree(packet);
            }
        }
    }
    KickHousekeeping();
}

// A batch of more packets than this goes to the worker, which works it while the thread that
// read it reads on; a few packets, such as an idle tunnel's, are worked where they are.
constexpr std::uint32_t kWorkedHereMost = 4;

// A worker that holds the lock finds what was queued before it lets go, or the set event
// sends it round once more.
void drive(std::mutex& serving, WorkEvent& work, void (*routine)(Adapter&), Adapter& adapter) {
    std::unique_lock hold(serving, std::try_to_lock);
    if (!hold.owns_lock()) {
        work.set();
        return;
    }
    routine(adapter);
}

}  // namespace

void ReceiveWork(Adapter& adapter) {
    const std::lock_guard hold(adapter.receive_serving);
    receive_work_held(adapter);
}

void TransmitWork(Adapter& adapter) {
    const std::lock_guard hold(adapter.transmit_serving);
    transmit_work_held(adapter);
}

void DriveReceiveWork(Adapter& adapter) {
    const auto queued = adapter.receive_queue.count.load(std::memory_order_relaxed);
    if (queued > kWorkedHereMost)
        adapter.receive_work.set();
    else if (queued != 0)
        drive(adapter.receive_serving, adapter.receive_work, receive_work_held, adapter);
}

void DriveTransmitWork(Adapter& adapter) {
    const auto queued = adapter.transmit_queue.count.load(std::memory_order_relaxed);
    if (queued > kWorkedHereMost)
        adapter.transmit_work.set();
    else if (queued != 0)
        drive(adapter.transmit_serving, adapter.transmit_work, transmit_work_held, adapter);
}

void CopyPacketFlags(const Adapter& adapter, const NdisPacket& source, NdisPacket& into) {
    into.flags = source.flags | kFlagCopied | kFlagNdis50;
    into.oob = source.oob;
    into.oob.checksum = 0;
    into.oob.has_ipsec = false;
    into.head = into.tail = nullptr;
    if (source.oob.media_specific != nullptr && source.oob.media_specific_size != 0)
        NoteMiniport(miniport_path::MediaSpecificCopied);
    const std::uint32_t flags = adapter.binding.flags;
    if (flags == 0 || (source.flags & kFlagProtocolMask) != kFlagProtocolTcpIp)
        return;
    if (flags & kBindingChecksumOffload)
        into.oob.checksum = source.oob.checksum;
    if ((flags & kBindingIpsecOffload) && source.oob.has_ipsec) {
        into.oob.ipsec = source.oob.ipsec;
        into.oob.has_ipsec = true;
    }
}

void HandUpPacket(Adapter& adapter, engine::VpnPacket* packet) {
    auto* descriptor = static_cast<NdisPacket*>(packet->platform_packet);
    descriptor->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(packet);
    descriptor->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    descriptor->reserved[kReservedMark] = kMarkEnginePacket;
    NdisStatus status = descriptor->oob.status;
    if (packet->length > adapter.reduced_mtu.load(std::memory_order_relaxed))
        Edge().count(EdgeCount::HandUpTooLong);
    auto give_up = [&] {
        adapter.interface.resource_failures.bump();
        descriptor->reserved[kReservedMark] = 0;
        engine::SysPacketFree(packet);
    };
    const auto header = packet->saved_link_header();
    std::array<std::uint8_t, engine::kLinkHeaderMax> copy{};
    std::copy(header.begin(), header.end(), copy.begin());
    if (!engine::SysPacketPushHeader(*packet, {copy.data(), header.size()})) {
        NoteWindows(windows_path::PushHeaderFailed);
        give_up();
        return;
    }
    NdisBuffer* buffer = adapter.first_buffers->allocate(packet->data, packet->length);
    if (buffer == nullptr) {
        NoteMiniport(miniport_path::NotRunningOrNoBuffer);
        give_up();
        return;
    }
    descriptor->release_buffers();
    descriptor->chain_front(buffer);
    if (adapter.running()) {
        NdisPacket* one[] = {descriptor};
        adapter.upper->indicate_receive_packets(one);
    } else {
        status = NdisStatus::Resources;
    }
    // Taken by the host: the packet is freed when the descriptor comes back, maybe already.
    if (status != NdisStatus::Resources)
        return;
    descriptor->reserved[kReservedMark] = 0;
    engine::SysPacketFree(packet);
}

bool HandUpFrame(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> lookahead) {
    if (!adapter.running()) {
        Edge().count(EdgeCount::HandUpNotRunning);
        return false;
    }
    if (adapter.medium > Medium::Wan) {
        NoteMiniport(miniport_path::HandUpUnknownMedium);
        return false;
    }
    indicating_context = context;
    indicating_data = lookahead;
    adapter.upper->indicate_receive(context, header, lookahead, static_cast<std::uint32_t>(lookahead.size()));
    adapter.upper->indicate_receive_complete();
    indicating_context = nullptr;
    indicating_data = {};
    return true;
}

bool IndicatedFrame(const void* context, std::span<const std::uint8_t>& data) {
    if (context == nullptr || context != indicating_context)
        return false;
    data = indicating_data;
    return true;
}

NdisStatus SendToAdapter(Adapter& adapter, engine::VpnPacket* packet) {
    auto* descriptor = static_cast<NdisPacket*>(packet->platform_buffer);
    if (descriptor == nullptr || !adapter.binding.open() || !adapter.running()) {
        Edge().count(EdgeCount::SendNotOpen);
        engine::SysPacketFree(packet);
        return NdisStatus::Failure;
    }
    descriptor->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(packet);
    descriptor->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    descriptor->reserved[kReservedMark] = 0;
    const NdisStatus status = adapter.lower->send(*descriptor);
    if (status == NdisStatus::Pending)
        return status;  // the send completion frees it
    engine::SysPacketFree(packet);
    return status;
}

int BypassReceivePacket(Adapter& adapter, NdisPacket& source) {
    NdisPacket* copy = adapter.receive_pool->allocate();
    if (copy == nullptr) {
        adapter.allocation_failures.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    copy->head = source.head;
    copy->tail = source.tail;
    copy->flags = source.flags;
    copy->oob.status = source.oob.status;
    copy->oob.header_size = source.oob.header_size;
    copy->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(&source);
    copy->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    copy->reserved[kReservedMark] = kMarkBypass;
    Edge().count(EdgeCount::BypassedUp);
    const bool copied_at_once = source.oob.status == NdisStatus::Resources;
    NdisPacket* one[] = {copy};
    adapter.upper->indicate_receive_packets(one);
    if (!copied_at_once)
        return 1;  // the source goes back when the copy is returned
    copy->head = copy->tail = nullptr;
    adapter.receive_pool->free(copy);
    return 0;
}

void BypassReceiveLookahead(Adapter& adapter, const void* context, std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) {
    if (adapter.medium > Medium::Wan) {
        NoteMiniport(miniport_path::BypassUnknownMedium);
        return;
    }
    Edge().count(EdgeCount::BypassedUp);
    adapter.upper->indicate_receive(context, header, lookahead, packet_size);
}

NdisStatus BypassSend(Adapter& adapter, NdisPacket& source) {
    if (Edge().power_down) {
        NoteMiniport(miniport_path::BypassWhilePoweredDown);
        return NdisStatus::Resources;
    }
    NdisPacket* copy = adapter.send_pool->allocate();
    if (copy == nullptr) {
        adapter.allocation_failures.fetch_add(1, std::memory_order_relaxed);
        return NdisStatus::Resources;
    }
    CopyPacketFlags(adapter, source, *copy);
    copy->oob = source.oob;
    copy->head = source.head;
    copy->tail = source.tail;
    copy->reserved[kReservedPacket] = reinterpret_cast<std::uintptr_t>(&source);
    copy->reserved[kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    copy->reserved[kReservedMark] = kMarkBypass;
    Edge().count(EdgeCount::BypassedDown);
    const NdisStatus status = adapter.lower->send(*copy);
    if (status == NdisStatus::Pending)
        return status;
    if (status != NdisStatus::Success)
        NoteMiniport(miniport_path::BypassSendFailed);
    copy->head = copy->tail = nullptr;
    adapter.send_pool->free(copy);
    return status;
}

void BypassReturned(Adapter& adapter, NdisPacket& descriptor) {
    auto* source = reinterpret_cast<NdisPacket*>(descriptor.reserved[kReservedPacket]);
    descriptor.head = descriptor.tail = nullptr;
    descriptor.reserved = {};
    adapter.receive_pool->free(&descriptor);
    if (source == nullptr) {
        NoteMiniport(miniport_path::BypassLostSource);
        return;
    }
    adapter.lower->return_packet(*source);
}

void BypassSendComplete(Adapter& adapter, NdisPacket& descriptor, NdisStatus status) {
    auto* source = reinterpret_cast<NdisPacket*>(descriptor.reserved[kReservedPacket]);
    descriptor.head = descriptor.tail = nullptr;
    descriptor.reserved = {};
    adapter.send_pool->free(&descriptor);
    if (source != nullptr) {
        source->oob.status = status;
        adapter.upper->send_complete(*source, status);
    }
}

bool IsEchoRecord(const void* context) {
    if (context == nullptr)
        return false;
    EchoRecord record;
    std::memcpy(&record, context, sizeof record);
    return record.one == 1 && record.identity == kEchoIdentity && record.magic == kEchoMagic;
}

void LoopbackEcho(Adapter& adapter, std::uint32_t address) {
    // An echo request from 127.0.0.1 that provokes the host to resolve the address's link address.
    std::array<std::uint8_t, 38> echo = {0x45, 0x00, 0x00, 0x26, 0x8F, 0x0E, 0x40, 0x00, 0xFF, 0x01,
                                         0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                         0x08, 0x00, 0xD8, 0xD7, 0x04, 0xD2, 0x00, 0x00, 0x31, 0xF9,
                                         0x24, 0x44, 0x00, 0x06, 0xBC, 0x09, 0x08, 0x09};
    wire::ByteWriter writer(wire::MutableBytes(echo).subspan(16, 4));
    writer.be_u32(address);
    const std::uint16_t checksum = engine::VpnChecksum(wire::Bytes(echo).first(20));
    echo[10] = static_cast<std::uint8_t>(checksum >> 8);
    echo[11] = static_cast<std::uint8_t>(checksum);
    if (adapter.upper->provoke_resolution(echo))
        return;
    const auto header = adapter.medium == Medium::Wan ? std::span<const std::uint8_t>(adapter.wan_header)
                                                      : LinkTemplate(adapter.medium);
    std::array<std::uint8_t, engine::kLinkHeaderMax + echo.size()> frame{};
    std::copy(header.begin(), header.end(), frame.begin());
    std::copy(echo.begin(), echo.end(), frame.begin() + header.size());
    const EchoRecord record{1, kEchoIdentity, kEchoMagic, frame.data() + header.size(),
                            static_cast<std::uint32_t>(echo.size())};
    HandUpFrame(adapter, &record, wire::Bytes(frame).first(header.size()),
                wire::Bytes(frame).subspan(header.size(), echo.size()));
}

void LearnOwnAddress(Adapter& adapter, std::uint32_t address) {
    constexpr std::uint32_t kArpRequestLength = 28;
    if (Edge().hooks.arp_address_learn == nullptr)
        return;
    engine::VpnPacket* request = engine::SysPacketAllocate(kArpRequestLength);
    if (request == nullptr)
        return;
    wire::ByteWriter arp(request->bytes());
    arp.be_u16(1);  // Ethernet
    arp.be_u16(engine::kEtherTypeIp);
    arp.u8(6);
    arp.u8(4);
    arp.be_u16(1);  // request
    arp.bytes(adapter.hardware_address);
    arp.be_u32(address);
    arp.bytes(HardwareAddress{});
    arp.be_u32(address);
    std::array<std::uint8_t, kEthernetHeader> link{};
    std::fill_n(link.begin(), 6, 0xFF);
    std::copy(adapter.hardware_address.begin(), adapter.hardware_address.end(), link.begin() + 6);
    link[12] = static_cast<std::uint8_t>(engine::kEtherTypeArp >> 8);
    link[13] = static_cast<std::uint8_t>(engine::kEtherTypeArp & 0xFF);
    engine::SysPacketSaveLinkHeader(*request, link);
    request->ether_type = engine::kEtherTypeArp;
    request->interface = &adapter.interface;
    request->origin = &adapter;
    request->locally_originated = true;
    // The learning always passes the packet on; it was never meant to be sent.
    Edge().hooks.arp_address_learn(request);
    engine::SysPacketFree(request);
}

bool HousekeepingWaits() {
    const auto& requests = engine::VpnRequests();
    return requests.periodic_purge.load(std::memory_order_relaxed) != 0 ||
           requests.deferred_work.load(std::memory_order_relaxed) != 0;
}

void RunWaitingHousekeeping() {
    auto& requests = engine::VpnRequests();
    if (engine::VpnRequestTake(requests.periodic_purge))
        SysPeriodicPurge();
    if (engine::VpnRequestTake(requests.deferred_work))
        engine::VpnRunDeferred();
}

void KickHousekeeping() {
    if (Edge().housekeeping_queued.load(std::memory_order_relaxed) != 0)
        return;
    if (!HousekeepingWaits() && Edge().first_run_done.load(std::memory_order_relaxed) != 0)
        return;
    if (Edge().housekeeping_queued.exchange(1) != 0)
        return;
    if (engine::SysDeferCall(nullptr, [](void*) { Housekeeping(); }) != engine::NtStatus::Success)
        Edge().housekeeping_queued = 0;
}

void Housekeeping() {
    if (Edge().ready && Edge().first_run_done.exchange(1) == 0) {
        engine::VpnLogEvent(event::InfoText,
                            {engine::LogArg::S(kDriverName), engine::LogArg::D(kDriverBuild)});
        engine::VpnLogEvent(event::DriverProcessors,
                            {engine::LogArg::D(std::thread::hardware_concurrency())});
        RegisterEdgeSections();
        if (Edge().scale_factor > kShowScaleAbove)
            engine::VpnLogEvent(event::DriverScaleFactor, {engine::LogArg::D(Edge().scale_factor)});
    }
    RunWaitingHousekeeping();
    Edge().housekeeping_queued = 0;
}

void ScheduleMemoryPurge() {
    if (Edge().memory_purge_queued.exchange(1) != 0)
        return;
    const auto purge = [](void*) {
        engine::SysMemoryPurge();
        Edge().memory_purge_queued = 0;
    };
    if (engine::SysDeferCall(nullptr, purge) != engine::NtStatus::Success)
        Edge().memory_purge_queued = 0;
}

}  // namespace korvell::ndis
