#include "driver/common/vpnarp.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "messages/catalogue.h"

namespace korvell::engine {

namespace {

inline constexpr std::uint16_t kHardwareEthernet = 1;
inline constexpr std::uint16_t kHardwareIeee802 = 6;
inline constexpr std::uint16_t kProtocolIp = 0x0800;
inline constexpr std::uint16_t kRequest = 1;
inline constexpr std::uint16_t kReply = 2;
inline constexpr std::size_t kArpFixed = 8;
inline constexpr std::size_t kIpLength = 4;
inline constexpr std::size_t kHardwareLonger = 18;  // extra hardware bytes that type 6 may carry
inline constexpr std::uint32_t kProbeSpacingMs = 30;
inline constexpr std::uint32_t kProbeRepeatMs = 40;
inline constexpr std::uint32_t kProbesPerRun = 10;
inline constexpr std::size_t kCacheSlots = 1024;
inline constexpr std::uint8_t kMediaTokenRing = 2;

struct Range {
    Range* next = nullptr;
    std::uint8_t mode = 0;
    bool marked = false;
    std::uint32_t first = 0, last = 0;  // host order
    std::uint32_t mask = 0;
    std::uint32_t in_use = 0;
    std::uint32_t next_probe = 0;

    bool contains(std::uint32_t address) const { return address >= first && address <= last; }
};

struct CacheEntry {
    std::atomic<std::uint32_t> address{0};
    std::atomic<std::uint32_t> generation{0};
};

struct ProxyArp {
    VpnRwLock lock;
    Range* active = nullptr;
    Range* pending = nullptr;
    std::atomic<std::uint32_t> generation{1};
    std::atomic<std::uint32_t> probes{0};
    std::array<CacheEntry, kCacheSlots> cache{};
};
ProxyArp g_arp;

CounterSite c_host_active{"vpnarp", 358};
CounterSite c_bad_sender{"vpnarp", 372};
CounterSite c_duplicate{"vpnarp", 391};
CounterSite c_reply_pullup{"vpnarp", 409};
CounterSite c_reply_refused{"vpnarp", 458};
CounterSite c_pullup{"vpnarp", 572};

// The smallest power of two above the span, minus 1.
std::uint32_t mask_of(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t span = last - first;
    std::uint32_t power = 1;
    while (power <= span && power != 0)
        power <<= 1;
    return power - 1;
}

const Range* first_containing(const Range* list, std::uint32_t address) {
    for (; list != nullptr; list = list->next)
        if (list->contains(address))
            return list;
    return nullptr;
}

void free_list(Range* list) {
    while (list != nullptr) {
        Range* next = list->next;
        VpnMemFreeSmall(list);
        list = next;
    }
}

bool on_subnets(const Interface& interface, std::uint32_t address) {
    for (const auto& entry : interface.entries())
        if (entry.mask != 0 && ((address ^ entry.address) & entry.mask) == 0)
            return true;
    return false;
}

// The interface's own or broadcast address; the caller holds the table lock.
bool owns_or_broadcast(const Interface& interface, std::uint32_t address) {
    for (const auto& entry : interface.entries())
        if (entry.address == address || entry.broadcast == address)
            return true;
    return false;
}

bool is_local(std::uint32_t address) {
    return IfByAddress(address) != nullptr;
}

// Where the fields of an ARP packet lie for its hardware length.
struct ArpLayout {
    std::uint16_t hardware_type, protocol_type, operation;
    std::uint8_t hardware_length, protocol_length;
    std::size_t sender_hardware, sender_ip, target_hardware, target_ip, total;
};

std::optional<ArpLayout> layout_of(const VpnPacket& packet) {
    wire::ByteReader in(packet.bytes());
    const auto hardware_type = in.be_u16();
    const auto protocol_type = in.be_u16();
    const auto hardware_length = in.u8();
    const auto protocol_length = in.u8();
    const auto operation = in.be_u16();
    if (!operation)
        return std::nullopt;
    ArpLayout l{
        *hardware_type, *protocol_type, *operation, *hardware_length, *protocol_length, 0, 0, 0, 0, 0};
    l.sender_hardware = kArpFixed;
    l.sender_ip = l.sender_hardware + l.hardware_length;
    l.target_hardware = l.sender_ip + l.protocol_length;
    l.target_ip = l.target_hardware + l.hardware_length;
    l.total = l.target_ip + l.protocol_length;
    return l;
}

std::uint32_t ip_at(const VpnPacket& packet, std::size_t at) {
    return wire::load<wire::be32>(packet.bytes(), at).value_or(0);
}

Verdict drop(VpnPacket* packet, CounterSite& site, DropReason reason) {
    return stage_drop(packet, site, reason);
}

// Turns the request into its reply in place and sends it to the requester.
Verdict answer_request(VpnPacket* packet, ArpLayout l) {
    const Interface& interface = *packet->interface;
    const std::size_t length = interface.hardware_length;
    if (l.hardware_length != length) {
        // Longer type-6 addresses are compacted to the interface's length first.
        std::array<std::uint8_t, 64> copy{};
        std::memcpy(copy.data(), packet->data, std::min<std::size_t>(l.total, copy.size()));
        const std::size_t sender = kArpFixed, sender_ip = sender + length, target = sender_ip + kIpLength,
                          target_ip = target + length;
        std::memmove(packet->data + sender, copy.data() + l.sender_hardware, length);
        std::memmove(packet->data + sender_ip, copy.data() + l.sender_ip, kIpLength);
        std::memmove(packet->data + target, copy.data() + l.target_hardware, length);
        std::memmove(packet->data + target_ip, copy.data() + l.target_ip, kIpLength);
        packet->data[4] = static_cast<std::uint8_t>(length);
        l = {l.hardware_type,   l.protocol_type,
             l.operation,       static_cast<std::uint8_t>(length),
             l.protocol_length, sender,
             sender_ip,         target,
             target_ip,         target_ip + kIpLength};
        SysPacketSetLength(*packet, static_cast<std::uint32_t>(l.total));
    }
    std::array<std::uint8_t, 6> requester{};
    std::memcpy(requester.data(), packet->data + l.sender_hardware, std::min<std::size_t>(6, length));
    std::array<std::uint8_t, kIpLength> asked{};
    std::memcpy(asked.data(), packet->data + l.target_ip, kIpLength);
    // Target := the requester; sender := the asked address at this interface's hardware address.
    std::memmove(packet->data + l.target_hardware, packet->data + l.sender_hardware, length + kIpLength);
    std::memcpy(packet->data + l.sender_hardware, interface.hardware_address.data(), length);
    std::memcpy(packet->data + l.sender_ip, asked.data(), kIpLength);
    wire::store(packet->bytes(), 6, wire::be16(kReply));
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnArpHandleRequest to Mac");
    SysForwardToMacAddressed(packet, requester);
    return Verdict::Taken;
}

Verdict handle_request(VpnPacket* packet, const ArpLayout& l) {
    const std::uint32_t sender = ip_at(*packet, l.sender_ip);
    const std::uint32_t target = ip_at(*packet, l.target_ip);
    const Interface& interface = *packet->interface;
    ReadGuard guard(g_arp.lock);
    if (const Range* range = first_containing(g_arp.active, sender);
        range != nullptr && range->mode == 1 && !is_local(sender))
        return drop(packet, c_host_active, DropReason::HostActive);
    if ((sender >> 24) == 127 || sender >= 0xE0000000)
        return stage_drop_silently(packet, c_bad_sender);
    if (Interface* owner = IfByAddress(sender);
        owner != nullptr && l.hardware_length == owner->hardware_length &&
        std::memcmp(packet->data + l.sender_hardware, owner->hardware_address.data(), l.hardware_length) != 0)
        return drop(packet, c_duplicate, DropReason::DuplicateIp);
    if (on_subnets(interface, target)) {
        const Range* range = first_containing(g_arp.active, target);
        if (range == nullptr || range->mode != 1 || is_local(sender))
            return Verdict::Pass;
        return answer_request(packet, l);
    }
    if (on_subnets(interface, sender))
        VpnLogPacketSimple(DropReason::ArpWrongMask, packet);
    return Verdict::Pass;
}

bool own_hardware(const std::uint8_t* address, std::size_t length) {
    ReadGuard guard(VpnIfTable().lock);
    for (const Interface* i = VpnIfTable().list; i != nullptr; i = i->next)
        if (i->hardware_length == length && std::memcmp(i->hardware_address.data(), address, length) == 0)
            return true;
    return false;
}

void probe_reply(const VpnPacket& packet, const ArpLayout& l) {
    const std::uint32_t sender = ip_at(packet, l.sender_ip);
    if (own_hardware(packet.data + l.sender_hardware, l.hardware_length))
        return;
    WriteGuard guard(g_arp.lock);
    for (Range* range = g_arp.pending; range != nullptr; range = range->next)
        if (range->mode == 1 && range->contains(sender) && range->in_use == 0)
            range->in_use = sender;
}

void send_probe(Interface& interface, std::uint32_t address) {
    const std::size_t length = interface.hardware_length;
    const auto total = static_cast<std::uint32_t>(kArpFixed + 2 * (length + kIpLength));
    VpnPacket* packet = SysPacketAllocate(total);
    if (packet == nullptr)
        return;
    std::memset(packet->data, 0, total);
    wire::ByteWriter out(packet->bytes());
    out.be_u16(interface.medium == static_cast<LinkMedium>(kMediaTokenRing) ? kHardwareIeee802
                                                                            : kHardwareEthernet);
    out.be_u16(kProtocolIp);
    out.u8(static_cast<std::uint8_t>(length));
    out.u8(kIpLength);
    out.be_u16(kRequest);
    out.bytes(std::span(interface.hardware_address).first(length));
    out.be_u32(interface.primary_address());
    out.zeros(length);
    out.be_u32(address);
    packet->ether_type = kEtherTypeArp;
    packet->interface = &interface;
    packet->locally_originated = true;
    constexpr std::array<std::uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    SysForwardToMacAddressed(packet, kBroadcast);
}

void probe(void* argument) {
    const auto first = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
    bool again = false;
    {
        ReadGuard guard(g_arp.lock);
        Range* range = g_arp.pending;
        while (range != nullptr && !(range->mode == 1 && range->first == first))
            range = range->next;
        if (range == nullptr || range->in_use != 0 || range->next_probe == 0)
            return;
        ReadGuard interfaces(VpnIfTable().lock);
        std::uint32_t address = range->next_probe;
        for (std::uint32_t n = 0; n < kProbesPerRun && address != 0; ++n) {
            for (Interface* i = VpnIfTable().list; i != nullptr; i = i->next) {
                if (!on_subnets(*i, address))
                    continue;
                if (owns_or_broadcast(*i, address)) {
                    range->in_use = address;
                    return;
                }
                send_probe(*i, address);
            }
            address = address == range->last ? 0 : address + 1;
        }
        range->next_probe = address;
        again = address != 0;
    }
    if (again)
        VpnTimerOnce(probe, argument, kProbeRepeatMs);
}

std::size_t cache_slot(std::uint32_t stored) {
    return ((((stored >> 13) & 0x3FF00) ^ (stored & 0x3FF00)) >> 8 ^ ((stored & 63) * 16)) &
           (kCacheSlots - 1);
}

}  // namespace

void ProxyArpMarkAll() {
    WriteGuard guard(g_arp.lock);
    for (Range* range = g_arp.active; range != nullptr; range = range->next)
        range->marked = true;
}

ProxyArpResult ProxyArpAdd(const ProxyArpRecord& record) {
    void* memory = VpnMemAllocSmall(sizeof(Range), PoolType::Generic);
    if (memory == nullptr)
        return ProxyArpResult::NoMemory;
    auto* range = new (memory) Range{};
    range->mode = record.mode == 1 ? 1 : 0;
    range->first = record.first;
    range->last = record.last;
    range->mask = mask_of(range->first, range->last);
    range->next_probe = range->first;
    std::uint32_t delay = 0;
    {
        WriteGuard guard(g_arp.lock);
        Range** at = &g_arp.pending;
        while (*at != nullptr)
            at = &(*at)->next;
        *at = range;
        if (range->mode == 1)
            delay = g_arp.probes.fetch_add(1) * kProbeSpacingMs;
    }
    if (range->mode == 1 &&
        !VpnTimerOnce(probe, reinterpret_cast<void*>(static_cast<std::uintptr_t>(range->first)), delay)) {
        // Never probed, it must not be committed: the add fails whole.
        {
            WriteGuard guard(g_arp.lock);
            for (Range** at = &g_arp.pending; *at != nullptr; at = &(*at)->next)
                if (*at == range) {
                    *at = range->next;
                    break;
                }
        }
        VpnMemFreeSmall(range);
        return ProxyArpResult::NoMemory;
    }
    return ProxyArpResult::Done;
}

std::uint32_t ProxyArpQuery() {
    Range* conflicts = nullptr;
    bool committed = false;
    {
        WriteGuard guard(g_arp.lock);
        Range* keep = nullptr;
        Range** keep_tail = &keep;
        for (Range* range = g_arp.pending; range != nullptr;) {
            Range* next = range->next;
            range->next = nullptr;
            if (range->in_use != 0) {
                range->next = conflicts;
                conflicts = range;
            } else {
                *keep_tail = range;
                keep_tail = &range->next;
            }
            range = next;
        }
        g_arp.pending = nullptr;
        g_arp.probes.store(0);
        if (keep != nullptr) {
            *keep_tail = g_arp.active;
            g_arp.active = keep;
            g_arp.generation.fetch_add(1);
            committed = true;
        }
    }
    for (const Range* range = conflicts; range != nullptr; range = range->next)
        VpnLogEvent(msg::event::DriverProxyArpInUse,
                    {LogArg::D(__builtin_bswap32(range->in_use)), LogArg::D(msg::res::ProxyArpRange),
                     LogArg::D(__builtin_bswap32(range->first)), LogArg::D(__builtin_bswap32(range->last))});
    free_list(conflicts);
    return committed ? kProxyArpCommitted : kProxyArpNoneCommitted;
}

void ProxyArpPurgeMarked() {
    Range* removed = nullptr;
    {
        WriteGuard guard(g_arp.lock);
        for (Range** at = &g_arp.active; *at != nullptr;) {
            if ((*at)->marked) {
                Range* range = *at;
                *at = range->next;
                range->next = removed;
                removed = range;
            } else {
                at = &(*at)->next;
            }
        }
        if (removed != nullptr)
            g_arp.generation.fetch_add(1);
    }
    free_list(removed);
}

void ProxyArpFlush() {
    Range* pending = nullptr;
    {
        WriteGuard guard(g_arp.lock);
        pending = g_arp.pending;
        g_arp.pending = nullptr;
        g_arp.probes.store(0);
    }
    free_list(pending);
}

Verdict ArpCheck(VpnPacket* packet) {
    if (g_callout.proxy_arp == 0 || g_global.firewall_up == 0)
        return Verdict::Pass;
    const auto l = layout_of(*packet);
    if (!l || !VpnPacketPullup(*packet, static_cast<std::uint32_t>(l->total)))
        return stage_drop_silently(packet, c_pullup);
    if (l->protocol_type != kProtocolIp || l->protocol_length != kIpLength || packet->interface == nullptr)
        return Verdict::Pass;
    const std::size_t own = packet->interface->hardware_length;
    const bool length_ok =
        l->hardware_length == own || (l->hardware_type == kHardwareIeee802 && l->hardware_length >= own &&
                                      l->hardware_length <= own + kHardwareLonger);
    if (!length_ok)
        return Verdict::Pass;
    if (l->operation == kRequest)
        return handle_request(packet, *l);
    if (l->operation == kReply)
        probe_reply(*packet, *l);
    return Verdict::Pass;
}

bool ProxyArpCovers(std::uint32_t address) {
    ReadGuard guard(g_arp.lock);
    if (g_arp.active == nullptr)
        return false;
    const std::uint32_t generation = g_arp.generation.load();
    auto& entry = g_arp.cache[cache_slot(__builtin_bswap32(address))];
    if (entry.address.load() == address && entry.generation.load() == generation)
        return false;
    const Range* range = first_containing(g_arp.active, address);
    if (range != nullptr && range->mode == 1)
        return true;
    entry.address.store(address);
    entry.generation.store(generation);
    return false;
}

std::size_t ProxyArpDump(bool, std::span<char> out) {
    TextOut text(out);
    WriteGuard guard(g_arp.lock);
    for (const Range* range = g_arp.active; range != nullptr; range = range->next)
        text.add("\nbase: %08x, limit: %08x, stats: %d", range->first, range->last,
                 static_cast<int>(range->in_use));
    return text.used();
}

void ProxyArpInit() {
    VpnRwLockInit(g_arp.lock);
    g_arp.generation.store(1);
    g_arp.probes.store(0);
    VpnPipelineSetHandler(HandlerSlot::ProxyArp, ArpCheck);
    VpnDumpSetText(dump_command::ProxyArp, ProxyArpDump);
}

void ProxyArpShutdown() {
    VpnPipelineSetHandler(HandlerSlot::ProxyArp, nullptr);
    VpnDumpSetText(dump_command::ProxyArp, nullptr);
    ProxyArpFlush();
    Range* active = nullptr;
    {
        WriteGuard guard(g_arp.lock);
        active = g_arp.active;
        g_arp.active = nullptr;
    }
    free_list(active);
}

}  // namespace korvell::engine
