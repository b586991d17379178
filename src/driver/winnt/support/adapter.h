// The adapter record and the adapter table, and the conversions between an adapter's frames
// and engine packets: a frame becomes a packet holding its IP or ARP bytes with the link
// header kept aside; a packet leaves down to the adapter with a link header put back in
// front, or up to the host's protocols.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "driver/common/iftable.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/ndis.h"
#include "platform/wire.h"

namespace korvell::ndis {

// What a WAN line-up status carries; the protocol's own buffer follows it.
struct WanLineUp {
    wire::le32 link_speed;
    wire::le32 maximum_total_size;
    wire::le32 quality;
    wire::le16 send_window;
    std::array<std::uint8_t, 6> remote_address;
    std::array<std::uint8_t, 6> local_address;
    wire::le16 protocol_buffer_length;
};
static_assert(sizeof(WanLineUp) == 28);

enum class AdapterState : std::uint32_t { Running = 0, Binding = 1, Resetting = 2, Closing = 3, Halted = 4 };

// The binding's open state; after a power event it holds the device power state 1 to 4.
inline constexpr std::uint32_t kBindingOpen = 1;
inline constexpr std::uint32_t kBindingUnbinding = 3;
inline constexpr std::uint32_t kBindingHalted = 4;

// The binding's flag word.
inline constexpr std::uint32_t kBindingChecksumOffload = 1u << 0;
inline constexpr std::uint32_t kBindingIpsecOffload = 1u << 1;

// Marks in the reserved words of the descriptors the driver hands up or sends down.
inline constexpr std::uintptr_t kMarkBypass = 0xB2B1B077;
inline constexpr std::uintptr_t kMarkEnginePacket = 0xA1B3C5D7;
// Reserved words: [0] the engine packet or the source packet, [1] the adapter, [3] the mark.
inline constexpr std::size_t kReservedPacket = 0;
inline constexpr std::size_t kReservedAdapter = 1;
inline constexpr std::size_t kReservedMark = 3;

// Sizes of the link layers.
inline constexpr std::uint32_t kEthernetHeader = 14;
inline constexpr std::uint32_t kTokenRingHeader = 22;
inline constexpr std::uint32_t kTokenRingRoutedHeader = 24;
inline constexpr std::uint32_t kFddiHeader = 21;
inline constexpr std::uint32_t kMaxFrameSizeUntilAnswered = 576;
inline constexpr std::uint32_t kMinimumMtu = 68;
inline constexpr std::uint32_t kMtuReductionCap = 1000;
inline constexpr std::uint32_t kMinimumIpHeader = 20;

using HardwareAddress = std::array<std::uint8_t, 6>;

// An auto-reset event that a worker waits on.
class WorkEvent {
  public:
    void set();
    void reset();
    // True when the event was set within the time; it is reset again on the way out.
    bool wait_for(std::chrono::milliseconds time);

  private:
    std::mutex guard_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A queue of engine packets that a worker drains whole.
struct PacketQueue {
    std::mutex lock;
    engine::PacketList packets;
    std::atomic<std::uint32_t> count{0};

    void push(engine::VpnPacket* packet);
    void push_all(engine::PacketList& batch);
    // Takes everything queued.
    void take_all(engine::PacketList& into);
};

struct Binding {
    std::atomic<std::uint32_t> flags{0};
    std::array<std::uint32_t, 6> ipsec_capabilities{};
    NdisStatus open_close_status = NdisStatus::Success;
    WorkEvent open_close_done;
    WorkEvent request_done;
    NdisRequest* pending_request = nullptr;  // the request of the protocols above, passed down
    NdisStatus own_request_status = NdisStatus::Success;
    std::atomic<std::uint32_t> open_state{0};
    std::atomic<bool> request_in_progress{false};
    std::uint32_t receive_pool_size = 0;
    std::uint32_t send_pool_size = 0;

    bool open() const { return open_state.load(std::memory_order_acquire) == kBindingOpen; }
};

struct Adapter {
    std::atomic<AdapterState> state{AdapterState::Binding};
    LowerAdapter* lower = nullptr;   // the real adapter below
    UpperProtocol* upper = nullptr;  // the host's protocols above
    int index = -1;                  // table slot, -1 when it has none
    std::string index_text;
    std::array<char, 128> friendly_name{};
    std::string upper_name;  // UpperBindings
    std::string lower_name;
    // The capability texts of the adapter's node, "None" until the adapter answers.
    std::array<char, 72> ipsec_support{"None"};
    std::array<char, 72> ipsec_ah{"None"};
    std::array<char, 96> ipsec_esp{"None"};
    std::array<char, 64> checksum_tx{"None"};
    std::array<char, 64> checksum_rx{"None"};

