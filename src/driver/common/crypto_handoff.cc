#include "driver/common/crypto_handoff.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnreturn.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "messages/catalogue.h"

namespace korvell::engine {
namespace {

using vpn::CryptoArea;
using vpn::CryptoRing;
using vpn::kRingQueueEmpty;
using vpn::kRingSlots;
using vpn::kRingSlotSize;
using vpn::PacketCommand;
using vpn::SlotState;

constexpr const char* kFile = "kcrypt";
CounterSite c_queue_overload{kFile, 180};
CounterSite c_queue_no_memory{kFile, 186};
CounterSite c_ring_too_long{kFile, 230};
CounterSite c_ring_full{kFile, 236};
CounterSite c_ordered_decrypt{kFile, 242};
CounterSite c_stale_purge{kFile, 300};
CounterSite c_pmtu_not_icmp{kFile, 330};
CounterSite c_thread_wait_failed{kFile, 410};
CounterSite c_thread_ring_full{kFile, 420};
CounterSite c_thread_too_long{kFile, 424};
CounterSite c_return_no_packet{kFile, 440};
CounterSite c_read_too_long{kFile, 500};

constexpr std::uint8_t kUserTraceLevel = 2;

struct QueueItem {
    VpnPacketHeader header;
    VpnPacket* packet;  // null for a notice
};

// The hand-off's whole state, one instance for the driver.
struct KcryptState {
    std::span<std::uint8_t> area;
    std::atomic<bool> events_ready{false};
    std::atomic<bool> power_down{false};
    std::atomic<bool> ring_delivery{false};
    std::atomic<bool> daemon_open{false};
    std::atomic<bool> daemon_read{false};
    std::atomic<bool> stop_request{false};
    std::atomic<bool> thread_running{false};
    bool hardware_disabled_seen = false;
    bool strict_ipcomp = false;

    std::mutex ring_lock;
    VpnRwLock queue_lock;
    std::deque<QueueItem> queue;
    std::uint32_t queue_bytes = 0;

    std::thread thread;
    std::mutex signal_lock;
    std::condition_variable signal;
    bool signalled = false;
};
KcryptState g_state;
KcryptHooks g_hooks;

void note_path(std::uint8_t bit) {
    if (g_hooks.note_windows_path != nullptr)
        g_hooks.note_windows_path(bit);
}

CryptoArea* area() {
    return g_state.area.size() < sizeof(CryptoArea) ? nullptr
                                                    : reinterpret_cast<CryptoArea*>(g_state.area.data());
}

std::uint32_t item_bytes(const QueueItem& item) {
    return item.packet == nullptr ? kQueueNoticeBytes : kQueueItemOverhead + item.packet->length;
}

void reset_ring(CryptoRing& ring) {
    for (std::size_t slot = 0; slot < kRingSlots; ++slot) {
        vpn::ring_store(ring.queue[slot], kRingQueueEmpty);
        vpn::set_slot_state(ring, slot, SlotState::Free);
        ring.length[slot] = 0;
    }
    vpn::ring_store(ring.enqueue_position, 0);
    vpn::ring_store(ring.dequeue_position, 0);
    vpn::ring_store(ring.search_position, 0);
}

// A position the other side may have spoilt, brought back into range.
std::uint32_t position(std::uint32_t& word, std::uint32_t limit) {
    auto value = vpn::ring_load(word);
    if (value > limit) {
        vpn::ring_store(word, 0);
        note_path(kcrypt_path::kRingPositionReset);
        value = 0;
    }
    return value;
}

// Copies header and packet into a free receive slot and publishes it, waking the daemon when
// the queue looked empty; false when no slot was free (the packet stays with the caller).
bool ring_put(CryptoRing& ring, const VpnPacketHeader& header, const VpnPacket& packet) {
    const int slot = VpnRingTakeFree(ring);
    if (slot < 0)
        return false;
    auto* bytes = ring.slot[slot];
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), packet.data, packet.length);
    ring.length[slot] = static_cast<std::uint32_t>(sizeof(header) + packet.length);
    vpn::set_slot_state(ring, static_cast<std::size_t>(slot), SlotState::Ready);
    if (VpnRingPublish(ring, static_cast<std::uint32_t>(slot)) < 0) {
        vpn::set_slot_state(ring, static_cast<std::size_t>(slot), SlotState::Free);
        note_path(kcrypt_path::kPublishFailed);
        return false;
    }
    return true;
}

