// The second binding of the packet driver: the engine reached through an outside hook library
// that sits between the protocols and the adapters. The hook calls in through the call-in table
// (hook_interface.h); the binding turns frames into engine packets, runs the engine's stages as
// deferred items on a private stack, and sends and indicates through the hook's services.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/common/host.h"
#include "driver/common/status.h"
#include "driver/win98/fuser/hook_interface.h"
#include "driver/winnt/support/adapter.h"

namespace korvell::engine {
struct VpnPacket;
}

namespace korvell::fuser {

inline constexpr std::uint32_t kVmmVersionLowest = 0x40A;
inline constexpr std::uint32_t kVmmVersionHighest = 0x45F;

// What the binding needs of the system beneath it: the system's version and the range it runs
// on, the hook's three services, the system-modal message and the named events that the
// service hands over. Tests give their own.
struct System {
    // The version as major << 8 | minor; 0 when the system does not tell.
    std::uint32_t (*vmm_version)() = nullptr;
    std::uint32_t lowest_version = kVmmVersionLowest;
    std::uint32_t highest_version = kVmmVersionHighest;
    // Null when the hook is not there.
    HookVersionFunction hook_version = nullptr;
    HookExchangeFunction hook_exchange = nullptr;
    HookUnloadFunction hook_unload = nullptr;
    void (*message_box)(const std::string& caption, const std::string& text) = nullptr;
    // Told when a deferred item waits, so that the worker pumps the items.
    void (*queued)() = nullptr;
    // The service's named events, once it has handed them over: opened by name, set, reset.
    engine::NtStatus (*open_event)(engine::EventId event) = nullptr;
    void (*set_event)(engine::EventId event) = nullptr;
    void (*reset_event)(engine::EventId event) = nullptr;
};

// The private stack: its guard word sits 32 bytes below the end and the usable top 4 bytes
// below that. 64-bit frames are far larger than the 12 KB the stack had for 32-bit code.
inline constexpr std::size_t kPrivateStackSize = 12224 * 32;
inline constexpr std::size_t kGuardOffset = kPrivateStackSize - 32;
inline constexpr std::uint32_t kGuardWord = 0xB1FFDBDB;

inline constexpr std::uint32_t kDeferredItems = 65;
// Receives are refused at this many items in flight, protocol sends above it.
inline constexpr std::uint32_t kBackPressure = 59;

// Bits of FuserUnusualPaths.
enum class Path : std::uint8_t {
    LoadFailed = 0,
    ScheduleFailed = 1,
    OffStack = 2,
    StackGuard = 3,
    TransferError = 4,
    ReceiveWhileClosing = 5,
    TransmitNotTaken = 6,
    IndicateWhileClosing = 7,
    SendFailed = 8,
    TransferCompleteUnknown = 9,
};

// Adapter states.
inline constexpr std::uint32_t kAdapterOpen = 0;
inline constexpr std::uint32_t kAdapterOpening = 1;
inline constexpr std::uint32_t kAdapterClosing = 3;
inline constexpr std::uint32_t kAdapterUnusable = 4;

inline constexpr std::uint32_t kHookSideSignature = 0xFEDCBA0;
inline constexpr std::uint32_t kHookSideClosed = 0xABC;

// The adapter's record as the hook sees it.
struct HookSide {
    std::uint32_t signature = kHookSideSignature;
    HookReceiveHandler receive = nullptr;
    void* second = nullptr;
    HookReceiveCompleteHandler receive_complete = nullptr;
    const void* receive_context = nullptr;  // of the indication in progress
    std::uint32_t lookahead_size = 0;
    std::atomic<std::uint32_t> indications{0};
};

}  // namespace korvell::fuser

// The adapter record of one binding: the frame layer's record, which the engine's side of the
// layer works on, and what the binding keeps beside it.
struct korvell::fuser::FuserAdapter {
    FuserAdapter();
    ndis::Adapter platform;
    std::atomic<std::uint32_t> state{kAdapterOpening};
    void* binding_context = nullptr;
    void* binding_handle = nullptr;
    std::atomic<std::uint32_t> receives{0};
    std::atomic<std::uint32_t> completed_sends{0};
    std::atomic<std::uint32_t> transmits{0};
    std::atomic<std::uint32_t> pending_sends{0};
    std::atomic<std::uint32_t> failed_sends{0};
    std::atomic<std::uint32_t> resource_shortages{0};
    std::atomic<std::uint32_t> not_recognised{0};
    std::atomic<std::uint32_t> indicate_refused{0};
    HookSide* hook = nullptr;
    // The binding's own hold on the record and one for each queued item that names it: the
    // last to let go frees the record, so that a close never takes it from under an item.
    std::atomic<std::uint32_t> holds{1};
    std::atomic<bool> closed{false};  // the hook has closed it: its items do no more work
    // Receive descriptors whose transfer the hook completes later; what is left at the close
    // is freed there.
    std::mutex transfers_lock;
    std::vector<ndis::NdisPacket*> transfers;