    Medium medium = Medium::Ethernet;
    std::uint32_t lookahead = 0;
    std::atomic<std::uint32_t> max_frame_size{kMaxFrameSizeUntilAnswered};
    std::array<std::uint8_t, kEthernetHeader> wan_header{};
    bool wan_line_up = false;

    std::atomic<std::uint32_t> address{0};  // host order, 0 when unknown
    std::uint32_t hardware_kind = 0;
    HardwareAddress hardware_address{};
    bool has_hardware_address = false;

    std::unique_ptr<PacketPool> receive_pool, send_pool;
    std::unique_ptr<BufferPool> first_buffers, second_buffers;
    PacketQueue receive_queue, transmit_queue;

    engine::Interface interface;
    std::atomic<std::uint32_t> reduced_mtu{kMaxFrameSizeUntilAnswered};
    std::array<char, 16> address_text{"0.0.0.0"};
    std::array<char, 16> reference_name{"None"};  // the address text, "None" without one
    engine::Param32 media_type;
    engine::StatRow node{};
    std::array<engine::StatRow, 8> rows{};
    std::atomic<std::uint32_t> allocation_failures{0};
    std::atomic<std::uint32_t> last_status{0};

    WorkEvent receive_work, transmit_work;
    // Held while a direction's queue is worked, by its worker or by a thread that works it
    // itself (DriveReceiveWork), so that packets leave in the order they came.
    std::mutex receive_serving, transmit_serving;
    // The binding drives the work itself after each batch: queueing wakes no worker.
    std::atomic<bool> driven{false};
    std::atomic<std::uint32_t> receive_running{0}, transmit_running{0};
    std::thread receive_worker, transmit_worker;
    Binding binding;

    bool running() const { return state.load(std::memory_order_acquire) == AdapterState::Running; }
    // The MTU the engine sees on the interface and the edges cut packets to.
    void set_reduced_mtu(std::uint32_t mtu) {
        reduced_mtu = mtu;
        interface.mtu = mtu;
    }
    std::uint32_t link_header_size() const;
};

// Pools and queues, and a slot in the adapter table; false when no slot is free.
bool SysAdapterInit(Adapter& adapter);
// Gives the slot back, takes the interface out of the table and frees the pools.
void SysAdapterTeardown(Adapter& adapter);
// A slot below 24, or the adapter whose interface owns the IPv4 address (host order).
Adapter* SysAdapterByIndex(std::uint32_t number);
Adapter* AdapterOfInterface(const engine::Interface* interface);
const char* SysAdapterAddressText(Adapter& adapter);

// Copies a text into a fixed buffer of the adapter, cut to fit.
template <std::size_t N>
void SetText(std::array<char, N>& into, std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::copy_n(text.begin(), length, into.begin());
    into[length] = 0;
}

// A whole frame descriptor as an engine packet; null (counted) when it is refused.
engine::VpnPacket* SysPacketFromNdis(Adapter& adapter, const NdisPacket& frame);
// The link parsing for a packet whose frame bytes are already in its buffer at data.
bool SysPacketParseHeader(Adapter& adapter, engine::VpnPacket& packet);

// Down to the adapter through the post-transmit stage: 1 when the packet is not IP or ARP
// (left untouched), else 0.
int SysForwardToMac(engine::VpnPacket* packet);
void SysForwardToMacAddressed(engine::VpnPacket* packet, std::span<const std::uint8_t, 6> destination);
// Up to the host's protocols; always taken.
int SysForwardToIp(engine::VpnPacket* packet);
// Hands the host an echo request to the address so that it resolves the link address.
void SysLoopbackEcho(engine::Interface* interface, std::uint32_t address);
// Releases the descriptors that carried a packet's frame.
void SysPacketReleaseFrames(engine::VpnPacket& packet);
std::optional<std::span<const std::uint8_t, 6>> SysPacketSourceAddress(const engine::VpnPacket& packet);

// A status of the lower adapter, before it goes up.
void SysAdapterStatus(Adapter& adapter, NdisStatus status, std::span<std::uint8_t> buffer);
// A successful query answer of the lower adapter; may rewrite the answer going up.
void SysAdapterQueryResult(Adapter& adapter, NdisRequest& request);
// The housekeeping's periodic purge.
void SysPeriodicPurge();
// A new address of the adapter (host order): a made-up ARP request from it passes the
// address learning, as one from the host would, since a warm neighbour cache sends none.
void SysAdapterAddressAdded(Adapter& adapter, std::uint32_t address);
// An address the adapter lost (host order): its own address is forgotten by a deferred
// address update; another is taken out of the interface's list.
void SysAdapterAddressRemoved(Adapter& adapter, std::uint32_t address);

// The reduced MTU of a maximum frame size under the current MTU Reduction.
std::uint32_t ReducedMtu(std::uint32_t max_frame_size);

}  // namespace korvell::ndis