bool fits_slot(const VpnPacket& packet) {
    return sizeof(VpnPacketHeader) + packet.length <= kRingSlotSize;
}

// Why moving queued items into the ring stopped.
enum class DrainStop : std::uint8_t { Empty, Notice, TooLong, RingFull };

// Moves items from the head of the read queue into the receive ring while they fit, so that
// packets leave in the order they were numbered. The queue lock is held.
DrainStop drain_queue_locked(CryptoRing& ring) {
    while (!g_state.queue.empty()) {
        auto& item = g_state.queue.front();
        if (item.packet == nullptr)
            return DrainStop::Notice;
        if (!fits_slot(*item.packet))
            return DrainStop::TooLong;
        if (!ring_put(ring, item.header, *item.packet))
            return DrainStop::RingFull;
        g_state.queue_bytes -= item_bytes(item);
        SysPacketFree(item.packet);
        g_state.queue.pop_front();
    }
    return DrainStop::Empty;
}

// Clears VpnSignalEvent when the queue is empty (queue lock held, so no append races it).
void clear_signal_if_empty_locked() {
    if (g_state.queue.empty())
        SysHost().EventReset({NamedEvent::Signal});
}

void push_item(QueueItem item, bool front) {
    const auto bytes = item_bytes(item);
    WriteGuard guard(g_state.queue_lock);
    if (g_state.queue_bytes + bytes > g_global.max_user_queue_memory) {
        c_queue_overload.hit();
        VpnCounterOverload(c_queue_overload);
        SysPacketFree(item.packet);
        return;
    }
    const bool was_empty = g_state.queue.empty();
    if (front)
        g_state.queue.push_front(item);
    else
        g_state.queue.push_back(item);
    g_state.queue_bytes += bytes;
    if (was_empty)
        SysHost().EventSet({NamedEvent::Signal});
}

SyncWait wait_sync_driver(std::chrono::milliseconds timeout) {
    if (g_hooks.wait_sync_driver != nullptr)
        return g_hooks.wait_sync_driver(timeout);
    std::unique_lock lock(g_state.signal_lock);
    if (!g_state.signal.wait_for(lock, timeout, [] { return g_state.signalled; }))
        return SyncWait::TimedOut;
    g_state.signalled = false;
    return SyncWait::Signaled;
}
void wake_thread() {
    {
        std::lock_guard lock(g_state.signal_lock);
        g_state.signalled = true;
    }
    g_state.signal.notify_all();
    if (g_state.events_ready)
        SysHost().EventSet({NamedEvent::SyncDriver});
}

// A packet of the daemon's, back from the return ring or a write, with its interface.
void hand_back(std::span<const std::uint8_t> bytes) {
    VpnPacketHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    auto* interface = IfByAddress(header.interface_address);
    if (interface == nullptr) {
        note_path(kcrypt_path::kReturnUnknownInterface);
        return;
    }
    auto* packet = SysPacketFromBuffer(bytes.subspan(sizeof(header)));
    if (packet == nullptr) {
        c_return_no_packet.hit();
        return;
    }
    packet->interface = interface;
    CorvexPacketProcessFromTunmgrd(header, packet);
}

