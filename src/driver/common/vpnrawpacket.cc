#include "driver/common/vpnrawpacket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/textout.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnrwlock.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine {

namespace {

inline constexpr std::uint32_t kTunnelInterface = 1;  // 0.0.0.1: packets out of a tunnel

struct Entry {
    Entry* next = nullptr;
    Interface* interface = nullptr;  // null: any interface, unless `detached`
    bool detached = false;           // its interface went away: it matches nothing
    decltype(Interface::name) interface_name{};
    bool tunnel = false;
    CaptureMode mode = CaptureMode::Trace;
    std::int8_t level = 0;
    std::uint8_t generation = 0;
    std::uint32_t priority = 0;
    std::uint32_t stream = 0;
    std::array<char, kCaptureProxyText> proxy{};
    std::array<char, kCaptureDescriptionText> description{};
    std::uint32_t count = 0;
    BpfInstruction* program = nullptr;  // `count` instructions, in the same allocation

    std::span<const BpfInstruction> instructions() const { return {program, count}; }
};

struct CaptureLists {
    VpnRwLock lock;
    std::array<Entry*, kCaptureModes> heads{};
};
CaptureLists g_lists;

CounterSite c_unknown_mode{"vpnrawpacket", 382};
CounterSite c_bad_program{"vpnrawpacket", 451};
CounterSite c_trace_copy{"vpnrawpacket", 728};
CounterSite c_lea_copy{"vpnrawpacket", 869};

std::size_t index_of(CaptureMode mode) {
    return static_cast<std::size_t>(mode) - 1;
}

void free_entry(Entry* entry) {
    entry->~Entry();
    VpnMemFree(entry);
}

// A text field of the block, always ended within its bytes.
template <std::size_t N>
void copy_text(std::array<char, N>& into, const std::array<char, N>& from) {
    const auto end = std::find(from.begin(), from.end(), '\0');
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(end - from.begin()), N - 1);
    std::copy_n(from.begin(), length, into.begin());
    into[length] = '\0';
}

bool matches(const Entry& entry, const VpnPacket& packet) {
    if (entry.detached)
        return false;
    if (entry.tunnel) {
        if (!packet.inbound_tag.required())
            return false;
    } else if (entry.interface != nullptr && entry.interface != packet.interface) {
        return false;
    }
    return BpfRun(entry.instructions(), packet) != 0;
}

// Unlinks the entries of `stream` from one list (all, or those of another generation); the
// caller holds the lock exclusively and frees what it gets back after releasing it.
Entry* unlink_stream(Entry*& head, std::uint32_t stream, const std::uint8_t* keep_generation) {
    Entry* removed = nullptr;
    for (Entry** at = &head; *at != nullptr;) {
        Entry* entry = *at;
        const bool same = keep_generation != nullptr && entry->generation == *keep_generation;
        if (entry->stream == stream && !same) {
            *at = entry->next;
            entry->next = removed;
            removed = entry;
        } else {
            at = &entry->next;
        }
    }
    return removed;
}

// Unlinks the entries of every list that `goes` selects (lock held exclusively), for freeing
// after the lock.
template <typename Predicate>
Entry* unlink_every(Predicate goes) {
    Entry* removed = nullptr;
    for (auto& head : g_lists.heads) {
        for (Entry** at = &head; *at != nullptr;) {
            Entry* entry = *at;
            if (goes(*entry)) {
                *at = entry->next;
                entry->next = removed;
                removed = entry;
            } else {
                at = &entry->next;
            }
        }
    }
    return removed;
}

void free_list(Entry* list) {
    while (list != nullptr) {
        Entry* next = list->next;
        free_entry(list);
        list = next;
    }
}

bool from_stream(const VpnPacket& packet, std::uint32_t stream) {
    return packet.origin != nullptr && packet.origin == &VpnCaptureQueues().slots[stream];
}

