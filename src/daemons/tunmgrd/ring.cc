// The daemon's side of the driver's shared rings: packets come in through the receive ring and
// their results go back through the send ring, each slot published with full fences.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "daemons/tunmgrd/tunmgrd.h"
#include "lib/libuser/thread.h"
#include "lib/libvpn/report.h"

namespace korvell::tunmgrd {

using vpn::report;
using vpn::ring_load;
using vpn::ring_store;
using vpn::SlotState;
namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(2);
constexpr std::uint32_t kNone = vpn::kRingQueueEmpty;
constexpr auto kSlotWait = std::chrono::milliseconds(5);

// The Windows thread priorities and the nice values that stand for them.
constexpr std::array<std::pair<int, int>, 7> kPriorityNice{{
    {-15, 19},
    {-2, 10},
    {-1, 5},
    {0, 0},
    {1, -5},
    {2, -10},
    {15, -20},
}};

// The queue entry of the next ready slot, or -1.
int dequeue(vpn::CryptoRing& ring) {
    std::uint32_t at = ring_load(ring.dequeue_position);
    if (at >= vpn::kRingSlots)
        at = 0;
    const std::uint32_t slot = ring_load(ring.queue[at]);
    if (slot == kNone) {
        ring_store(ring.dequeue_position, at);
        return -1;
    }
    if (slot >= vpn::kRingSlots) {
        ring_store(ring.queue[at], kNone);
        return -1;
    }
    if (vpn::slot_state(ring, slot) != SlotState::Ready)
        return -1;
    ring_store(ring.dequeue_position, (at + 1) % vpn::kRingSlots);
    return static_cast<int>(at);
}

void release(vpn::CryptoRing& ring, std::uint32_t index, std::uint32_t slot) {
    ring_store(ring.queue[index], kNone);
    vpn::set_slot_state(ring, slot, SlotState::Free);
}

int claim(vpn::CryptoRing& ring) {
    std::uint32_t start = ring_load(ring.search_position);
    if (start >= vpn::kRingSlots)
        start = 0;
    for (std::uint32_t step = 0; step < vpn::kRingSlots; ++step) {
        const std::uint32_t slot = (start + step) % vpn::kRingSlots;
        if (vpn::slot_state(ring, slot) == SlotState::Free) {
            vpn::set_slot_state(ring, slot, SlotState::Filling);
            ring_store(ring.search_position, (slot + 1) % vpn::kRingSlots);
            return static_cast<int>(slot);
        }
    }
    return -1;
}

// A result that fits a slot waits a little for one: written by the device instead it would pass
// the results in the ring, and the replay window would then drop those. The driver is signalled
// while we wait, in case it sleeps; a driver that frees nothing in time gets the write. `hold`
// is the send lock, which every claim needs and which the wait lets go, so that the other ring
// threads are not held up behind it.
int claim_waiting(RingPort& port, std::unique_lock<std::mutex>& hold, vpn::CryptoRing& ring) {
    int slot = claim(ring);
    if (slot >= 0 || port.polled)
        return slot;
    const auto until = std::chrono::steady_clock::now() + kSlotWait;
    while (slot < 0 && std::chrono::steady_clock::now() < until) {
        hold.unlock();
        if (port.signal_send)
            port.signal_send();
        std::this_thread::yield();
        hold.lock();
        slot = claim(ring);
    }
    return slot;
}

bool enqueue(vpn::CryptoRing& ring, std::uint32_t slot) {
    std::uint32_t start = ring_load(ring.enqueue_position);
    if (start >= vpn::kRingSlots)
        start = 0;
    for (std::uint32_t step = 0; step < vpn::kRingSlots; ++step) {
        const std::uint32_t index = (start + step) % vpn::kRingSlots;
        if (ring_load(ring.queue[index]) == kNone) {
            ring_store(ring.queue[index], slot);
            ring_store(ring.enqueue_position, (index + 1) % vpn::kRingSlots);
            return true;
        }
    }
    return false;
}

}  // namespace

