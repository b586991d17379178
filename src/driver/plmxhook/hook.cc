// plmxhook: sits between the host's protocols and each Ethernet adapter through the driver's
// TAP devices and hooks, and hands every frame to the driver that exchanged its tables with
// it: frames from the adapter as receive indications, frames of the host's protocols as
// protocol sends. What the driver sends goes out by the adapter, what it indicates reaches the
// host. Adapters are bound only when the driver asks, once its engine is ready, and followed
// as they come and go from then on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/linux/adapter_choice.h"
#include "driver/linux/adapter_state.h"
#include "driver/linux/fd.h"
#include "driver/linux/interposer.h"
#include "driver/linux/port.h"
#include "driver/linux/rtnl.h"
#include "driver/linux/tap.h"
#include "driver/win98/fuser/hook_interface.h"
#include "driver/winnt/support/workers.h"
#include "platform/registry.h"
#include "platform/wait_set.h"
#include "platform/wire.h"

namespace korvell::plmxhook {

namespace {

using fuser::CallInTable;
using fuser::FuserAdapter;
using fuser::HookPacket;
using fuser::HookRequest;

constexpr std::string_view kParameterKey = R"(System\CurrentControlSet\Services\plmxhook\Parameters)";
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::size_t kFrameRoom = 65536 + kEthernetHeader;
constexpr std::size_t kMaxChain = 16;
constexpr int kMaxEvents = 32;
constexpr std::uint32_t kMediumEthernet = 0;
constexpr std::uint16_t kEtherTypeIp = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint16_t kArpHardwareEthernet = 1;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::size_t kArpFrameSize = 42;  // the Ethernet header and an ARP request for IPv4
constexpr std::array<std::uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kIpSourceOffset = 12;
constexpr std::size_t kIpDestinationOffset = 16;
constexpr std::uint32_t kLoopbackSource = 0x7F000001;  // 127.0.0.1

// What the frame thread's poll set tells apart: the wake-up, the link monitor, and each TAP
// device as (adapter index << 1) | upper. Adapter indexes start at 1.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kMonitorTag = 1;

struct Binding {
    linuxdrv::LinkInfo link;
    std::unique_ptr<linuxdrv::Interposer> path;
    FuserAdapter* adapter = nullptr;
    linuxdrv::AdapterChanges changes;
};

struct Hook {
    const CallInTable* driver = nullptr;
    std::array<std::uint32_t, 2> unusual{};
    // Held for a lookup of a binding and for each write to its devices, so that a binding is
    // never taken away under a send.
    std::mutex lock;
    std::map<int, std::unique_ptr<Binding>> bindings;  // by the adapter's index
    // Held while adapters are bound or unbound: by the driver's bind request and the monitor.
    std::mutex bind_lock;
    linuxdrv::Rtnl rtnl;
    // What the bindings changed on their adapters, for the driver's next start after a kill.
    std::string state_file = linuxdrv::AdapterStateFile();
    linuxdrv::AdapterChoice choice;  // never bridges or bridge ports unless named
    bool following = false;          // the driver asked for the adapters: follow them from now on
    std::thread thread;
    platform::WaitSet waits;
    platform::Wakeup wake;
    linuxdrv::Fd raw{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)};
    linuxdrv::LinkMonitor monitor;
    std::atomic<bool> stopping{false};
};

Hook* g_hook = nullptr;

enum Unusual : std::uint32_t {
    BindFailed = 1u << 0,
    RedirectFailed = 1u << 1,
    WriteFailed = 1u << 2,
    ShortChain = 1u << 3,
};

void note(Unusual bit) {
    std::atomic_ref<std::uint32_t>(g_hook->unusual[0]).fetch_or(bit, std::memory_order_relaxed);
}

bool write_chain(int fd, const HookPacket& packet) {
    std::array<iovec, kMaxChain> parts{};
    std::size_t count = 0;
    for (const ndis::NdisBuffer* buffer = packet.head; buffer != nullptr; buffer = buffer->next) {
        if (count == parts.size()) {
            note(ShortChain);
            return false;
        }
        parts[count++] = {buffer->data, buffer->length};
    }
    for (;;) {
        const auto written = ::writev(fd, parts.data(), static_cast<int>(count));
        if (written >= 0 || errno != EINTR)
            return written >= 0;
    }
}

// The binding handle the driver hands back is the hook's binding record. Called with the lock
// held.
Binding* binding_of(void* handle) {
    for (auto& [index, binding] : g_hook->bindings)
        if (binding.get() == handle)
            return binding.get();
    return nullptr;
}

// --- services --------------------------------------------------------------------------------

std::uint32_t send(void* handle, HookPacket* packet) {
    std::lock_guard lock(g_hook->lock);
    Binding* binding = binding_of(handle);
    if (binding == nullptr || packet == nullptr)
        return fuser::kHookFailure;
    if (!write_chain(binding->path->lower().fd(), *packet)) {
        note(WriteFailed);
        return fuser::kHookFailure;
    }
    return fuser::kHookDone;
}

// Frames are indicated whole, so nothing of one is left to transfer.
std::uint32_t transfer_data(void*, const void*, std::uint32_t, std::uint32_t, HookPacket*,
                            std::uint32_t* bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    return fuser::kHookFailure;
}

std::uint32_t query(void* handle, HookRequest* request) {
    std::lock_guard lock(g_hook->lock);
    Binding* binding = binding_of(handle);
    if (binding == nullptr || request == nullptr)
        return fuser::kHookFailure;
    request->bytes_written = 0;
    switch (request->oid) {
        case ndis::Oid::GenMaximumFrameSize:
            if (request->buffer.size() < 4)
                return fuser::kHookFailure;
            wire::ByteWriter(request->buffer.first(4)).le_u32(binding->link.mtu);
            request->bytes_written = 4;
            return fuser::kHookDone;
        case ndis::Oid::Ethernet8023CurrentAddress:
            if (request->buffer.size() < binding->link.address.size())
                return fuser::kHookFailure;
            std::copy(binding->link.address.begin(), binding->link.address.end(), request->buffer.begin());
            request->bytes_written = static_cast<std::uint32_t>(binding->link.address.size());
            return fuser::kHookDone;
        default:
            return fuser::kHookNotSupported;
    }
}

// The driver provokes the host to resolve a neighbour's link address with an echo request from
// 127.0.0.1 to it. The host drops such a frame from an adapter, so the echo is sent as the
// host's own datagram instead: the host resolves the destination, and the echo itself reaches
// the driver as a protocol send behind the neighbour's link header. Only the driver's own echo,
// which it indicates with its echo record as the context, is sent so.
bool provoked_resolution(const void* context, const std::uint8_t* header, std::uint32_t header_size,
                         const std::uint8_t* datagram, std::uint32_t size) {
    if (!ndis::IsEchoRecord(context) || header_size != kEthernetHeader || size < kIpHeader ||
        !g_hook->raw.valid())
        return false;
    wire::ByteReader link(wire::Bytes(header, header_size).subspan(kEthernetHeader - 2));
    wire::ByteReader source(wire::Bytes(datagram, size).subspan(kIpSourceOffset));
    if (link.be_u16() != kEtherTypeIp || source.be_u32() != kLoopbackSource)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, datagram + kIpDestinationOffset, sizeof to.sin_addr);
    if (::sendto(g_hook->raw.get(), datagram, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        note(WriteFailed);
    return true;
}

// The host's protocols: what the driver indicates is handed to the host.
std::uint32_t protocols_receive(void* context, const void* receive_context, const std::uint8_t* header,
                                std::uint32_t header_size, const std::uint8_t* lookahead,
                                std::uint32_t lookahead_size, std::uint32_t packet_size) {
    if (lookahead_size < packet_size)
        return fuser::kHookNotAccepted;
    if (provoked_resolution(receive_context, header, header_size, lookahead, lookahead_size))
        return fuser::kHookDone;
    std::lock_guard lock(g_hook->lock);
    Binding* binding = binding_of(context);
    if (binding == nullptr)
        return fuser::kHookNotAccepted;
    std::array<iovec, 2> parts = {iovec{const_cast<std::uint8_t*>(header), header_size},
                                  iovec{const_cast<std::uint8_t*>(lookahead), lookahead_size}};
    if (::writev(binding->path->upper().fd(), parts.data(), 2) < 0) {
        note(WriteFailed);
        return fuser::kHookNotAccepted;
    }
    return fuser::kHookDone;
}

void protocols_receive_complete(void*) {}

bool should_bind(const linuxdrv::LinkInfo& link) {
    return linuxdrv::should_interpose(link, g_hook->choice);
}

// The host announces each of its addresses with a gratuitous ARP request as a protocol send,
// from which the driver learns the adapter's addresses as from any ARP of the host.
void announce(Binding& binding, std::uint32_t address) {
    std::array<std::uint8_t, kArpFrameSize> frame{};
    const wire::Bytes mac(binding.link.address);
    // Sender and target protocol address alike, in network order as rtnetlink gives it.
    const wire::Bytes own(reinterpret_cast<const std::uint8_t*>(&address), sizeof address);
    wire::ByteWriter out(frame);
    out.bytes(kBroadcast);
    out.bytes(mac);
    out.be_u16(kEtherTypeArp);
    out.be_u16(kArpHardwareEthernet);
    out.be_u16(kEtherTypeIp);
    out.u8(static_cast<std::uint8_t>(mac.size()));
    out.u8(static_cast<std::uint8_t>(own.size()));
    out.be_u16(kArpRequest);
    out.bytes(mac);
    out.bytes(own);
    out.zeros(mac.size());
    out.bytes(own);
    ndis::NdisBuffer buffer{frame.data(), static_cast<std::uint32_t>(frame.size())};
    HookPacket packet;
    packet.chain_back(&buffer);
    std::uint32_t status = 0;
    g_hook->driver->protocol_send(binding.adapter, &packet, &status);
    packet.head = packet.tail = nullptr;
}

void watch(int fd, std::uint64_t what) {
    g_hook->waits.add(fd, what);
}

// The bindings below are made and undone with bind_lock held.

void save_state() {
    std::vector<linuxdrv::AdapterChanges> changes;
    {
        std::lock_guard lock(g_hook->lock);
        for (const auto& [index, binding] : g_hook->bindings)
            changes.push_back(binding->changes);
    }
    if (!linuxdrv::WriteAdapterState(g_hook->state_file, changes))
        note(WriteFailed);
}

// Whether the adapter is bound and its frames come through the driver; a bound one whose
// redirection failed is redirected again.
bool bind(const linuxdrv::LinkInfo& link) {
    Binding* bound = nullptr;
    {
        std::lock_guard lock(g_hook->lock);
        if (const auto found = g_hook->bindings.find(link.index); found != g_hook->bindings.end())
            bound = found->second.get();
    }
    if (bound != nullptr) {
        if (bound->path->redirect())
            return true;
        note(RedirectFailed);
        return false;
    }
    auto binding = std::make_unique<Binding>();
    binding->link = link;
    binding->path = linuxdrv::Interposer::create(g_hook->rtnl, link);
    if (!binding->path) {
        note(BindFailed);
        return false;
    }
    binding->adapter = g_hook->driver->bind_adapter(link.name.c_str(), binding.get(), protocols_receive,
                                                    nullptr, protocols_receive_complete);
    if (binding->adapter == nullptr) {
        note(BindFailed);
        return false;
    }
    binding->changes.index = link.index;
    binding->changes.name = link.name;
    linuxdrv::raise_adapter_switches(binding->changes);
    Binding* kept = binding.get();
    {
        std::lock_guard lock(g_hook->lock);
        g_hook->bindings[link.index] = std::move(binding);
    }
    save_state();
    g_hook->driver->open_complete(kept->adapter, kMediumEthernet, kept, 0, 0);
    watch(kept->path->lower().fd(), static_cast<std::uint64_t>(link.index) << 1);
    watch(kept->path->upper().fd(), (static_cast<std::uint64_t>(link.index) << 1) | 1);
    const bool redirected = kept->path->redirect();
    if (!redirected)
        note(RedirectFailed);
    for (const auto& address : g_hook->rtnl.addresses(link.index))
        announce(*kept, address.address);
    return redirected;
}

// Takes the binding out first, so that no send finds it, then closes the driver's adapter and
// leaves the link as it was.
void unbind(int index) {
    std::unique_ptr<Binding> binding;
    {
        std::lock_guard lock(g_hook->lock);
        const auto found = g_hook->bindings.find(index);
        if (found == g_hook->bindings.end())
            return;
        binding = std::move(found->second);
        g_hook->bindings.erase(found);
    }
    binding->path->release();
    g_hook->driver->mark_closing(binding->adapter);
    g_hook->driver->close_adapter(binding->adapter);
    linuxdrv::restore_adapter(g_hook->rtnl, binding->changes);
    save_state();
}

Binding* find(int index) {
    std::lock_guard lock(g_hook->lock);
    const auto found = g_hook->bindings.find(index);
    return found != g_hook->bindings.end() ? found->second.get() : nullptr;
}

void on_link(const linuxdrv::LinkEvent& event) {
    using linuxdrv::LinkEventKind;
    switch (event.kind) {
        case LinkEventKind::LinkChanged: {
            const linuxdrv::LinkInfo& link = event.link;
            Binding* binding = find(link.index);
            // Renamed, no longer wanted, or of another frame size or address, which the driver
            // asks only when an adapter opens: bound afresh, or not at all.
            if (binding != nullptr &&
                (binding->link.name != link.name || !should_bind(link) || binding->link.mtu != link.mtu ||
                 binding->link.address != link.address)) {
                unbind(link.index);
                binding = nullptr;
            }
            if (binding == nullptr) {
                if (should_bind(link))
                    bind(link);
            } else if (binding->link.running() != link.running()) {
                // Losing the carrier is a media disconnect; the adapter stays bound.
                binding->link.flags = link.flags;
                const auto status =
                    link.running() ? ndis::NdisStatus::MediaConnect : ndis::NdisStatus::MediaDisconnect;
                g_hook->driver->status_indication(binding->adapter, static_cast<std::uint32_t>(status), 0, 0);
            }
            break;
        }
        case LinkEventKind::LinkRemoved:
            unbind(event.link.index);
            break;
        case LinkEventKind::AddressAdded:
            // A protocol send, which may send at once: not under the lock. The binding stays,
            // since only the holder of bind_lock takes one away.
            if (Binding* binding = find(event.address.index))
                announce(*binding, event.address.address);
            break;
        case LinkEventKind::AddressRemoved:
            if (Binding* binding = find(event.address.index))
                g_hook->driver->remove_address_entry(binding->adapter, ntohl(event.address.address));
            break;
    }
}

// Every link afresh, after the kernel dropped changes: gone ones unbound, the rest followed.
void resync() {
    const auto links = g_hook->rtnl.links();
    std::vector<int> gone;
    {
        std::lock_guard lock(g_hook->lock);
        // The index by name, not a structured binding: clang 14 (clang-tidy) cannot capture one.
        for (const auto& bound : g_hook->bindings) {
            const int index = bound.first;
            if (std::none_of(links.begin(), links.end(),
                             [&](const auto& link) { return link.index == index; }))
                gone.push_back(index);
        }
    }
    for (const int index : gone)
        unbind(index);
    for (const auto& link : links)
        on_link({linuxdrv::LinkEventKind::LinkChanged, link, {}});
}

void follow_links() {
    std::lock_guard bind_lock(g_hook->bind_lock);
    if (!g_hook->following) {
        // Nothing is bound before the driver asks; drained, the changes are read afresh then.
        g_hook->monitor.drain([](const linuxdrv::LinkEvent&) {});
        return;
    }
    if (!g_hook->monitor.drain(on_link))
        resync();
}

void frames() {
    std::vector<std::uint8_t> room(kFrameRoom);
    std::array<platform::ReadyDescriptor, kMaxEvents> events{};
    std::vector<int> lost;
    while (!g_hook->stopping) {
        const int count = g_hook->waits.wait(events, std::nullopt);
        for (int i = 0; i < count && !g_hook->stopping; ++i) {
            const std::uint64_t what = events[i].tag;
            if (what == kWakeTag)
                continue;
            if (what == kMonitorTag) {
                follow_links();
                continue;
            }
            const int index = static_cast<int>(what >> 1);
            const bool upper = (what & 1) != 0;
            Binding* binding = find(index);
            if (binding == nullptr)
                continue;
            // Only this thread unbinds a binding while frames flow, so it stays valid here.
            if (events[i].broken) {
                lost.push_back(index);
                continue;
            }
            const linuxdrv::Tap& tap = upper ? binding->path->upper() : binding->path->lower();
            for (long got; (got = tap.read_frame(room)) > 0;) {
                const auto length = static_cast<std::uint32_t>(got);
                if (length <= kEthernetHeader)
                    continue;
                if (upper) {
                    ndis::NdisBuffer buffer{room.data(), length};
                    HookPacket packet;
                    packet.chain_back(&buffer);
                    std::uint32_t status = 0;
                    g_hook->driver->protocol_send(binding->adapter, &packet, &status);
                    packet.head = packet.tail = nullptr;
                } else {
                    g_hook->driver->receive_indication(binding->adapter, room.data(), room.data(),
                                                       kEthernetHeader, room.data() + kEthernetHeader,
                                                       length - kEthernetHeader, length - kEthernetHeader);
                }
            }
        }
        // A TAP device that someone took away: the adapter is bound afresh with new ones.
        for (const int index : lost) {
            std::lock_guard bind_lock(g_hook->bind_lock);
            unbind(index);
            if (const auto link = g_hook->rtnl.link(index); link && should_bind(*link))
                bind(*link);
        }
        lost.clear();
    }
}

std::uint32_t bind_adapters() {
    std::lock_guard bind_lock(g_hook->bind_lock);
    if (!g_hook->rtnl.valid())
        return fuser::kHookFailure;
    g_hook->choice.named = linuxdrv::adapter_names(
        platform::registry_get_string(platform::Hive::Machine, kParameterKey, "Adapters").value_or(""));
    g_hook->following = true;
    // Asked again until every adapter is taken: the driver is not ready before.
    bool all = true;
    for (const auto& link : g_hook->rtnl.links())
        if (should_bind(link) && !bind(link))
            all = false;
    return all ? fuser::kHookDone : fuser::kHookFailure;
}

void stop() {
    if (g_hook == nullptr)
        return;
    g_hook->stopping = true;
    if (!g_hook->wake.signal())
        note(WriteFailed);
    if (g_hook->thread.joinable())
        g_hook->thread.join();
    // Off every adapter first, so that no frame meets a half-stopped driver.
    {
        std::lock_guard lock(g_hook->lock);
        for (auto& [index, binding] : g_hook->bindings)
            binding->path->release();
    }
    {
        std::lock_guard bind_lock(g_hook->bind_lock);
        while (!g_hook->bindings.empty())
            unbind(g_hook->bindings.begin()->first);
    }
    std::remove(g_hook->state_file.c_str());
    delete g_hook;
    g_hook = nullptr;
}

}  // namespace

}  // namespace korvell::plmxhook