// The streams of the matching entries of a list, collected under the shared lock so that a
// stream closing meanwhile cannot free an entry under the walk. `first_only` stops at the first.
struct Targets {
    std::array<std::uint32_t, kCaptureLastOwned> streams{};
    std::size_t count = 0;
};
Targets matching_streams(CaptureMode mode, const VpnPacket& packet, bool first_only, bool skip_origin) {
    Targets targets;
    ReadGuard guard(g_lists.lock);
    for (const Entry* entry = g_lists.heads[index_of(mode)]; entry != nullptr; entry = entry->next) {
        if (skip_origin && from_stream(packet, entry->stream))
            continue;
        if (!matches(*entry, packet))
            continue;
        if (targets.count < targets.streams.size())
            targets.streams[targets.count++] = entry->stream;
        if (first_only)
            break;
    }
    return targets;
}

bool queue_copy(const VpnPacket& packet, std::uint32_t stream) {
    VpnPacket* copy = SysPacketClone(packet);
    if (copy == nullptr)
        return false;
    copy->trace_level = 0;
    SysCaptureQueue(stream, CaptureTraceHeader(packet), copy, true);
    return true;
}

void trace_exit(const VpnPacket& packet, std::string_view label) {
    if (packet.trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, &packet, label);
}

const char* mode_title(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::Divert:
            return "Raw packet capture:";
        case CaptureMode::AllPorts:
            return "\"All ports\" GSP capture:";
        case CaptureMode::Trace:
            return "Tcpdump filter:";
        case CaptureMode::Monitor:
            return "Monitor filter:";
        case CaptureMode::Intercept:
            return "Law Enforcement Agency back-door filter (blech):";
    }
    return "";
}

bool all_ports_hook(VpnPacket* packet) {
    return AllPortsDivert(packet);
}

}  // namespace

CaptureResult CaptureSetFilter(std::uint32_t stream, std::span<const std::uint8_t> input) {
    const auto block = wire::load<CaptureBlock>(input, 0);
    if (!block)
        return CaptureResult::BadProgram;
    const std::uint32_t count = block->instruction_count;
    const auto program_bytes = input.subspan(kCaptureBlockSize);
    if (program_bytes.size() / sizeof(BpfInstruction) < count)
        return CaptureResult::BadProgram;
    // Allocate and validate before the lock; the program's bytes are copied once, in place.
    const std::size_t size = sizeof(Entry) + std::size_t{count} * sizeof(BpfInstruction);
    void* memory = VpnMemAllocZero(size, PoolType::RawPacketCapture);
    if (memory == nullptr)
        return CaptureResult::NoMemory;
    auto* entry = new (memory) Entry{};
    entry->program = reinterpret_cast<BpfInstruction*>(static_cast<std::uint8_t*>(memory) + sizeof(Entry));
    entry->count = count;
    for (std::uint32_t i = 0; i < count; ++i)
        entry->program[i] =
            *wire::load<BpfInstruction>(program_bytes, std::size_t{i} * sizeof(BpfInstruction));
    if (!BpfValidate(entry->instructions())) {
        c_bad_program.hit();
        free_entry(entry);
        return CaptureResult::BadProgram;
    }
    auto mode = static_cast<CaptureMode>(block->mode);
    if (block->mode < 1 || block->mode > kCaptureModes) {
        c_unknown_mode.hit();
        mode = CaptureMode::Divert;
    }
    const bool generations = mode == CaptureMode::Divert || mode == CaptureMode::AllPorts;
    entry->mode = mode;
    entry->level = static_cast<std::int8_t>(block->level);
    entry->generation = block->generation;
    entry->priority = block->priority;
    entry->stream = stream;
    copy_text(entry->proxy, block->proxy);
    copy_text(entry->description, block->description);
    const std::uint32_t address = block->interface;
    if (generations && address == kTunnelInterface)
        entry->tunnel = true;
    else if (address != 0)
        entry->interface = IfByAddress(address);
    if (entry->interface != nullptr)
        entry->interface_name = entry->interface->name;

    Entry* removed = nullptr;
    {
        WriteGuard guard(g_lists.lock);
        Entry*& head = g_lists.heads[index_of(mode)];
        removed = unlink_stream(head, stream, generations ? &block->generation : nullptr);
        if (generations && block->remove_only != 0) {
            removed = removed == nullptr ? entry : (entry->next = removed, entry);
            entry = nullptr;
        } else {
            Entry** at = &head;
            while (*at != nullptr && (*at)->priority >= entry->priority)
                at = &(*at)->next;
            entry->next = *at;
            *at = entry;
        }
    }
    free_list(removed);
    return CaptureResult::Done;
}