void serve_return_ring(CryptoRing& ring) {
    for (;;) {
        const int index = VpnRingTakeReady(ring);
        if (index < 0)
            return;
        const auto slot = vpn::ring_load(ring.queue[index]);
        const auto length = vpn::ring_load(ring.length[slot]);
        if (length > kRingSlotSize)
            note_path(kcrypt_path::kReturnSlotTooLong);
        else if (length >= sizeof(VpnPacketHeader) + kPacketMinFromBuffer)
            hand_back({ring.slot[slot], length});
        vpn::ring_store(ring.queue[index], kRingQueueEmpty);
        vpn::set_slot_state(ring, slot, SlotState::Free);
    }
}

bool return_ring_ready(CryptoRing& ring) {
    std::lock_guard lock(g_state.ring_lock);
    const auto at = vpn::ring_load(ring.dequeue_position) % kRingSlots;
    const auto slot = vpn::ring_load(ring.queue[at]);
    return slot < kRingSlots && vpn::slot_state(ring, slot) == SlotState::Ready;
}

void crypto_thread() {
    g_global.kernel_thread_count.add(1);
    for (;;) {
        const auto polled = g_global.polled_shared_memory.get();
        SyncWait waited;
        if (polled > 0) {
            std::unique_lock lock(g_state.signal_lock);
            g_state.signal.wait_for(lock, std::chrono::microseconds(polled),
                                    [] { return g_state.stop_request.load(); });
            waited = SyncWait::Signaled;
        } else {
            waited = wait_sync_driver(kCryptoThreadWait);
        }
        if (g_state.stop_request)
            break;
        if (waited == SyncWait::Failed) {
            c_thread_wait_failed.hit();
            break;
        }
        if (waited == SyncWait::TimedOut)
            continue;
        if (g_state.power_down) {
            note_path(kcrypt_path::kThreadPoweredDown);
            continue;
        }
        auto* rings = area();
        if (rings == nullptr)
            continue;
        // Returned packets first, then whatever waits for the daemon, from the queue's head.
        const SysFrameBatch frames;
        do {
            serve_return_ring(rings->send);
            if (g_state.ring_delivery) {
                WriteGuard guard(g_state.queue_lock);
                const auto stop = drain_queue_locked(rings->receive);
                if (stop == DrainStop::TooLong)
                    c_thread_too_long.hit();
                else if (stop == DrainStop::RingFull)
                    c_thread_ring_full.hit();
                clear_signal_if_empty_locked();
            }
        } while (return_ring_ready(rings->send) && !g_state.stop_request);
    }
    g_global.kernel_thread_count.sub(1);
    g_state.stop_request = false;
    g_state.thread_running = false;
}

void stop_thread() {
    if (!g_state.thread.joinable())
        return;
    g_state.stop_request = true;
    wake_thread();
    g_state.thread.join();
    g_state.stop_request = false;
}

}  // namespace

KcryptHooks& VpnKcryptHooks() {
    return g_hooks;
}

void VpnKcryptSetArea(std::span<std::uint8_t> bytes) {
    g_state.area = bytes;
}
void VpnKcryptSetEventsReady(bool ready) {
    g_state.events_ready = ready;
}
void VpnKcryptSetPowerDown(bool down) {
    g_state.power_down = down;
}
void VpnKcryptSignalDriver() {
    {
        std::lock_guard lock(g_state.signal_lock);
        g_state.signalled = true;
    }
    g_state.signal.notify_all();
}
vpn::CryptoArea* VpnKcryptArea() {
    return area();
}

VpnPacketHeader VpnKcryptHeader(PacketCommand command, const VpnPacket& packet) {
    VpnPacketHeader header{};
    const auto* interface =
        packet.required_interface != nullptr ? packet.required_interface : packet.interface;
    header.interface_address = interface != nullptr ? interface->primary_address() : 0;
    header.command = static_cast<std::uint8_t>(command);
    header.trace_level = packet.trace_level;
    header.reentry_count = packet.reentry_count;
    return header;
}

