// plmxhook: sits between the host's protocols and each Ethernet adapter through the driver's
// TAP devices and hooks, and hands every frame to the driver that exchanged its tables with
// it: frames from the adapter as receive indications, frames of the host's protocols as
// protocol sends. What the driver sends goes out by the adapter, what it indicates reaches the
// host. Adapters are bound only when the driver asks, once its engine is ready.
#include <linux/if.h>
#include <linux/if_arp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/linux/fd.h"
#include "driver/linux/interposer.h"
#include "driver/linux/rtnl.h"
#include "driver/linux/tap.h"
#include "driver/win98/fuser/hook_interface.h"
#include "platform/registry.h"
#include "platform/wire.h"

namespace korvell::plmxhook {

namespace {

using fuser::CallInTable;
using fuser::FuserAdapter;
using fuser::HookPacket;
using fuser::HookRequest;
using fuser::HookServices;

constexpr std::string_view kParameterKey = R"(System\CurrentControlSet\Services\plmxhook\Parameters)";
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::size_t kFrameRoom = 65536 + kEthernetHeader;
constexpr std::size_t kMaxChain = 16;
constexpr int kMaxEvents = 32;
constexpr std::uint32_t kMediumEthernet = 0;

struct Binding {
    linuxdrv::LinkInfo link;
    std::unique_ptr<linuxdrv::Interposer> path;
    FuserAdapter* adapter = nullptr;
};

struct Hook {
    const CallInTable* driver = nullptr;
    std::array<std::uint32_t, 2> unusual{};
    std::mutex lock;
    std::map<int, std::unique_ptr<Binding>> bindings;  // by the adapter's index
    std::thread thread;
    linuxdrv::Fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    linuxdrv::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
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

// The binding handle the driver hands back is the hook's binding record.
Binding* binding_of(void* handle) {
    std::lock_guard lock(g_hook->lock);
    for (auto& [index, binding] : g_hook->bindings)
        if (binding.get() == handle)
            return binding.get();
    return nullptr;
}

// --- services --------------------------------------------------------------------------------

std::uint32_t send(void* handle, HookPacket* packet) {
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

// The host's protocols: what the driver indicates is handed to the host.
std::uint32_t protocols_receive(void* context, const void*, const std::uint8_t* header,
                                std::uint32_t header_size, const std::uint8_t* lookahead,
                                std::uint32_t lookahead_size, std::uint32_t packet_size) {
    auto* binding = static_cast<Binding*>(context);
    if (lookahead_size < packet_size)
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

bool should_bind(const linuxdrv::LinkInfo& link, const std::vector<std::string>& named) {
    if (linuxdrv::is_our_tap(link.name) || (link.flags & IFF_LOOPBACK) || link.type != ARPHRD_ETHER)
        return false;
    if (!named.empty())
        return std::find(named.begin(), named.end(), link.name) != named.end();
    return link.kind != "bridge" && link.slave_kind != "bridge";
}

// The host announces each of its addresses with a gratuitous ARP request as a protocol send,
// from which the driver learns the adapter's addresses as from any ARP of the host.
void announce(Binding& binding, std::uint32_t address) {
    std::array<std::uint8_t, 42> frame{};
    std::fill_n(frame.begin(), 6, 0xFF);
    std::copy(binding.link.address.begin(), binding.link.address.end(), frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x06;
    const std::array<std::uint8_t, 8> arp = {0, 1, 0x08, 0x00, 6, 4, 0, 1};
    std::copy(arp.begin(), arp.end(), frame.begin() + 14);
    std::copy(binding.link.address.begin(), binding.link.address.end(), frame.begin() + 22);
    std::memcpy(frame.data() + 28, &address, 4);  // network order, as rtnetlink gives it
    std::memcpy(frame.data() + 38, &address, 4);
    ndis::NdisBuffer buffer{frame.data(), static_cast<std::uint32_t>(frame.size())};
    HookPacket packet;
    packet.chain_back(&buffer);
    std::uint32_t status = 0;
    g_hook->driver->protocol_send(binding.adapter, &packet, &status);
    packet.head = packet.tail = nullptr;
}

void watch(int fd, std::uint64_t what) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = what;
    ::epoll_ctl(g_hook->epoll.get(), EPOLL_CTL_ADD, fd, &event);
}

void frames() {
    std::vector<std::uint8_t> room(kFrameRoom);
    std::array<epoll_event, kMaxEvents> events{};
    while (!g_hook->stopping) {
        const int count = ::epoll_wait(g_hook->epoll.get(), events.data(), kMaxEvents, -1);
        for (int i = 0; i < count && !g_hook->stopping; ++i) {
            const std::uint64_t what = events[i].data.u64;
            if (what == 0)
                continue;  // the wake-up
            const int index = static_cast<int>(what >> 1);
            const bool upper = (what & 1) != 0;
            Binding* binding = nullptr;
            {
                std::lock_guard lock(g_hook->lock);
                if (const auto found = g_hook->bindings.find(index); found != g_hook->bindings.end())
                    binding = found->second.get();
            }
            if (binding == nullptr)
                continue;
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
    }
}

std::uint32_t bind_adapters() {
    linuxdrv::Rtnl rtnl;
    if (!rtnl.valid())
        return fuser::kHookFailure;
    std::string names =
        platform::registry_get_string(platform::Hive::Machine, kParameterKey, "Adapters").value_or("");
    std::replace(names.begin(), names.end(), ',', ' ');
    std::istringstream list(names);
    std::vector<std::string> named;
    for (std::string name; list >> name;)
        named.push_back(name);
    for (const auto& link : rtnl.links()) {
        if (!should_bind(link, named))
            continue;
        {
            std::lock_guard lock(g_hook->lock);
            if (g_hook->bindings.count(link.index) != 0)
                continue;
        }
        auto binding = std::make_unique<Binding>();
        binding->link = link;
        binding->path = linuxdrv::Interposer::create(rtnl, link);
        if (!binding->path) {
            note(BindFailed);
            continue;
        }
        binding->adapter = g_hook->driver->bind_adapter(link.name.c_str(), binding.get(), protocols_receive,
                                                        nullptr, protocols_receive_complete);
        if (binding->adapter == nullptr) {
            note(BindFailed);
            continue;
        }
        Binding* kept = binding.get();
        {
            std::lock_guard lock(g_hook->lock);
            g_hook->bindings[link.index] = std::move(binding);
        }
        g_hook->driver->open_complete(kept->adapter, kMediumEthernet, kept, 0, 0);
        watch(kept->path->lower().fd(), static_cast<std::uint64_t>(link.index) << 1);
        watch(kept->path->upper().fd(), (static_cast<std::uint64_t>(link.index) << 1) | 1);
        if (!kept->path->redirect())
            note(RedirectFailed);
        for (const auto& address : rtnl.addresses(link.index))
            announce(*kept, address.address);
    }
    return fuser::kHookDone;
}

void stop() {
    if (g_hook == nullptr)
        return;
    g_hook->stopping = true;
    const std::uint64_t one = 1;
    if (::write(g_hook->wake.get(), &one, sizeof one) < 0)
        note(WriteFailed);
    if (g_hook->thread.joinable())
        g_hook->thread.join();
    for (auto& [index, binding] : g_hook->bindings) {
        binding->path->release();
        g_hook->driver->mark_closing(binding->adapter);
    }
    for (auto& [index, binding] : g_hook->bindings)
        g_hook->driver->close_adapter(binding->adapter);
    g_hook->bindings.clear();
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
    if (!g_hook->epoll.valid() || !g_hook->wake.valid()) {
        delete g_hook;
        g_hook = nullptr;
        return fuser::kHookResources;
    }
    g_hook->driver = call_ins;
    watch(g_hook->wake.get(), 0);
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
