// The state that the driver's adapter edges share: readiness and power, the settings they
// read on every frame, the adapter table, the housekeeping guards, and the sticky diagnostic
// bits of the Miniport and Windows sections. One struct, so that a test starts from a fresh one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "driver/common/param.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"

namespace korvell::ndis {

struct Adapter;

inline constexpr std::size_t kAdapterSlots = 24;

// Packet Control: the bits the driver sets at registration and the ones the edges read.
inline constexpr std::uint32_t kPacketControlAtLoad = 0x90000;
inline constexpr std::uint32_t kPacketControlRegistered = 0x100002;
inline constexpr std::uint32_t kPacketControlChecksumOffload = 0x1;
inline constexpr std::uint32_t kPacketControlIpsecOffload = 0x2;
inline constexpr std::uint32_t kPacketControlDeleteTunnelsAtUnbind = 0x20000;
inline constexpr std::uint32_t kPacketControlHandUpInPacket = 0x10000;

// PreventNonIp before the registry is read: every frame that is neither IP nor ARP is refused.
inline constexpr std::uint32_t kPreventNonIpBuiltIn = 0xFFFFFFFF;

// A sticky diagnostic bit: the word of its section (UnusualPaths, +32, +64) and the bit.
struct PathBit {
    std::uint8_t word;
    std::uint8_t bit;
};

// The bits of the Miniport section's UnusualPaths words.
namespace miniport_path {
inline constexpr PathBit NotRunningOrNoBuffer{0, 2};
inline constexpr PathBit NoDescriptorForSend{0, 3};
inline constexpr PathBit NoDescriptorForReceive{0, 4};
inline constexpr PathBit TypeNotSent{0, 5};
inline constexpr PathBit NoUsableMedium{0, 6};
inline constexpr PathBit BindWithoutName{0, 7};
inline constexpr PathBit NoProtocolConfiguration{0, 8};
inline constexpr PathBit NoUpperBindings{0, 9};
inline constexpr PathBit OpenFailed{0, 10};
inline constexpr PathBit InstanceFailed{0, 11};
inline constexpr PathBit ResetCompleted{0, 12};
inline constexpr PathBit HandUpUnknownMedium{0, 13};
inline constexpr PathBit NoLookaheadPacket{0, 14};
inline constexpr PathBit TransferFailedAtOnce{0, 15};
inline constexpr PathBit MediaSpecificCopied{0, 17};
inline constexpr PathBit ClassifyUnknownMedium{0, 18};
inline constexpr PathBit UnknownOffloadTask{0, 19};
inline constexpr PathBit MediaHeaderSpread{0, 20};
inline constexpr PathBit LookaheadUnknownMedium{0, 21};
inline constexpr PathBit SendCompleteUnknown{0, 22};
inline constexpr PathBit BypassSendFailed{0, 23};
inline constexpr PathBit BypassLostSource{0, 24};
inline constexpr PathBit TransferNoContext{0, 25};
inline constexpr PathBit BypassUnknownMedium{0, 26};
inline constexpr PathBit TransferBadEnginePacket{0, 27};
inline constexpr PathBit TransferUnmappable{0, 28};
inline constexpr PathBit TransferDestinationShort{0, 29};
inline constexpr PathBit TransferCompleteOtherAdapter{0, 30};
inline constexpr PathBit TransferCompleteNotOurs{0, 31};
inline constexpr PathBit TransferNoDestinationBuffer{1, 1};
inline constexpr PathBit SnapHeaderBad{1, 2};
inline constexpr PathBit SnapHeaderBadLookahead{1, 3};
inline constexpr PathBit EchoTransferTooLong{1, 4};
inline constexpr PathBit ReturnWithoutEnginePacket{1, 6};
inline constexpr PathBit ReturnUnknownMark{1, 7};
inline constexpr PathBit HaltWithQueuedSends{1, 29};
inline constexpr PathBit TooManySends{1, 31};
inline constexpr PathBit RequestUnknownType{2, 0};
inline constexpr PathBit BypassWhilePoweredDown{2, 1};
inline constexpr PathBit SendsRefused{2, 2};
inline constexpr PathBit SetPowerWithoutAdapter{2, 3};
inline constexpr PathBit PowerDownWaitedPackets{2, 4};
inline constexpr PathBit PowerDownWaitedRequest{2, 5};
inline constexpr PathBit QueryPowerWithoutAdapter{2, 6};
}  // namespace miniport_path

// The bits of the Windows section's UnusualPaths words that the adapter conversions set.
namespace windows_path {
inline constexpr PathBit ReserveFrontFailed{0, 7};
inline constexpr PathBit LastAddressKept{0, 10};
inline constexpr PathBit PushHeaderFailed{0, 8};
inline constexpr PathBit BufferLongerThanFrame{0, 12};
inline constexpr PathBit ChainEndsEarly{0, 13};
inline constexpr PathBit ConvertUnknownMedium{0, 17};
inline constexpr PathBit HeaderTooLong{0, 18};
inline constexpr PathBit NoSendDescriptor{0, 24};
inline constexpr PathBit NoSendBuffer{0, 25};
inline constexpr PathBit WorkerStartedTwice{0, 27};
inline constexpr PathBit ScaleFactorNotWritten{0, 30};
inline constexpr PathBit SendWhilePoweredDown{1, 3};
inline constexpr PathBit AddressedWhilePoweredDown{1, 4};
inline constexpr PathBit AddressedSendWhilePoweredDown{1, 5};
}  // namespace windows_path

// The three words of a section, each a row of the parameter tree.
class PathBits {
  public:
    void set(PathBit bit) { words_[bit.word].set_bits(1u << bit.bit); }
    bool test(PathBit bit) const { return (words_[bit.word].get() >> bit.bit) & 1u; }
    std::uint32_t word(std::size_t index) const { return words_[index].get(); }
    engine::Param32& param(std::size_t index) { return words_[index]; }