int VpnRingTakeFree(CryptoRing& ring) {
    std::lock_guard lock(g_state.ring_lock);
    const auto start = position(ring.search_position, kRingSlots);
    for (std::uint32_t step = 0; step < kRingSlots; ++step) {
        const auto slot = (start + step) % kRingSlots;
        if (vpn::slot_state(ring, slot) == SlotState::Free) {
            vpn::set_slot_state(ring, slot, SlotState::Filling);
            vpn::ring_store(ring.search_position, (slot + 1) % kRingSlots);
            return static_cast<int>(slot);
        }
    }
    return -1;
}

int VpnRingPublish(CryptoRing& ring, std::uint32_t slot) {
    bool wake = false;
    int published = -1;
    {
        std::lock_guard lock(g_state.ring_lock);
        const auto start = position(ring.enqueue_position, kRingSlots);
        for (std::uint32_t step = 0; step < kRingSlots; ++step) {
            const auto index = (start + step) % kRingSlots;
            if (vpn::ring_load(ring.queue[index]) == kRingQueueEmpty) {
                vpn::ring_store(ring.queue[index], slot);
                vpn::ring_store(ring.enqueue_position, (index + 1) % kRingSlots);
                // The daemon sleeps only once it found the entry before ours empty; a full
                // fence on both sides keeps this test and its wake-up from being lost.
                std::atomic_thread_fence(std::memory_order_seq_cst);
                wake = vpn::ring_load(ring.queue[(index + kRingSlots - 1) % kRingSlots]) == kRingQueueEmpty;
                published = static_cast<int>(index);
                break;
            }
        }
    }
    if (wake && &ring == &area()->receive)
        SysHost().EventSet({NamedEvent::SyncTunmgrd});
    return published;
}

int VpnRingTakeReady(CryptoRing& ring) {
    std::lock_guard lock(g_state.ring_lock);
    auto at = vpn::ring_load(ring.dequeue_position);
    if (at >= kRingSlots) {
        vpn::ring_store(ring.dequeue_position, 0);
        note_path(kcrypt_path::kRingPositionReset);
        at = 0;
    }
    const auto slot = vpn::ring_load(ring.queue[at]);
    if (slot == kRingQueueEmpty)
        return -1;
    if (slot >= kRingSlots) {
        vpn::ring_store(ring.queue[at], kRingQueueEmpty);
        note_path(kcrypt_path::kRingPositionReset);
        return -1;
    }
    if (vpn::slot_state(ring, slot) != SlotState::Ready)
        return -1;
    vpn::ring_store(ring.dequeue_position, (at + 1) % kRingSlots);
    return static_cast<int>(at);
}

bool VpnKcryptStrictIpcomp() {
    return g_state.strict_ipcomp;
}

Verdict VpnKcryptTunnel(VpnPacketHeader& header, VpnPacket* packet, Tunnel* tunnel) {
    if (tunnel == nullptr)
        return Verdict::Pass;
    const auto command = static_cast<PacketCommand>(header.command);
    auto& record = tunnel->record;
    if (command == PacketCommand::IcmpError) {
        const auto ip = ip_info(packet->bytes());
        if (ip && ip->protocol == kIpProtocolIcmp) {
            PathMtu mtu{record.path_mtu, record.path_mtu_time};
            if (VpnPathMtuFromIcmp(
                    mtu, packet->bytes().subspan(std::min<std::size_t>(ip->header_length, packet->length)))) {
                record.path_mtu = static_cast<std::uint16_t>(mtu.mtu);
                record.path_mtu_time = mtu.stamped;
            }
        } else {
            VpnLogEvent(msg::event::TunnelIcmpNotIcmp);
            c_pmtu_not_icmp.hit();
        }
    } else if ((record.flags & tunnel_flag::kKernelStateMask) == tunnel_flag::kKernelReady) {
        const bool disabled = g_crypto.hardware_encryption_disabled != 0;
        const std::uint64_t limit = record.soft_volume_kb * vpn::kVolumeUnit;
        if (disabled != g_state.hardware_disabled_seen) {
            record.flags = record.flags | tunnel_flag::kKernelUnusable;
            g_state.hardware_disabled_seen = disabled;
        } else if (limit != 0 && (record.bytes_received > limit || record.bytes_sent > limit)) {
            record.flags = record.flags | tunnel_flag::kKernelUnusable;
        } else {
            tunnel->last_minute.store(VpnTunnelMinutes(), std::memory_order_relaxed);
            if (g_hooks.offload != nullptr && g_hooks.offload(header, packet, *tunnel))
                return Verdict::Taken;
        }
    }
    if (packet->trace_level > kUserTraceLevel)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnKcryptTunnel to User Level");
    if (command == PacketCommand::Encapsulate)
        g_crypto.user_encrypted_packets_queued.bump();
    else if (command == PacketCommand::Decapsulate)
        g_crypto.user_decrypted_packets_queued.bump();
    return SysKcryptSend(header, packet);
}