bool set_ring_thread_priority(int priority) {
    const auto* entry = std::find_if(kPriorityNice.begin(), kPriorityNice.end(),
                                     [priority](const auto& e) { return e.first == priority; });
    int error = EINVAL;
    if (entry != kPriorityNice.end()) {
        if (user::thread_set_nice(entry->second) == 0)
            return true;
        error = errno;
    }
    report(event::TunRingPriorityFailed,
           {arg::text(param::Slot1, "encrypt thread priority"), arg::integer(param::Slot2, priority),
            arg::error_number(param::Slot3, error)});
    return false;
}

std::optional<std::size_t> Daemon::ring_read(RingPort& port, PacketBuffer& buffer) {
    std::lock_guard hold(port.receive_lock);
    auto& ring = *port.receive;
    const auto quantum = std::chrono::milliseconds(settings.sleep_quantum_ms);
    bool timed_out = false;
    if (port.found_nothing && !port.polled)
        timed_out = !port.wait_receive(quantum);
    int tries = 0;
    for (;;) {
        const int index = dequeue(ring);
        if (index < 0) {
            if (!port.polled) {
                if (timed_out || writers_waiting > 0) {
                    port.found_nothing = true;
                    return std::nullopt;
                }
                timed_out = !port.wait_receive(quantum);
                continue;
            }
            if (tries++ < settings.sleep_quantum_ms && !message_busy && writers_waiting == 0) {
                std::this_thread::sleep_for(kPollStep);
                continue;
            }
            port.found_nothing = true;
            return std::nullopt;
        }
        const std::uint32_t slot = ring_load(ring.queue[index]);
        const std::uint32_t length = ring_load(ring.length[slot]);
        if (length > vpn::kRingSlotSize) {
            // A slot holds no more than its size: a longer claim means the ring is spoilt.
            report(event::TunRingTooLong, {arg::integer(param::Slot1, static_cast<int>(length))});
            std::_Exit(0);
        }
        if (length < kPacketHeader) {
            release(ring, static_cast<std::uint32_t>(index), slot);
            continue;
        }
        std::memcpy(buffer.read_area().data(), ring.slot[slot], length);
        release(ring, static_cast<std::uint32_t>(index), slot);
        port.found_nothing = false;
        if (settings.debug > 0)
            vpnapi::vpncomm_trace(
                timed_out ? "Time Out Led RxRing %X packet!" : "Removed %X packet from RxRing",
                static_cast<unsigned>(slot));
        return length;
    }
}

void Daemon::ring_write(RingPort& port, std::span<const std::uint8_t> packet) {
    std::unique_lock hold(port.send_lock);
    auto& ring = *port.send;
    const int slot = packet.size() <= vpn::kRingSlotSize ? claim_waiting(port, hold, ring) : -1;
    if (slot >= 0) {
        const auto s = static_cast<std::uint32_t>(slot);
        std::memcpy(ring.slot[s], packet.data(), packet.size());
        ring_store(ring.length[s], static_cast<std::uint32_t>(packet.size()));
        if (enqueue(ring, s)) {
            vpn::set_slot_state(ring, s, SlotState::Ready);
            // Published: the driver is woken without the lock.
            hold.unlock();
            if (settings.debug > 0)
                vpnapi::vpncomm_trace("Placed %X on TxRing", static_cast<unsigned>(s));
            if (port.polled || port.signal_send())
                return;
            report(event::TunRingEventFailed, {arg::text(param::Slot1, "SendRingEvent")});
            // The slot stays published; the driver's next wake-up finds it.
            return;
        }
        vpn::set_slot_state(ring, s, SlotState::Free);
    }
    hold.unlock();
    if (settings.debug > 0)
        vpnapi::vpncomm_trace("Sent packet to driver via I/O path, case 1");
    driver->write(packet);
}

std::size_t Daemon::ring_burst(RingPort& port, PacketBuffer& buffer) {
    std::size_t handled = 0;
    std::shared_lock read(main);
    // A writer waiting for `main` ends the burst: timer and rekey threads must not starve.
    while (writers_waiting == 0) {
        const auto length = ring_read(port, buffer);
        if (!length)
            break;
        ++handled;
        if (const auto out = packet_input(buffer, *length))
            ring_write(port, *out);
    }
    return handled;
}

}  // namespace korvell::tunmgrd