  private:
    std::array<engine::Param32, 3> words_{};
};

// Events that the edges count; each is published as a counter of the edge.
enum class EdgeCount : std::uint8_t {
    ReceiveRefused,  // a frame met before readiness, outside running or on a closed binding
    NonIpRefused,    // a frame neither IP nor ARP that is not passed around the engine
    PoolLow,         // received copies marked for copying at once
    AllocationFailuresHigh,
    LengthField,       // an 802.3 frame with a length in place of a type
    ChecksumFailed,    // dropped: the adapter marked a checksum failure
    WorkerNotRunning,  // a packet met an adapter or binding no longer running
    TransmitNotOpen,
    SendNotOpen,
    HandUpTooLong,
    HandUpNotRunning,
    BypassedUp,
    BypassedDown,
    RequestOnClosedBinding,
    Reset,
    ResetStart,
    TransferCopied,
    ConvertOtherType,
    ParseNoHeader,
    ParseShort,
    ParseLengthLarge,
    ParseLengthSmall,
    ParseOtherType,
    ForwardNoInterface,
    ForwardTooLong,
    ForwardNoBuffer,
    DeviceFrameLost,  // dropped at a device: larger than a slot, a run that cannot be cut, no slot free
    Count,
};

// Hooks into modules built apart from the edges; an empty hook is skipped.
struct EdgeHooks {
    // Reassembly: the packet itself, the whole datagram it completed, or null while held.
    engine::VpnPacket* (*reassemble)(engine::VpnPacket* packet) = nullptr;
    // Cuts a packet into pieces of at most mtu bytes (consumed either way); false when none.
    bool (*fragment)(engine::VpnPacket* packet, std::uint32_t mtu, engine::PacketList& out) = nullptr;
    // The periodic sweep of expired reassembly chains, when one is due.
    void (*reassembly_sweep)() = nullptr;
    // The ARP handler of the transmit pipeline that learns the host's own addresses.
    engine::Verdict (*arp_address_learn)(engine::VpnPacket* packet) = nullptr;
    // Deletes the tunnels whose local gateway is one of the interface's addresses.
    void (*delete_tunnels_of)(engine::Interface& interface) = nullptr;
    // Stores ScaleFactor in the driver's parameters; false when it cannot be written.
    bool (*write_scale_factor)(std::uint32_t scale) = nullptr;
    // Tells the tunnel daemon that an adapter came, went or changed its address.
    void (*adapter_change)() = nullptr;
};

struct EdgeState {
    std::atomic<bool> ready{false};
    std::atomic<bool> unloading{false};
    std::atomic<bool> power_down{false};
    engine::Param32 prevent_non_ip{kPreventNonIpBuiltIn};
    engine::Param32 packet_control{kPacketControlAtLoad};
    engine::Param32 mtu_reduction;  // MTUAdj
    engine::Param32 more_reported_mtu_reduction;
    engine::Param32 scale_factor;
    bool mobile = true;  // Global/FirewallType "M", the mode the client sets

    PathBits miniport_paths;
    PathBits windows_paths;
    std::array<std::atomic<std::uint32_t>, static_cast<std::size_t>(EdgeCount::Count)> counts{};

    // Stands for the interface table's exclusive lock: it orders the changes of the adapter
    // table, whose slots the packet path reads without it.
    std::mutex table_lock;
    std::array<std::atomic<Adapter*>, kAdapterSlots> table{};
    std::uint32_t adapter_count = 0;

    // Housekeeping guards, changed only by atomic exchange.
    std::atomic<std::uint32_t> housekeeping_queued{0};
    std::atomic<std::uint32_t> memory_purge_queued{0};
    std::atomic<std::uint32_t> first_run_done{0};

    // The low-pool reports: the failure count noted at the last one, and when each was sent.
    std::atomic<std::uint32_t> noted_failures{0};
    std::atomic<std::uint32_t> pool_low_reported{0};
    std::atomic<std::uint32_t> failures_reported{0};
    std::atomic<bool> pool_low_ever{false};
    std::atomic<bool> failures_ever{false};

    EdgeHooks hooks;

    // The rows of the Miniport and Windows sections, registered by the first housekeeping.
    std::array<engine::StatRow, 4> miniport_rows{};
    std::array<engine::StatRow, 7> windows_rows{};

    void count(EdgeCount what);
    std::uint32_t counted(EdgeCount what) const {
        return counts[static_cast<std::size_t>(what)].load(std::memory_order_relaxed);
    }
};

// The edges' state; tests replace it with a fresh one.
EdgeState& Edge();
void EdgeReset();

// Publishes the Miniport section and the edges' rows of the Windows section.
void RegisterEdgeSections();

inline void NoteMiniport(PathBit bit) {
    Edge().miniport_paths.set(bit);
}
inline void NoteWindows(PathBit bit) {
    Edge().windows_paths.set(bit);
}

}  // namespace korvell::ndis
