#include "driver/win98/fuser/fuser.h"

#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "driver/common/counter.h"
#include "driver/common/defer.h"
#include "driver/common/host.h"
#include "driver/common/param.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/winnt/support/edge.h"
#include "driver/winnt/support/link.h"
#include "driver/winnt/support/miniport.h"
#include "driver/winnt/support/protocol.h"
#include "driver/winnt/support/workers.h"
#include "messages/catalogue.h"
#include "platform/wire.h"

namespace korvell::fuser {

namespace {

namespace event = msg::event;
using engine::NtStatus;
using ndis::NdisStatus;

constexpr std::string_view kHookFile = "PLMXHOOK.VXD";
constexpr const char* kCaption = "Korvell Client VPN Error: Contact Support with Error Info";
constexpr const char* kWrongHook = "Wrong PLMXHOOK.VXD Version or VxD not loaded";
constexpr const char* kTransferPending = "NdisTransferData returned pending";
constexpr const char* kTransferError = "NdisTransferData returned an error";
constexpr int kTransferPendingCode = 25;
constexpr int kTransferErrorCode = 21;
constexpr const char* kDriverName = "PLMXFUSE";
constexpr std::uint32_t kDriverBuild = 33;
constexpr std::uint32_t kLinkHeaderLargest = 62;
constexpr std::uint32_t kFrameLargest = 65535;
// A descriptor whose transfer the hook completes later carries this mark.
constexpr std::uintptr_t kMarkTransfer = 0xF05E7A11;
// The media whose frames the host's protocols are expected to recognise, besides ARP.
constexpr std::array<ndis::Medium, 3> kRecognisedMedia = {ndis::Medium::Ethernet, ndis::Medium::Wan,
                                                          ndis::Medium::Dix};
constexpr std::uint32_t kNotificationEvent = 0;

engine::CounterSite c_receive_refused{"fuser.cc", 1};
engine::CounterSite c_sysdefer{"fuser.cc", 2};
engine::CounterSite c_indicate_closing{"fuser.cc", 3};
engine::CounterSite c_protocol_send_refused{"fuser.cc", 4};

// One of the binding's own kernel events, which stands in for a named event of the engine
// until the service hands those over.
struct FuserEvent {
    std::uint32_t type = kNotificationEvent;
    std::uint32_t signalled = 1;
    std::uint32_t kind = 0;  // the engine event it stands in for
    std::uint32_t index = 0;
};
static_assert(sizeof(FuserEvent) == 16);

std::uint32_t event_key(engine::EventId event) {
    return static_cast<std::uint32_t>(event.kind) << 16 | event.index;
}

struct Item {
    void (*function)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<std::uint32_t>* counter = nullptr;
    FuserAdapter* holder = nullptr;  // the adapter record the item holds until it has run
    Item* next = nullptr;
};

struct Binding {
    System system;
    std::uint32_t hook_version = 0;
    HookServices services{};
    // FuserUnusualPaths, and the hook's two words as the Win98 section shows them.
    engine::Param32 unusual;
    engine::Param32 hooker_paths;
    engine::Param32 hooker_more;
    std::array<engine::StatRow, 3> rows{};
    engine::StatRow* section = nullptr;  // once the rows are registered
    std::atomic<bool> engine_ready{false};
    std::atomic<bool> unloading{false};
    std::atomic<bool> idle_done{false};
    std::atomic<bool> idle_queued{false};
    std::atomic<std::uint32_t> events_made{0};
    std::mutex events_lock;  // the own events and the hand-over
    std::map<std::uint32_t, FuserEvent*> own_events;
    std::atomic<bool> events_taken{false};
    std::atomic<std::uint32_t> purges_asked{0};
    std::atomic<std::uint32_t> pending_transfers{0};

    std::unique_ptr<std::uint8_t[]> stack;
    std::atomic<bool> stack_busy{false};

    std::mutex items_lock;  // the free list's spin lock
    std::array<Item, kDeferredItems> items{};
    Item* free_items = nullptr;
    std::atomic<std::uint32_t> in_flight{0};
    std::deque<Item*> queued;  // work items and restricted events waiting for the worker