    // The frame layer's two faces of the adapter, which reach the hook.
    class Lower final : public ndis::LowerAdapter {
      public:
        explicit Lower(FuserAdapter& adapter) : adapter_(adapter) {}
        ndis::NdisStatus open(std::span<const ndis::Medium>, std::size_t&) override;
        ndis::NdisStatus close() override;
        ndis::NdisStatus send(ndis::NdisPacket& packet) override;
        ndis::NdisStatus transfer_data(const void* context, std::uint32_t offset, std::uint32_t length,
                                       ndis::NdisPacket& into, std::uint32_t& transferred) override;
        ndis::NdisStatus request(ndis::NdisRequest& request) override;
        void return_packet(ndis::NdisPacket&) override {}
        std::string instance_name() const override;

      private:
        FuserAdapter& adapter_;
    };
    class Upper final : public ndis::UpperProtocol {
      public:
        explicit Upper(FuserAdapter& adapter) : adapter_(adapter) {}
        std::span<const ndis::Medium> media() const override;
        void indicate_receive_packets(std::span<ndis::NdisPacket*> packets) override;
        void indicate_receive(const void* context, std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) override;
        void indicate_receive_complete() override;
        void send_complete(ndis::NdisPacket&, ndis::NdisStatus) override {}
        void transfer_data_complete(ndis::NdisPacket&, ndis::NdisStatus, std::uint32_t) override {}
        void indicate_status(ndis::NdisStatus, std::span<std::uint8_t>) override {}
        void indicate_status_complete() override {}
        void request_complete(ndis::NdisRequest&, ndis::NdisStatus) override {}

      private:
        FuserAdapter& adapter_;
    };
    Lower lower{*this};
    Upper upper{*this};
};

namespace korvell::fuser {

// Load: the system version, the private stack, the hook's version and the table exchange.
// Unsuccessful on another system, or when the hook answered its version but the exchange
// failed (the hook is let go). Without the hook, or with another version of it, the message is
// shown and the load goes on: the driver serves its devices, protects nothing, and its idle
// work reports the hook's state.
engine::NtStatus FuserLoad(const System& system);
void FuserUnload();
// Whether the hook took the tables: false for a driver that runs without its hook.
bool FuserHooked();

// Whether the engine is ready: adapters become open only then, and the hook is asked to bind
// them once it is. False when the hook could not bind every adapter (ask again later).
bool FuserSetEngineReady(bool ready);

// The deferred items: queued ones run when the program's worker (or a test) pumps them.
engine::NtStatus FuserSchedule(void (*function)(void*), void* argument, std::atomic<std::uint32_t>* counter);
void FuserRunNow(void (*function)(void*), void* argument);
// Runs every queued item; the count run.
std::size_t FuserPump();
std::uint32_t FuserInFlight();
// Queues the idle work when nothing is in flight and a purge, the engine's deferred work or
// the first run after readiness waits. The adapters' work kicks it, and the program's worker
// on each wake-up.
void FuserKickIdle();

// The frame layer's sends and receive indications, through the hook.
ndis::NdisStatus FuserNdisSend(FuserAdapter& adapter, ndis::NdisPacket& packet);
void FuserIndicateReceive(FuserAdapter& adapter, const void* context, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> lookahead, std::uint32_t packet_size);
// The engine's events on this binding. The service makes the driver's named events and hands
// them over (SET_EVENT_HANDLES). Until then each event the engine creates is a kernel event
// of the binding's own (FuserCreateEvent: a notification event, made signalled), which the
// engine sets and resets; FuserTakeEvents opens the named ones, signals those whose own event
// was signalled, and from then on the engine's events are the named ones.
engine::NtStatus FuserCreateEvent(engine::EventId event);
void FuserSetEvent(engine::EventId event);
void FuserResetEvent(engine::EventId event);
bool FuserEventsTaken();
engine::NtStatus FuserTakeEvents();
// The state of the binding's own event; none when there is none (or after the hand-over).
std::optional<bool> FuserEventSignalled(engine::EventId event);
void FuserScheduleMemoryPurge();
std::uint32_t FuserHookMapBuffer(void* address, std::uint32_t length, void** mapped);
std::uint32_t FuserHookUnmapBuffer(void* mapped, std::uint32_t length);

// The call-in table handed to the hook.
const CallInTable& FuserCallIns();

// Statistics and state, for the Win98 section and tests.
std::uint32_t FuserUnusualPaths();
bool FuserPathSet(Path path);
std::uint32_t FuserHookVersion();
std::vector<FuserAdapter*> FuserAdapters();
// Frames the binding holds while the hook completes their transfers.
std::size_t FuserPendingTransfers();
std::uint32_t FuserEventsMade();
std::uint32_t FuserPurgesAsked();

}  // namespace korvell::fuser