CaptureHeader CaptureTraceHeader(const VpnPacket& packet) {
    CaptureHeader header{};
    const std::uint32_t address = packet.interface != nullptr ? packet.interface->primary_address() : 0;
    wire::store(header, 0, wire::be32(address));
    wire::store(header, 6, wire::le16(packet.ether_type));
    return header;
}

CaptureHeader CaptureFullHeader(const VpnPacket& packet) {
    CaptureHeader header = CaptureTraceHeader(packet);
    std::uint8_t flags = 0;
    if (packet.destination_interface != nullptr)
        flags |= capture_flag::LocalDestination;
    if (packet.inbound_tag.flags & TunnelTag::kPassThrough)
        flags |= capture_flag::PassThrough;
    if (packet.interface != nullptr && packet.interface->internal_if != 0)
        flags |= capture_flag::InternalIf;
    if (packet.interface != nullptr && packet.interface->multicast_enabled != 0)
        flags |= capture_flag::Multicast;
    if (packet.broadcast)
        flags |= capture_flag::IpBroadcast;
    if (packet.link_multicast)
        flags |= capture_flag::LinkBroadcast;
    header[4] = flags;
    header[5] = packet.locally_originated ? capture_flag::Local : 0;
    const auto put_tag = [&header](std::size_t at, const TunnelTag& tag) {
        if ((tag.flags & TunnelTag::kValid) != 0)
            TunnelTagToBytes(tag, header, at);
    };
    put_tag(8, packet.inbound_tag);
    put_tag(24, packet.outbound_tag);
    return header;
}

void VpnRawPacketSendToStream(VpnPacket* packet, std::uint32_t stream) {
    trace_exit(*packet, "VpnRawPacketSendToStream to User Level");
    const CaptureHeader header = CaptureFullHeader(*packet);
    SysCaptureQueue(stream, header, packet, true);
}

Verdict VpnTracePacket(VpnPacket* packet) {
    if (g_callout.packet_tracing == 0)
        return Verdict::Pass;
    const Targets targets = matching_streams(CaptureMode::Trace, *packet, false, false);
    for (std::size_t i = 0; i < targets.count; ++i) {
        if (!queue_copy(*packet, targets.streams[i])) {
            c_trace_copy.hit();
            break;
        }
        trace_exit(*packet, "VpnTracePacket to User Level");
    }
    return Verdict::Pass;
}

Verdict RawCaptureDivert(VpnPacket* packet) {
    if (g_callout.raw_packet_capture == 0)
        return Verdict::Pass;
    const Targets targets = matching_streams(CaptureMode::Divert, *packet, true, true);
    if (targets.count == 0)
        return Verdict::Pass;
    VpnRawPacketSendToStream(packet, targets.streams[0]);
    return Verdict::Taken;
}

bool AllPortsDivert(VpnPacket* packet) {
    const Targets targets = matching_streams(CaptureMode::AllPorts, *packet, true, false);
    if (targets.count == 0)
        return false;
    VpnRawPacketSendToStream(packet, targets.streams[0]);
    return true;
}