    std::mutex adapters_lock;
    std::set<FuserAdapter*> adapters;
    std::set<int> codes_shown;
};

Binding* g_binding = nullptr;
thread_local bool t_on_stack = false;

Binding& B() {
    return *g_binding;
}

void note(Path path) {
    B().unusual.set_bits(1u << static_cast<unsigned>(path));
}

// Copies the hook's two words into the binding's rows.
void read_hook_words() {
    const std::uint32_t* words = B().services.unusual_paths;
    if (words == nullptr)
        return;
    B().hooker_paths.set(std::atomic_ref<const std::uint32_t>(words[0]).load(std::memory_order_relaxed));
    B().hooker_more.set(std::atomic_ref<const std::uint32_t>(words[1]).load(std::memory_order_relaxed));
}

// The getter of the hook's rows: the words as the hook holds them when they are read.
void* hook_word(engine::StatRow& row, engine::StatRow*, const std::uint8_t* new_value) {
    if (new_value != nullptr)
        return nullptr;
    read_hook_words();
    return row.value;
}

engine::StatRow hook_row(const char* name, engine::Param32& value) {
    auto row = engine::StatValue(name, engine::StatType::Hex, value, false);
    row.function = hook_word;
    return row;
}

void register_statistics() {
    B().rows = {
        engine::StatValue("FuserUnusualPaths", engine::StatType::Hex, B().unusual, false),
        hook_row("HookerUnusualPaths", B().hooker_paths),
        hook_row("HookerMoreUnusual", B().hooker_more),
    };
    B().section = engine::VpnStatsLookup("Win98", true);
    if (B().section != nullptr)
        engine::VpnStatsRegisterTable(*B().section, B().rows);
}

// A system-modal message, each code at most once per load.
void message_box(const char* text, int code) {
    {
        std::lock_guard lock(B().adapters_lock);
        if (!B().codes_shown.insert(code).second)
            return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s, Code: %d.\n", text, code);
    if (B().system.message_box != nullptr)
        B().system.message_box(kCaption, line);
}

// Whether the hook hands in one of this binding's adapters.
bool known(const FuserAdapter* adapter) {
    if (g_binding == nullptr || adapter == nullptr)
        return false;
    std::lock_guard lock(B().adapters_lock);
    return B().adapters.count(const_cast<FuserAdapter*>(adapter)) != 0;
}

void let_go(FuserAdapter& adapter);

// Called with events_lock held.
void free_own_events() {
    for (auto& [key, own] : B().own_events) {
        own->~FuserEvent();
        engine::SysHost().MemFree(own, sizeof(FuserEvent));
    }
    B().own_events.clear();
}

// --- deferred items on the private stack -----------------------------------------------------

thread_local Item* t_item = nullptr;

void on_private_stack() {
    t_on_stack = true;
    t_item->function(t_item->argument);
    t_on_stack = false;
}

std::uint32_t guard_word() {
    std::uint32_t word;
    std::memcpy(&word, B().stack.get() + kGuardOffset, sizeof word);
    return word;
}

void run_item(Item* item) {
    if (t_on_stack) {
        item->function(item->argument);
    } else if (!B().stack_busy.exchange(true)) {
        ucontext_t caller{};
        ucontext_t callee{};
        getcontext(&callee);
        callee.uc_stack.ss_sp = B().stack.get();
        callee.uc_stack.ss_size = kGuardOffset - sizeof(std::uint32_t);
        callee.uc_link = &caller;
        t_item = item;
        makecontext(&callee, on_private_stack, 0);
        swapcontext(&caller, &callee);
        t_item = nullptr;
        if (guard_word() != kGuardWord)
            note(Path::StackGuard);
        B().stack_busy = false;
    } else {
        // Another thread is on the private stack: this one runs the item on its own.
        note(Path::OffStack);
        item->function(item->argument);
    }
    std::atomic<std::uint32_t>* counter = item->counter;
    FuserAdapter* holder = item->holder;
    {
        std::lock_guard lock(B().items_lock);
        item->next = B().free_items;
        B().free_items = item;
    }
    B().in_flight.fetch_sub(1);
    // The counter may lie in the held record: it goes down before the hold is let go.
    if (counter != nullptr)
        counter->fetch_sub(1);
    if (holder != nullptr)
        let_go(*holder);
}

Item* take_item() {
    std::lock_guard lock(B().items_lock);
    Item* item = B().free_items;
    if (item != nullptr)
        B().free_items = item->next;
    return item;
}

// Queues an item for the worker; one that names an adapter record holds it until it has run.
NtStatus schedule(void (*function)(void*), void* argument, std::atomic<std::uint32_t>* counter,
                  FuserAdapter* holder) {
    if (g_binding == nullptr)
        return NtStatus::Unsuccessful;
    Item* item = take_item();
    if (item == nullptr) {
        c_sysdefer.hit();
        return NtStatus::InsufficientResources;
    }
    if (holder != nullptr)
        holder->holds.fetch_add(1);
    *item = Item{function, argument, counter, holder, nullptr};
    B().in_flight.fetch_add(1);
    {
        std::lock_guard lock(B().items_lock);
        B().queued.push_back(item);
    }
    if (B().system.queued != nullptr)
        B().system.queued();
    return NtStatus::Success;
}

// --- receive and transmit work ---------------------------------------------------------------

// The binding's housekeeping: the first run after readiness names the driver, publishes the
// statistics and tells the hook's state; every run does the purge and the engine's deferred
// work that wait.
void idle_handler(void*) {
    B().idle_queued = false;
    if (B().engine_ready && !B().idle_done.exchange(true)) {
        engine::VpnLogEvent(event::InfoText,
                            {engine::LogArg::S(kDriverName), engine::LogArg::D(kDriverBuild)});
        register_statistics();
        ndis::RegisterEdgeSections();
        // A missing hook or another version stops the load: only a hook let go since is told.
        if (B().hook_version == kHookDetached)
            engine::VpnLogEvent(event::DriverHookDetached, {engine::LogArg::S(kHookFile)});
    }
    ndis::RunWaitingHousekeeping();
}

void kick_idle(FuserAdapter& adapter) {
    if (adapter.receives == 0 && adapter.completed_sends == 0 && adapter.transmits == 0)
        FuserKickIdle();
}

// An item queued before its adapter closed finds the queues gone with the close.
void receive_work(void* argument) {
    auto& adapter = *static_cast<FuserAdapter*>(argument);
    if (adapter.state == kAdapterClosing)
        note(Path::ReceiveWhileClosing);
    if (!adapter.closed)
        ndis::ReceiveWork(adapter.platform);
}

void transmit_work(void* argument) {
    auto& adapter = *static_cast<FuserAdapter*>(argument);
    if (adapter.closed)
        return;
    const std::lock_guard serving(adapter.platform.transmit_serving);
    engine::PacketList batch;
    for (;;) {
        adapter.platform.transmit_queue.take_all(batch);
        if (batch.empty())
            return;
        while (auto* packet = batch.pop_front()) {
            if (adapter.state != kAdapterOpen)
                engine::SysPacketFree(packet);
            else if (!ndis::TransmitThroughEngine(packet))
                note(Path::TransmitNotTaken);
        }
    }
}

// Runs the adapter's receive (or transmit) work now when none of its kind runs, else as a
// deferred item; its queue holds the packet either way.
void start_work(FuserAdapter& adapter, std::atomic<std::uint32_t>& running, void (*work)(void*)) {
    if (running.fetch_add(1) == 0) {
        FuserRunNow(work, &adapter);
        running.fetch_sub(1);
        kick_idle(adapter);
        return;
    }
    if (schedule(work, &adapter, &running, &adapter) != NtStatus::Success)
        running.fetch_sub(1);
}

void free_packet(void* packet) {
    engine::SysPacketFree(static_cast<engine::VpnPacket*>(packet));
}

// --- call-ins --------------------------------------------------------------------------------

void close_adapter(FuserAdapter* adapter);
void detach();

// The records of an adapter come from the system's memory, which may refuse them.
template <typename Record>
Record* make_record() {
    void* block = engine::SysHost().MemAlloc(sizeof(Record));
    return block != nullptr ? new (block) Record : nullptr;
}

template <typename Record>
void free_record(Record* record) {
    if (record == nullptr)
        return;
    record->~Record();
    engine::SysHost().MemFree(record, sizeof(Record));
}

// A hook whose adapter could not be taken is let go; not inside its own call, which holds it.
void detach_later(void*) {
    detach();
}

FuserAdapter* bind_adapter(const char* name, void* context, HookReceiveHandler receive, void* second,
                           HookReceiveCompleteHandler receive_complete) {
    if (g_binding == nullptr || B().unloading)
        return nullptr;
    auto* adapter = make_record<FuserAdapter>();
    HookSide* side = adapter != nullptr ? make_record<HookSide>() : nullptr;
    const std::string_view shown = name != nullptr ? name : "";
    if (side == nullptr) {
        free_record(adapter);
        engine::VpnLogEvent(event::DriverAdapterBindFailed, {engine::LogArg::S(shown)});
        if (B().hook_version == kHookInterfaceVersion &&
            FuserSchedule(detach_later, nullptr, nullptr) != NtStatus::Success)
            note(Path::ScheduleFailed);
        return nullptr;
    }
    adapter->platform.lower_name = std::string(shown);
    adapter->platform.upper_name = adapter->platform.lower_name;
    adapter->binding_context = context;
    adapter->hook = side;
    adapter->hook->receive = receive;
    adapter->hook->second = second;
    adapter->hook->receive_complete = receive_complete;
    std::lock_guard lock(B().adapters_lock);
    B().adapters.insert(adapter);
    return adapter;
}

void open_complete(FuserAdapter* adapter, std::uint32_t medium, void* binding, std::uint32_t error_status,
                   std::uint32_t error_value) {
    if (!known(adapter))
        return;
    adapter->binding_handle = binding;
    // As the hook says: the frame layer sets frames of a medium it cannot read aside as unusual.
    adapter->platform.medium = static_cast<ndis::Medium>(medium);
    if (error_status != 0) {
        engine::VpnLogEvent(event::DriverAdapterOpenFailed,
                            {engine::LogArg::D(error_status), engine::LogArg::D(error_value)});
        close_adapter(adapter);
        return;
    }
    if (!B().engine_ready) {
        engine::VpnLogEvent(event::DriverAdapterEngineNotReady,
                            {engine::LogArg::S(adapter->platform.lower_name)});
        adapter->state = kAdapterUnusable;
        return;
    }
    if (!ndis::SysAdapterInit(adapter->platform)) {
        adapter->state = kAdapterUnusable;
        return;
    }
    // The frame size and the address, as the adapter answers them through the hook.
    for (const ndis::Oid oid : {ndis::Oid::GenMaximumFrameSize, ndis::Oid::Ethernet8023CurrentAddress}) {
        std::array<std::uint8_t, 8> answer{};
        ndis::NdisRequest query;
        query.oid = oid;
        query.buffer = answer;
        if (B().services.query != nullptr && B().services.query(binding, &query) == kHookDone &&
            query.bytes_written <= answer.size())
            ndis::SysAdapterQueryResult(adapter->platform, query);
    }
    adapter->platform.binding.open_state = ndis::kBindingOpen;
    adapter->platform.state = ndis::AdapterState::Running;
    adapter->state = kAdapterOpen;
    ndis::SysAdapterAddressText(adapter->platform);
}

// Our hook answers each request at once and never calls this; kept for a hook that completes later.
void request_complete(FuserAdapter* adapter, std::uint32_t status, HookRequest* request) {
    if (!known(adapter) || request == nullptr)
        return;
    auto result = static_cast<NdisStatus>(status);
    if (result == NdisStatus::Success && request->oid == ndis::Oid::TcpTaskOffload) {
        if (request->type == ndis::RequestType::Query) {
            // Not supported, with an empty task list.
            request->bytes_written = 0;
            result = NdisStatus::NotSupported;
        } else if (!request->buffer.empty()) {
            engine::VpnLogEvent(event::DriverOffloadTasksSet,
                                {engine::LogArg::S(adapter->platform.lower_name)});
        }
    }
    if (adapter->state == kAdapterOpen)
        ndis::ProtocolRequestComplete(adapter->platform, *request, result);
}

// A descriptor with one buffer over bytes of an engine packet; null when the pools are out.
ndis::NdisPacket* descriptor_over(FuserAdapter& adapter, std::uint8_t* bytes, std::uint32_t length) {
    ndis::NdisPacket* descriptor = adapter.platform.receive_pool->allocate();
    if (descriptor == nullptr)
        return nullptr;
    ndis::NdisBuffer* buffer = adapter.platform.first_buffers->allocate(bytes, length);
    if (buffer == nullptr) {
        adapter.platform.receive_pool->free(descriptor);
        return nullptr;
    }
    descriptor->chain_front(buffer);
    return descriptor;
}

void give_descriptor(FuserAdapter& adapter, ndis::NdisPacket* descriptor) {
    descriptor->release_buffers();
    descriptor->reserved = {};
    adapter.platform.receive_pool->free(descriptor);
}

// A pending transfer's frame and descriptor, at its completion or at the adapter's close.
void free_transfer(FuserAdapter& adapter, ndis::NdisPacket* descriptor) {
    engine::SysPacketFree(reinterpret_cast<engine::VpnPacket*>(descriptor->reserved[ndis::kReservedPacket]));
    give_descriptor(adapter, descriptor);
    B().pending_transfers.fetch_sub(1);
}

std::uint32_t receive_indication(FuserAdapter* adapter, const void* context, const std::uint8_t* header,
                                 std::uint32_t header_size, const std::uint8_t* lookahead,
                                 std::uint32_t lookahead_size, std::uint32_t packet_size) {
    if (!known(adapter) || adapter->state != kAdapterOpen || B().in_flight >= kBackPressure) {
        c_receive_refused.hit();
        return kHookNotAccepted;
    }
    if (header == nullptr || lookahead == nullptr || header_size == 0 || header_size > kLinkHeaderLargest ||
        packet_size == 0 || packet_size > kFrameLargest - header_size)
        return kHookNotAccepted;
    const std::uint32_t present = std::min(lookahead_size, packet_size);
    const auto kind = ndis::Classify(adapter->platform.medium, wire::Bytes(header, header_size),
                                     wire::Bytes(lookahead, present), true);
    if (kind != ndis::FrameClass::Engine) {
        // Not IP or ARP: up to the protocols as it came, unless such frames are refused.
        if (!ndis::MayBypass(kind))
            return kHookNotAccepted;
        ndis::BypassReceiveLookahead(adapter->platform, context, {header, header_size}, {lookahead, present},
                                     packet_size);
        return kHookDone;
    }
    engine::VpnPacket* packet = engine::SysPacketAllocate(header_size + packet_size);
    if (packet == nullptr) {
        adapter->resource_shortages.fetch_add(1);
        return kHookNotAccepted;
    }
    std::memcpy(packet->data, header, header_size);
    std::memcpy(packet->data + header_size, lookahead, present);
    if (present < packet_size) {
        const std::uint32_t rest = packet_size - present;
        ndis::NdisPacket* descriptor = descriptor_over(*adapter, packet->data + header_size + present, rest);
        if (descriptor == nullptr) {
            engine::SysPacketFree(packet);
            adapter->resource_shortages.fetch_add(1);
            return kHookDone;
        }
        descriptor->reserved[ndis::kReservedPacket] = reinterpret_cast<std::uintptr_t>(packet);
        descriptor->reserved[ndis::kReservedAdapter] = reinterpret_cast<std::uintptr_t>(adapter);
        descriptor->reserved[ndis::kReservedMark] = kMarkTransfer;
        std::uint32_t bytes = 0;
        const std::uint32_t status =
            B().services.transfer_data(adapter->binding_handle, context, present, rest, descriptor, &bytes);
        if (status == kHookPending) {
            // The hook still writes into the frame: it is dropped, and freed once the transfer
            // completes.
            {
                std::lock_guard lock(adapter->transfers_lock);
                adapter->transfers.push_back(descriptor);
            }
            B().pending_transfers.fetch_add(1);
            message_box(kTransferPending, kTransferPendingCode);
            return kHookDone;
        }
        give_descriptor(*adapter, descriptor);
        if (status == kHookResources) {
            engine::SysPacketFree(packet);
            adapter->resource_shortages.fetch_add(1);
            return kHookDone;
        }
        if (status != kHookDone || bytes != rest) {
            engine::SysPacketFree(packet);
            message_box(kTransferError, kTransferErrorCode);
            note(Path::TransferError);
            return kHookNotAccepted;
        }
    }
    if (!ndis::SysPacketParseHeader(adapter->platform, *packet)) {
        engine::SysPacketFree(packet);
        return kHookDone;
    }
    ndis::QueueReceive(adapter->platform, packet);
    start_work(*adapter, adapter->receives, receive_work);
    return kHookDone;
}

void transfer_data(FuserAdapter* adapter, std::uint32_t* status, const void* context, std::uint32_t offset,
                   std::uint32_t length, HookPacket* into, std::uint32_t* bytes) {
    std::uint32_t copied = 0;
    NdisStatus result = NdisStatus::Failure;
    std::span<const std::uint8_t> frame;
    // Only the frame this binding is indicating on this thread can be copied from; the frame
    // layer checks the destination and offset + length against the frame.
    if (known(adapter) && into != nullptr && ndis::IndicatedFrame(context, frame))
        result = ndis::MiniportTransferData(adapter->platform, context, offset, length, *into, copied);
    if (result != NdisStatus::Success)
        copied = 0;
    if (status != nullptr)
        *status = static_cast<std::uint32_t>(result);
    if (bytes != nullptr)
        *bytes = copied;
}

void transfer_data_complete(FuserAdapter* adapter, HookPacket* descriptor, std::uint32_t) {
    if (!known(adapter) || descriptor == nullptr ||
        descriptor->reserved[ndis::kReservedMark] != kMarkTransfer ||
        descriptor->reserved[ndis::kReservedAdapter] != reinterpret_cast<std::uintptr_t>(adapter)) {
        note(Path::TransferCompleteUnknown);
        return;
    }
    {
        std::lock_guard lock(adapter->transfers_lock);
        if (std::erase(adapter->transfers, descriptor) == 0) {
            note(Path::TransferCompleteUnknown);
            return;
        }
    }
    free_transfer(*adapter, descriptor);
}

// Sends the copy of a protocol's frame down as it is; the copy and its descriptor go when the
// send is done (at its completion, when that comes later).
std::uint32_t bypass_down(FuserAdapter& adapter, engine::VpnPacket* copy, std::uint32_t total) {
    ndis::NdisPacket* descriptor = descriptor_over(adapter, copy->data, total);
    if (descriptor == nullptr) {
        engine::SysPacketFree(copy);
        adapter.resource_shortages.fetch_add(1);
        return kHookSendRefused;
    }
    copy->platform_buffer = descriptor;
    descriptor->reserved[ndis::kReservedPacket] = reinterpret_cast<std::uintptr_t>(copy);
    descriptor->reserved[ndis::kReservedAdapter] = reinterpret_cast<std::uintptr_t>(&adapter);
    ndis::Edge().count(ndis::EdgeCount::BypassedDown);
    const NdisStatus sent = FuserNdisSend(adapter, *descriptor);
    if (sent == NdisStatus::Pending)
        return kHookDone;
    engine::SysPacketFree(copy);
    return sent == NdisStatus::Success ? kHookDone : kHookSendRefused;
}

std::uint32_t protocol_send(FuserAdapter* adapter, HookPacket* packet, std::uint32_t* status) {
    if (!known(adapter) || B().in_flight > kBackPressure || adapter->state == kAdapterClosing) {
        c_protocol_send_refused.hit();
        return kProtocolSendRefused;
    }
    std::uint32_t result = kHookSendRefused;
    const std::uint32_t total = packet != nullptr ? packet->total_length() : 0;
    engine::VpnPacket* engine_packet = total == 0 || total > kFrameLargest || adapter->state != kAdapterOpen
                                           ? nullptr
                                           : engine::SysPacketAllocate(total);
    if (engine_packet != nullptr && !packet->gather(std::span(engine_packet->data, total))) {
        engine::SysPacketFree(engine_packet);
        engine_packet = nullptr;
    }
    if (engine_packet != nullptr) {
        const auto kind =
            ndis::Classify(adapter->platform.medium, wire::Bytes(engine_packet->data, total), {}, false);
        if (kind != ndis::FrameClass::Engine && ndis::MayBypass(kind)) {
            // Not IP or ARP: down to the adapter as it came.
            result = bypass_down(*adapter, engine_packet, total);
        } else if (kind == ndis::FrameClass::Engine &&
                   ndis::SysPacketParseHeader(adapter->platform, *engine_packet)) {
            engine::PacketList batch;
            batch.push_back(engine_packet);
            ndis::QueueTransmit(adapter->platform, batch);
            start_work(*adapter, adapter->transmits, transmit_work);
            result = kHookDone;
        } else {
            engine::SysPacketFree(engine_packet);
        }
    }
    if (status != nullptr)
        *status = result;
    return kProtocolSendTaken;
}

void send_complete(FuserAdapter* adapter, HookPacket* packet, std::uint32_t status) {
    if (!known(adapter) || packet == nullptr)
        return;
    adapter->pending_sends.fetch_sub(1);
    if (status != kHookDone)
        adapter->failed_sends.fetch_add(1);
    auto* engine_packet = reinterpret_cast<engine::VpnPacket*>(packet->reserved[ndis::kReservedPacket]);
    packet->reserved[ndis::kReservedPacket] = 0;
    if (engine_packet == nullptr)
        return;
    // Its descriptor goes back to the adapter's pool: the item holds the record.
    if (schedule(free_packet, engine_packet, nullptr, adapter) != NtStatus::Success)
        engine::SysPacketFree(engine_packet);
}

void status_indication(FuserAdapter* adapter, std::uint32_t status, std::uint32_t, std::uint32_t) {
    if (known(adapter) && adapter->state == kAdapterOpen)
        ndis::SysAdapterStatus(adapter->platform, static_cast<NdisStatus>(status), {});
}

// Our hook tells status by status_indication and never calls this; kept for a hook that does.
void set_adapter_status(FuserAdapter* adapter, std::uint32_t status) {
    if (known(adapter))
        adapter->platform.last_status = status;
}

void mark_closing(FuserAdapter* adapter) {
    if (known(adapter))
        adapter->state = kAdapterClosing;
}

// The record goes once nothing holds it: the close's own hold, or the last queued item's,
// whichever comes last. Called with no lock of the binding held.
void retire(FuserAdapter& adapter) {
    engine::PacketList left;
    adapter.platform.receive_queue.take_all(left);
    adapter.platform.transmit_queue.take_all(left);
    left.clear();
    if (adapter.platform.receive_pool != nullptr)
        ndis::SysAdapterTeardown(adapter.platform);
    free_record(adapter.hook);
    free_record(&adapter);
}

void let_go(FuserAdapter& adapter) {
    if (adapter.holds.fetch_sub(1) == 1)
        retire(adapter);
}

void close_adapter(FuserAdapter* adapter) {
    {
        std::lock_guard lock(B().adapters_lock);
        if (B().adapters.erase(adapter) == 0)
            return;
    }
    adapter->hook->signature = kHookSideClosed;
    adapter->state = kAdapterClosing;
    adapter->closed = true;
    adapter->platform.state = ndis::AdapterState::Closing;
    adapter->platform.binding.open_state = ndis::kBindingHalted;
    // The hook has closed the adapter: no transfer of it completes any more.
    std::vector<ndis::NdisPacket*> transfers;
    {
        std::lock_guard lock(adapter->transfers_lock);
        transfers.swap(adapter->transfers);
    }
    for (ndis::NdisPacket* descriptor : transfers)
        free_transfer(*adapter, descriptor);
    let_go(*adapter);
}

void remove_address_entry(FuserAdapter* adapter, std::uint32_t address) {
    if (known(adapter) && adapter->state == kAdapterOpen)
        ndis::SysAdapterAddressRemoved(adapter->platform, address);
}

void empty_entry() {}

// The whole table a hook may call. Ours indicates whole frames and answers every request at once,
// so it never calls request_complete, set_adapter_status or the pending-transfer entries, and
// offers no map/unmap services; they stay for a hook that does, and the tests drive them.
constexpr CallInTable kCallIns = {
    kCallInMagic,  bind_adapter,           open_complete, request_complete, receive_indication,
    transfer_data, transfer_data_complete, protocol_send, send_complete,    status_indication,
    empty_entry,   set_adapter_status,     mark_closing,  close_adapter,    empty_entry,
    empty_entry,   remove_address_entry,
};

void detach() {
    if (B().hook_version == kHookInterfaceVersion && B().system.hook_unload != nullptr) {
        // The words go with the hook: its rows keep what they held last.
        read_hook_words();
        B().system.hook_unload();
    }
    B().services.unusual_paths = nullptr;
    B().hook_version = kHookDetached;
}

}  // namespace

FuserAdapter::FuserAdapter() {
    platform.lower = &lower;
    platform.upper = &upper;
}

ndis::NdisStatus FuserAdapter::Lower::open(std::span<const ndis::Medium>, std::size_t&) {
    return NdisStatus::Success;
}

ndis::NdisStatus FuserAdapter::Lower::close() {
    return NdisStatus::Success;
}

ndis::NdisStatus FuserAdapter::Lower::send(ndis::NdisPacket& packet) {
    return FuserNdisSend(adapter_, packet);
}

ndis::NdisStatus FuserAdapter::Lower::transfer_data(const void*, std::uint32_t, std::uint32_t,
                                                    ndis::NdisPacket&, std::uint32_t& transferred) {
    // Frames reach the engine whole: nothing of them is left with the adapter.
    transferred = 0;
    return NdisStatus::Failure;
}

ndis::NdisStatus FuserAdapter::Lower::request(ndis::NdisRequest&) {
    return NdisStatus::NotSupported;
}

std::string FuserAdapter::Lower::instance_name() const {
    return adapter_.platform.lower_name;
}

std::span<const ndis::Medium> FuserAdapter::Upper::media() const {
    return ndis::kMediumList;
}

void FuserAdapter::Upper::indicate_receive_packets(std::span<ndis::NdisPacket*> packets) {
    // Only the header-and-lookahead form reaches the hook's protocols.
    for (ndis::NdisPacket* packet : packets)
        packet->oob.status = NdisStatus::Resources;
}

void FuserAdapter::Upper::indicate_receive(const void* context, std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> lookahead,
                                           std::uint32_t packet_size) {
    FuserIndicateReceive(adapter_, context, header, lookahead, packet_size);
}

void FuserAdapter::Upper::indicate_receive_complete() {
    HookSide& side = *adapter_.hook;
    if (side.indications.exchange(0) != 0 && side.receive_complete != nullptr)
        side.receive_complete(adapter_.binding_context);
}

engine::NtStatus FuserLoad(const System& system) {
    delete g_binding;
    g_binding = new Binding;
    B().system = system;
    for (auto& item : B().items) {
        item.next = B().free_items;
        B().free_items = &item;
    }
    // This binding's idle work does the frame layer's first run, in its own name.
    ndis::Edge().first_run_done = 1;
    const std::uint32_t version = system.vmm_version != nullptr ? system.vmm_version() : 0;
    if (version < system.lowest_version || version > system.highest_version) {
        note(Path::LoadFailed);
        FuserUnload();
        return NtStatus::Unsuccessful;
    }
    // No guard page below: the guard word is the binding's only check of the stack, which is 32
    // times its 32-bit size, far more than a deferred item's frames need.
    B().stack = std::make_unique<std::uint8_t[]>(kPrivateStackSize);
    std::memcpy(B().stack.get() + kGuardOffset, &kGuardWord, sizeof kGuardWord);
    B().hook_version = system.hook_version != nullptr ? system.hook_version(kVersionQuery) : 0;
    if (B().hook_version != kHookInterfaceVersion) {
        // Without its hook the driver would see no frame: a driver that protects nothing must
        // not load as though it did.
        note(Path::LoadFailed);
        message_box(kWrongHook, static_cast<int>(B().hook_version));
        return NtStatus::Unsuccessful;
    }
    B().services = HookServices{};
    B().services.count = kHookServiceCount;
    const std::uint32_t status =
        system.hook_exchange != nullptr ? system.hook_exchange(&kCallIns, &B().services) : kHookFailure;
    // A hook that answered its version but failed the exchange fails the load, as does one that
    // could never send, transfer or bind an adapter: with it the driver would protect nothing.
    if (status != kHookDone || B().services.send == nullptr || B().services.transfer_data == nullptr ||
        B().services.bind_adapters == nullptr) {
        note(Path::LoadFailed);
        detach();
        return NtStatus::Unsuccessful;
    }
    return NtStatus::Success;
}

bool FuserHooked() {
    return g_binding != nullptr && B().hook_version == kHookInterfaceVersion;
}

void FuserUnload() {
    if (g_binding == nullptr)
        return;
    B().unloading = true;
    if (B().hook_version == kHookInterfaceVersion)
        detach();
    for (FuserAdapter* adapter : FuserAdapters())
        close_adapter(adapter);
    if (B().section != nullptr)
        for (auto& row : B().rows)
            engine::VpnStatsRemoveChild(*B().section, row);
    B().section = nullptr;
    std::lock_guard lock(B().events_lock);
    free_own_events();
}

bool FuserSetEngineReady(bool ready) {
    B().engine_ready = ready;
    // The hook binds its adapters only to a ready engine; one let go binds nothing.
    if (!ready)
        return true;
    if (!FuserHooked())
        return false;
    return B().services.bind_adapters() == kHookDone;
}

engine::NtStatus FuserSchedule(void (*function)(void*), void* argument, std::atomic<std::uint32_t>* counter) {
    return schedule(function, argument, counter, nullptr);
}

void FuserRunNow(void (*function)(void*), void* argument) {
    Item* item = take_item();
    if (item == nullptr) {
        c_sysdefer.hit();
        note(Path::ScheduleFailed);
        return;
    }
    *item = Item{function, argument, nullptr, nullptr, nullptr};
    B().in_flight.fetch_add(1);
    run_item(item);
}

std::size_t FuserPump() {
    std::size_t ran = 0;
    if (g_binding == nullptr)
        return ran;
    for (;;) {
        Item* item = nullptr;
        {
            std::lock_guard lock(B().items_lock);
            if (B().queued.empty())
                return ran;
            item = B().queued.front();
            B().queued.pop_front();
        }
        run_item(item);
        ++ran;
    }
}

std::uint32_t FuserInFlight() {
    return B().in_flight;
}

void FuserKickIdle() {
    if (g_binding == nullptr || B().unloading || B().in_flight != 0)
        return;
    const bool waiting = ndis::HousekeepingWaits() || (B().engine_ready && !B().idle_done);
    if (!waiting || B().idle_queued.exchange(true))
        return;
    if (FuserSchedule(idle_handler, nullptr, nullptr) != NtStatus::Success)
        B().idle_queued = false;
}

ndis::NdisStatus FuserNdisSend(FuserAdapter& adapter, ndis::NdisPacket& packet) {
    if (adapter.state == kAdapterClosing)
        return NdisStatus::Failure;
    const std::uint32_t status = B().services.send(adapter.binding_handle, &packet);
    if (status == kHookPending) {
        adapter.pending_sends.fetch_add(1);
        return NdisStatus::Pending;
    }
    if (status != kHookDone) {
        adapter.failed_sends.fetch_add(1);
        note(Path::SendFailed);
        return NdisStatus::Failure;
    }
    return NdisStatus::Success;
}

void FuserIndicateReceive(FuserAdapter& adapter, const void* context, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> lookahead, std::uint32_t packet_size) {
    HookSide& side = *adapter.hook;
    if (adapter.state == kAdapterClosing || side.receive == nullptr) {
        c_indicate_closing.hit();
        adapter.indicate_refused.fetch_add(1);
        note(Path::IndicateWhileClosing);
        return;
    }
    side.receive_context = context;
    side.lookahead_size = static_cast<std::uint32_t>(lookahead.size());
    const std::uint32_t answer = side.receive(adapter.binding_context, context, header.data(),
                                              static_cast<std::uint32_t>(header.size()), lookahead.data(),
                                              static_cast<std::uint32_t>(lookahead.size()), packet_size);
    side.receive_context = nullptr;
    const std::uint16_t type =
        header.size() >= 2 ? static_cast<std::uint16_t>(header[header.size() - 2] << 8 | header.back()) : 0;
    if (answer == kHookDone) {
        side.indications.fetch_add(1);
    } else if (answer == kHookNotRecognised && type != engine::kEtherTypeArp &&
               std::find(kRecognisedMedia.begin(), kRecognisedMedia.end(), adapter.platform.medium) !=
                   kRecognisedMedia.end()) {
        adapter.not_recognised.fetch_add(1);
    }
}

engine::NtStatus FuserCreateEvent(engine::EventId event) {
    if (g_binding == nullptr)
        return NtStatus::Unsuccessful;
    if (!B().events_taken.load(std::memory_order_acquire)) {
        std::lock_guard lock(B().events_lock);
        if (!B().events_taken) {
            if (B().own_events.contains(event_key(event)))
                return NtStatus::Success;
            void* block = engine::SysHost().MemAlloc(sizeof(FuserEvent));
            if (block == nullptr)
                return NtStatus::InsufficientResources;
            auto* made = new (block) FuserEvent;
            made->kind = static_cast<std::uint32_t>(event.kind);
            made->index = event.index;
            B().own_events.emplace(event_key(event), made);
            B().events_made.fetch_add(1);
            return NtStatus::Success;
        }
    }
    return B().system.open_event != nullptr ? B().system.open_event(event) : NtStatus::Unsuccessful;
}

namespace {

// Sets or resets the own event, or the named one after the hand-over.
void signal_event(engine::EventId event, bool signalled) {
    if (g_binding == nullptr)
        return;
    if (!B().events_taken.load(std::memory_order_acquire)) {
        std::lock_guard lock(B().events_lock);
        if (!B().events_taken) {
            if (const auto found = B().own_events.find(event_key(event)); found != B().own_events.end())
                found->second->signalled = signalled ? 1 : 0;
            return;
        }
    }
    const auto named = signalled ? B().system.set_event : B().system.reset_event;
    if (named != nullptr)
        named(event);
}

}  // namespace

void FuserSetEvent(engine::EventId event) {
    signal_event(event, true);
}

void FuserResetEvent(engine::EventId event) {
    signal_event(event, false);
}

std::optional<bool> FuserEventSignalled(engine::EventId event) {
    std::lock_guard lock(B().events_lock);
    const auto found = B().own_events.find(event_key(event));
    if (found == B().own_events.end())
        return std::nullopt;
    return found->second->signalled != 0;
}

void FuserScheduleMemoryPurge() {
    B().purges_asked.fetch_add(1);
    if (FuserSchedule([](void*) { engine::SysMemoryPurge(); }, nullptr, nullptr) != NtStatus::Success)
        note(Path::ScheduleFailed);
}

bool FuserEventsTaken() {
    return g_binding != nullptr && B().events_taken;
}

// Every named event the service hands over, opened; what the own events had signalled is
// signalled there, so that nothing the engine told before the hand-over is lost.
engine::NtStatus FuserTakeEvents() {
    using engine::NamedEvent;
    std::lock_guard lock(B().events_lock);
    if (B().events_taken)
        return NtStatus::Success;
    if (B().system.open_event == nullptr)
        return NtStatus::Unsuccessful;
    std::vector<engine::EventId> events = {{NamedEvent::Logging, 0}};
    for (std::uint32_t queue = 0; queue < engine::kCaptureSlots; ++queue)
        events.push_back({NamedEvent::PacketQueue, queue});
    for (const NamedEvent late :
         {NamedEvent::Signal, NamedEvent::TunnelChange, NamedEvent::SyncTunmgrd, NamedEvent::SyncDriver})
        events.push_back({late, 0});
    for (const engine::EventId event : events)
        if (B().system.open_event(event) != NtStatus::Success)
            return NtStatus::Unsuccessful;
    for (const auto& [key, own] : B().own_events)
        if (own->signalled != 0 && B().system.set_event != nullptr)
            B().system.set_event({static_cast<NamedEvent>(own->kind), own->index});
    free_own_events();
    B().events_taken.store(true, std::memory_order_release);
    return NtStatus::Success;
}

// No product code maps through the hook, and ours fills no map/unmap entries; kept for one that does.
std::uint32_t FuserHookMapBuffer(void* address, std::uint32_t length, void** mapped) {
    if (B().services.map_buffer == nullptr)
        return kHookDone;
    return B().services.map_buffer(address, length, mapped);
}

std::uint32_t FuserHookUnmapBuffer(void* mapped, std::uint32_t length) {
    if (B().services.unmap_buffer == nullptr)
        return kHookFailure;
    return B().services.unmap_buffer(mapped, length);
}

const CallInTable& FuserCallIns() {
    return kCallIns;
}

std::uint32_t FuserUnusualPaths() {
    return B().unusual.get();
}

bool FuserPathSet(Path path) {
    return (FuserUnusualPaths() >> static_cast<unsigned>(path)) & 1u;
}

std::uint32_t FuserHookVersion() {
    return B().hook_version;
}

std::vector<FuserAdapter*> FuserAdapters() {
    std::lock_guard lock(B().adapters_lock);
    return {B().adapters.begin(), B().adapters.end()};
}

std::size_t FuserPendingTransfers() {
    return B().pending_transfers;
}

std::uint32_t FuserEventsMade() {
    return B().events_made;
}

std::uint32_t FuserPurgesAsked() {
    return B().purges_asked;
}

}  // namespace korvell::fuser