Verdict SysKcryptSend(const VpnPacketHeader& header, VpnPacket* packet) {
    auto* rings = area();
    if (!g_state.events_ready || !g_state.daemon_open || g_state.power_down || rings == nullptr) {
        SysPacketFree(packet);
        note_path(kcrypt_path::kSendWithoutDaemon);
        return Verdict::Taken;
    }
    if (!g_state.ring_delivery) {
        VpnKcryptQueue(header, packet);
        return Verdict::Taken;
    }
    WriteGuard guard(g_state.queue_lock);
    if (g_global.order_packet_decryption != 0 &&
        header.command == static_cast<std::uint8_t>(PacketCommand::Decapsulate) && g_state.queue.empty()) {
        c_ordered_decrypt.hit();
    } else if (!fits_slot(*packet)) {
        c_ring_too_long.hit();
    } else {
        // Packets already waiting were numbered first: they take the free slots first.
        if (drain_queue_locked(rings->receive) == DrainStop::Empty) {
            if (ring_put(rings->receive, header, *packet)) {
                packet->trace_level = 0;
                SysPacketFree(packet);
                return Verdict::Taken;
            }
            c_ring_full.hit();
        }
    }
    // Into the read queue, behind whatever waits there (the lock is held already).
    const QueueItem item{header, packet};
    if (g_state.queue_bytes + item_bytes(item) > g_global.max_user_queue_memory) {
        c_queue_overload.hit();
        VpnCounterOverload(c_queue_overload);
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    const bool was_empty = g_state.queue.empty();
    g_state.queue.push_back(item);
    g_state.queue_bytes += item_bytes(item);
    if (was_empty)
        SysHost().EventSet({NamedEvent::Signal});
    return Verdict::Taken;
}

void VpnKcryptQueue(const VpnPacketHeader& header, VpnPacket* packet) {
    if (packet == nullptr) {
        c_queue_no_memory.hit();
        return;
    }
    push_item({header, packet}, false);
}

void VpnKcryptQueueNotice(const VpnPacketHeader& header) {
    push_item({header, nullptr}, true);
}

void VpnKcryptAdapterChange() {
    VpnPacketHeader header{};
    header.command = static_cast<std::uint8_t>(PacketCommand::AdapterChanged);
    VpnKcryptQueueNotice(header);
}

void VpnStdTunmgrdPurge() {
    WriteGuard guard(g_state.queue_lock);
    for (auto& item : g_state.queue)
        SysPacketFree(item.packet);
    g_state.queue.clear();
    g_state.queue_bytes = 0;
    SysHost().EventReset({NamedEvent::Signal});
}

void VpnKcryptCheckStale() {
    if (!g_state.daemon_read.load() && VpnKcryptQueueLength() != 0) {
        c_stale_purge.hit();
        VpnStdTunmgrdPurge();
    }
    g_state.daemon_read = false;
}

std::size_t VpnKcryptQueueLength() {
    ReadGuard guard(g_state.queue_lock);
    return g_state.queue.size();
}
std::uint32_t VpnKcryptQueueBytes() {
    ReadGuard guard(g_state.queue_lock);
    return g_state.queue_bytes;
}

NtStatus VpnKcryptOpen() {
    if (g_state.area.size() < sizeof(CryptoRing)) {
        note_path(kcrypt_path::kAreaMissing);
        return NtStatus::InsufficientResources;
    }
    if (!g_state.events_ready || area() == nullptr)
        return NtStatus::Unsuccessful;
    if (!SysHost().AreaMap(SharedArea::CryptoRings, g_state.area))
        return NtStatus::InvalidHandle;
    {
        std::lock_guard lock(g_state.ring_lock);
        reset_ring(area()->receive);
        reset_ring(area()->send);
    }
    g_state.daemon_open = true;
    if (!g_state.thread_running.exchange(true)) {
        stop_thread();  // a thread that ended on its own is joined before the next starts
        g_state.stop_request = false;
        g_state.thread = std::thread(crypto_thread);
    }
    return NtStatus::Success;
}

void VpnKcryptClose() {
    g_state.ring_delivery = false;
    stop_thread();
    g_state.thread_running = false;
    g_state.daemon_open = false;
    SysHost().AreaUnmap(SharedArea::CryptoRings);
}

bool VpnKcryptDaemonOpen() {
    return g_state.daemon_open;
}
bool VpnKcryptRingDelivery() {
    return g_state.ring_delivery;
}
bool VpnKcryptThreadRunning() {
    return g_state.thread_running;
}

ControlAnswer VpnKcryptRead(std::span<std::uint8_t> buffer) {
    g_state.daemon_read = true;
    WriteGuard guard(g_state.queue_lock);
    auto* rings = area();
    if (g_state.ring_delivery && rings != nullptr) {
        const auto stop = drain_queue_locked(rings->receive);
        if (stop == DrainStop::TooLong)
            c_read_too_long.hit();
        if (stop == DrainStop::RingFull) {
            // A packet that fits a slot waits for one: handed over by this read it would pass
            // the packets in the ring, and the peer's replay window would then drop those. The
            // next packet, the crypto thread or a later read moves it into the ring in order;
            // the signal is cleared so that the daemon's readers do not spin meanwhile.
            SysHost().EventReset({NamedEvent::Signal});
            return {};
        }
    }
    if (g_state.queue.empty()) {
        clear_signal_if_empty_locked();
        return {};
    }
    const auto item = g_state.queue.front();
    g_state.queue.pop_front();
    g_state.queue_bytes -= item_bytes(item);
    clear_signal_if_empty_locked();
    ControlAnswer answer{NtStatus::InfoLengthMismatch, 0};
    if (buffer.size() >= sizeof(VpnPacketHeader)) {
        const auto room = buffer.size() - sizeof(VpnPacketHeader);
        if (item.packet == nullptr) {
            std::memcpy(buffer.data(), &item.header, sizeof(item.header));
            answer = {NtStatus::Success, sizeof(VpnPacketHeader)};
        } else if (item.packet->length <= room) {
            std::memcpy(buffer.data(), &item.header, sizeof(item.header));
            std::memcpy(buffer.data() + sizeof(item.header), item.packet->data, item.packet->length);
            answer = {NtStatus::Success,
                      static_cast<std::uint32_t>(sizeof(VpnPacketHeader) + item.packet->length)};
        }
    }
    SysPacketFree(item.packet);
    return answer;
}

ControlAnswer VpnKcryptWrite(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kWriteMinimum || g_state.power_down) {
        note_path(kcrypt_path::kWriteRefused);
        return {NtStatus::Unsuccessful, 0};
    }
    VpnPacketHeader header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    auto* interface = IfByAddress(header.interface_address);
    if (interface == nullptr) {
        note_path(kcrypt_path::kReturnUnknownInterface);
        return {NtStatus::Unsuccessful, 0};
    }
    auto* packet = SysPacketFromBuffer(buffer.subspan(sizeof(header)));
    if (packet == nullptr)
        return {NtStatus::Unsuccessful, 0};
    packet->interface = interface;
    CorvexPacketProcessFromTunmgrd(header, packet);
    return {NtStatus::Success, static_cast<std::uint32_t>(buffer.size())};
}