void MonitorLevel(VpnPacket& packet) {
    ReadGuard guard(g_lists.lock);
    for (const Entry* entry = g_lists.heads[index_of(CaptureMode::Monitor)]; entry != nullptr;
         entry = entry->next) {
        if (entry->level > static_cast<std::int8_t>(packet.trace_level) && matches(*entry, packet))
            packet.trace_level = static_cast<std::uint8_t>(entry->level);
    }
}

Verdict VpnLeaTracePacket(VpnPacket* packet) {
    if (g_callout.packet_tracing == 0)
        return Verdict::Pass;
    const Targets targets = matching_streams(CaptureMode::Intercept, *packet, true, false);
    if (targets.count == 0)
        return Verdict::Pass;
    if (!queue_copy(*packet, targets.streams[0])) {
        c_lea_copy.hit();
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    trace_exit(*packet, "VpnLeaTracePacket to User Level");
    return Verdict::Pass;
}

void CaptureStreamClose(std::uint32_t stream) {
    Entry* removed = nullptr;
    {
        WriteGuard guard(g_lists.lock);
        removed = unlink_every([stream](const Entry& entry) { return entry.stream == stream; });
    }
    free_list(removed);
    VpnDumpStreamClosed(stream);
    if (auto closed = VpnIpHooks().stream_closed)
        closed(stream);
}

void CaptureForgetInterface(const Interface& interface) {
    WriteGuard guard(g_lists.lock);
    for (Entry* head : g_lists.heads)
        for (Entry* entry = head; entry != nullptr; entry = entry->next)
            if (entry->interface == &interface) {
                entry->interface = nullptr;
                entry->detached = true;
            }
}

std::size_t CaptureListDump(std::span<char> out) {
    TextOut text(out);
    constexpr CaptureMode kOrder[] = {CaptureMode::Divert, CaptureMode::AllPorts, CaptureMode::Trace,
                                      CaptureMode::Monitor, CaptureMode::Intercept};
    ReadGuard guard(g_lists.lock);
    for (const CaptureMode mode : kOrder) {
        const Entry* entry = g_lists.heads[index_of(mode)];
        if (entry == nullptr)
            continue;
        text.add("\n%s", mode_title(mode));
        for (int position = 1; entry != nullptr; entry = entry->next, ++position) {
            const bool bound = entry->interface != nullptr || entry->detached;
            const char* where = entry->tunnel ? "Tunnels" : bound ? entry->interface_name.data() : "Any";
            text.add("\n#%03d Lvl:%03u Gen:%1u Pri:%d Str:%016X IF:%s", position,
                     static_cast<unsigned>(static_cast<std::uint8_t>(entry->level)), entry->generation,
                     static_cast<int>(entry->priority), entry->stream, where);
            if (entry->description[0] != '\0')
                text.add("\n   %s", entry->description.data());
            if (entry->proxy[0] != '\0')
                text.add("\n  Proxy: %s", entry->proxy.data());
        }
        text.add("\n");
    }
    return text.used();
}

void CaptureInit() {
    VpnRwLockInit(g_lists.lock);
    g_lists.heads.fill(nullptr);
    VpnPipelineSetHandler(HandlerSlot::TracePacket, VpnTracePacket);
    VpnPipelineSetHandler(HandlerSlot::Capture, RawCaptureDivert);
    VpnPipelineSetTraceFilter(MonitorLevel);
    VpnIpHooks().all_ports_divert = all_ports_hook;
    VpnIpHooks().lea_trace = VpnLeaTracePacket;
}

void CaptureShutdown() {
    VpnPipelineSetHandler(HandlerSlot::TracePacket, nullptr);
    VpnPipelineSetHandler(HandlerSlot::Capture, nullptr);
    VpnPipelineSetTraceFilter(nullptr);
    VpnIpHooks().all_ports_divert = nullptr;
    VpnIpHooks().lea_trace = nullptr;
    Entry* removed = nullptr;
    {
        WriteGuard guard(g_lists.lock);
        removed = unlink_every([](const Entry&) { return true; });
    }
    free_list(removed);
}

}  // namespace korvell::engine