using namespace korvell;

extern "C" __attribute__((visibility("default"))) std::uint32_t plmxhook_version(std::uint32_t query) {
    return query == fuser::kVersionQuery ? fuser::kHookInterfaceVersion : 0;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t plmxhook_exchange(
    const fuser::CallInTable* call_ins, fuser::HookServices* services) {
    using namespace plmxhook;
    if (call_ins == nullptr || services == nullptr || call_ins->magic != fuser::kCallInMagic ||
        services->count != fuser::kHookServiceCount || g_hook != nullptr)
        return fuser::kHookFailure;
    g_hook = new Hook;
    if (!g_hook->waits.valid() || !g_hook->wake.valid() || !g_hook->monitor.valid()) {
        delete g_hook;
        g_hook = nullptr;
        return fuser::kHookResources;
    }
    g_hook->driver = call_ins;
    watch(g_hook->wake.fd(), kWakeTag);
    watch(g_hook->monitor.fd(), kMonitorTag);
    g_hook->thread = std::thread(frames);
    services->send = send;
    services->transfer_data = transfer_data;
    services->bind_adapters = bind_adapters;
    services->query = query;
    services->unusual_paths = g_hook->unusual.data();
    return fuser::kHookDone;
}

extern "C" __attribute__((visibility("default"))) void plmxhook_unload() {
    plmxhook::stop();
}