ControlAnswer VpnCryptoRingInfoRequest(std::span<std::uint8_t> out) {
    if (out.size() < sizeof(vpn::CryptoRingInfo))
        return {NtStatus::InfoLengthMismatch, 0};
    g_state.ring_delivery = false;
    vpn::CryptoRingInfo info{};
    info.base = 0;
    info.size = static_cast<std::uint32_t>(sizeof(CryptoArea));
    info.receive_ring = static_cast<std::uint32_t>(offsetof(CryptoArea, receive));
    info.send_ring = static_cast<std::uint32_t>(offsetof(CryptoArea, send));
    wire::store(out, 0, info);
    if (g_state.events_ready && area() != nullptr)
        g_state.ring_delivery = true;
    return {NtStatus::Success, sizeof(info)};
}

namespace {
struct KcryptParams {
    wire::le32 hardware_available;
    wire::le32 validate_pad;
    wire::le32 replay_words;
    wire::le32 replay_bits;
    wire::le32 clear_outer_df;
    wire::le32 clear_inner_df;
    wire::le32 hardware_disabled;
    wire::le32 strict_ipcomp;
};
static_assert(sizeof(KcryptParams) == kKcryptParamsSize);
}  // namespace

ControlAnswer VpnKcryptSetParamsRequest(std::span<const std::uint8_t> input) {
    const auto params = wire::load<KcryptParams>(input, 0);
    if (input.size() != kKcryptParamsSize || !params)
        return {NtStatus::Unsuccessful, 0};
    g_crypto.validate_esp_pad_contents = params->validate_pad != 0;
    if (params->replay_words <= kMaxReplayWords) {
        g_crypto.replay_window_words = params->replay_words;
        g_crypto.replay_window_size = params->replay_words * 32;
    }
    g_crypto.clear_outer_packet_df = params->clear_outer_df != 0;
    g_crypto.clear_inner_packet_df = params->clear_inner_df != 0;
    g_crypto.hardware_encryption_disabled = params->hardware_disabled != 0;
    g_state.strict_ipcomp = params->strict_ipcomp != 0;
    return {};
}

ControlAnswer VpnKcryptGetParamsRequest(std::span<std::uint8_t> buffer) {
    if (buffer.size() < kKcryptParamsSize)
        return {NtStatus::Unsuccessful, 0};
    KcryptParams params{};
    params.hardware_available = g_crypto.hardware_encryption_available.get();
    params.validate_pad = g_crypto.validate_esp_pad_contents.get();
    params.replay_words = g_crypto.replay_window_words.get();
    params.replay_bits = g_crypto.replay_window_size.get();
    params.clear_outer_df = g_crypto.clear_outer_packet_df.get();
    params.clear_inner_df = g_crypto.clear_inner_packet_df.get();
    params.hardware_disabled = g_crypto.hardware_encryption_disabled.get();
    params.strict_ipcomp = g_state.strict_ipcomp ? 1 : 0;
    wire::store(buffer, 0, params);
    return {NtStatus::Success, kKcryptParamsSize};
}

void VpnKcryptInit() {
    g_state.ring_delivery = false;
    g_state.daemon_open = false;
    g_state.daemon_read = false;
    g_state.hardware_disabled_seen = g_crypto.hardware_encryption_disabled != 0;
    VpnRwLockInit(g_state.queue_lock);
    SysSetPurgeStep(PurgeStep::UserQueue, VpnStdTunmgrdPurge);
}

void VpnKcryptShutdown() {
    if (g_state.daemon_open)
        VpnKcryptClose();
    stop_thread();
    g_state.thread_running = false;
    VpnStdTunmgrdPurge();
    SysSetPurgeStep(PurgeStep::UserQueue, nullptr);
    VpnRwLockDestroy(g_state.queue_lock);
}

}  // namespace korvell::engine
