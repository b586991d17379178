#include "driver/common/vpnfwd.h"

#include <array>
#include <atomic>
#include <new>

#include "driver/common/counter.h"
#include "driver/common/filter.h"
#include "driver/common/host.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

ForwardState g_fwd;

constexpr const char* kFile = "vpnfwd";
CounterSite c_unreadable{kFile, 60};
CounterSite c_no_broadcast_interface{kFile, 120};
CounterSite c_broadcast_back{kFile, 128};
CounterSite c_broadcast_sent{kFile, 140};
CounterSite c_no_source_interface{kFile, 160};
CounterSite c_wrong_interface{kFile, 170};
CounterSite c_queue_refused{kFile, 200};
CounterSite c_template_missing{kFile, 240};
CounterSite c_queue_overload{kFile, 330};
CounterSite c_queue_full{kFile, 335};
CounterSite c_queue_expired{kFile, 370};

constexpr std::array<std::uint8_t, 6> kLinkBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::uint32_t destination_of(const VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    return ip ? ip->destination : 0;
}

bool tunnel_carried(const TunnelTag& tag) {
    constexpr auto kBoth = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    return (tag.flags & kBoth) == kBoth;
}

void discard(VpnPacket* packet, CounterSite& site) {
    site.hit();
    g_global.forward_discards_count.bump();
    SysPacketFree(packet);
}

// A required interface other than the one the packet would leave by refuses it.
bool wrong_interface(VpnPacket* packet, const Interface* leaving) {
    if (g_global.dont_check_same_interface != 0 || packet->required_interface == nullptr ||
        packet->required_interface == leaving)
        return false;
    if (g_global.log_level > 1)
        VpnLogPacketSimple(DropReason::WrongIf, packet);
    discard(packet, c_wrong_interface);
    return true;
}

void count_sent(std::uint32_t length) {
    g_global.forward_packet_count.bump();
    g_global.forward_byte_count.add(length);
}

void send_with_template(VpnPacket* packet, const VpnPacket& templ) {
    packet->interface = templ.interface;
    packet->link_multicast = templ.link_multicast;
    SysPacketSaveLinkHeader(*packet, templ.saved_link_header());
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnForwardToMac");
    const auto length = packet->length;
    if (SysForwardToMac(packet) != 0) {
        g_global.forward_discards_count.bump();
        SysPacketFree(packet);
        return;
    }
    count_sent(length);
}

void send_broadcast(VpnPacket* packet, Interface* interface) {
    packet->interface = interface;
    const auto length = packet->length;
    c_broadcast_sent.hit();
    SysForwardToMacAddressed(packet, kLinkBroadcast);
    count_sent(length);
}

std::uint32_t home_slot(std::uint32_t destination) {
    return (destination ^ (destination >> 8)) & kRouteCacheMask;
}
std::uint32_t probe_slot(std::uint32_t home, std::uint32_t probe) {
    return (home + probe * kRouteCacheProbeStep) % kRouteCacheSlots;
}

}  // namespace

ForwardState& VpnForwardState() {
    return g_fwd;
}

Verdict VpnForwardInput(VpnPacket* packet) {
    if (packet->length < kIpHeaderMin) {
        discard(packet, c_unreadable);
        return Verdict::Taken;
    }
    if (packet->checked_length < kIpHeaderMin)
        VpnPacketPullup(*packet, kIpHeaderMin);
    if (!VpnPacketDecrementTtl(packet)) {
        // Time exceeded was answered and the packet freed.
        g_global.forward_discards_count.bump();
        return Verdict::Taken;
    }
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnForwardInput to Forwarding");
    VpnStdForwardInput(packet);
    return Verdict::Taken;
}

Verdict VpnForwardToIp(VpnPacket* packet) {
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnForwardToIp to IP");
    return SysForwardToIp(packet) == 0 ? Verdict::Taken : Verdict::Reject;
}

void VpnStdForwardInput(VpnPacket* packet) {
    const auto ip = ip_info(packet->bytes());
    if (!ip) {
        discard(packet, c_unreadable);
        return;
    }
    if (packet->broadcast && ip->destination != kLimitedBroadcast) {
        Interface* target = IfByBroadcast(ip->destination);
        if (target == nullptr) {
            discard(packet, c_no_broadcast_interface);
            return;
        }
        if (target == packet->interface) {
            if (!tunnel_carried(packet->inbound_tag)) {
                discard(packet, c_broadcast_back);
                return;
            }
        } else {
            SysPacketSaveLinkHeader(*packet, {});
        }
        send_broadcast(packet, target);
        return;
    }
    if (packet->broadcast) {
        Interface* owner = IfByAddress(ip->source);
        if (owner == nullptr) {
            discard(packet, c_no_source_interface);
            return;
        }
        if (wrong_interface(packet, owner))
            return;
        send_broadcast(packet, owner);
        return;
    }
    if (VpnStdForwardCheckCache(packet) == 0)
        return;
    Interface* interface = packet->interface;
    const auto destination = ip->destination;
    if (!VpnForwardQueue(packet)) {
        discard(packet, c_queue_refused);
        return;
    }
    SysLoopbackEcho(interface, destination);
}

int VpnStdForwardCheckCache(VpnPacket* packet) {
    const auto destination = destination_of(*packet);
    const auto home = home_slot(destination);
    const auto now = VpnClockNow();
    const VpnPacket* hit = nullptr;
    bool refresh = false;
    VpnPacket copy_of_template;
    {
        ReadGuard guard(g_fwd.cache_lock);
        for (std::uint32_t probe = 0; probe < kRouteCacheProbes && hit == nullptr; ++probe) {
            auto& slot = g_fwd.cache[probe_slot(home, probe)];
            if (slot.expiry == 0 || slot.expiry < now)
                continue;
            if (slot.templ == nullptr) {
                c_template_missing.hit();
                return 1;
            }
            if (destination_of(*slot.templ) == destination) {
                // What the send needs of the template, taken while the lock keeps it alive.
                copy_of_template.interface = slot.templ->interface;
                copy_of_template.link_multicast = slot.templ->link_multicast;
                SysPacketSaveLinkHeader(copy_of_template, slot.templ->saved_link_header());
                hit = &copy_of_template;
                refresh =
                    slot.expiry - now <= kRouteRefreshSeconds &&
                    std::atomic_ref<std::uint32_t>(slot.refresh_asked).exchange(slot.expiry) != slot.expiry;
            }
        }
    }
    if (hit == nullptr)
        return 1;
    if (refresh)
        SysLoopbackEcho(hit->interface, destination);
    if (wrong_interface(packet, hit->interface))
        return 0;
    if (packet->trace_level > kTraceStages)
        VpnLogPacketLabel(DropReason::PacketExit, packet, "VpnStdForwardCheckCache to Mac");
    send_with_template(packet, *hit);
    return 0;
}

void VpnForwardCacheInsert(VpnPacket* templ) {
    const auto destination = destination_of(*templ);
    const auto home = home_slot(destination);
    const auto now = VpnClockNow();
    VpnPacket* old = nullptr;
    {
        WriteGuard guard(g_fwd.cache_lock);
        RouteSlot* chosen = &g_fwd.cache[home];
        for (std::uint32_t probe = 0; probe < kRouteCacheProbes; ++probe) {
            auto& slot = g_fwd.cache[probe_slot(home, probe)];
            if (slot.expiry < now || (slot.templ != nullptr && destination_of(*slot.templ) == destination)) {
                chosen = &slot;
                break;
            }
        }
        old = chosen->templ;
        chosen->templ = templ;
        chosen->expiry = now + g_global.forward_rt_cache_timeout;
        chosen->refresh_asked = 0;
    }
    SysPacketFree(old);
}

void VpnForwardCacheFlush() {
    PacketList dead;
    {
        WriteGuard guard(g_fwd.cache_lock);
        for (auto& slot : g_fwd.cache) {
            if (slot.templ != nullptr)
                dead.push_back(slot.templ);
            slot = RouteSlot{};
        }
    }
    dead.clear();
}

bool VpnForwardQueue(VpnPacket* packet) {
    if (g_fwd.queue_bytes > g_global.max_user_queue_memory) {
        VpnForwardQueuePurge();
        VpnCounterOverload(c_queue_overload);
    }
    const auto bytes = kForwardQueueItemBytes + packet->length;
    void* memory = VpnMemAllocSmall(sizeof(ForwardQueueItem), PoolType::Forwarding);
    if (memory == nullptr)
        return false;
    auto* item = new (memory) ForwardQueueItem{nullptr, destination_of(*packet), VpnClockNow() + 1, packet};
    WriteGuard guard(g_fwd.queue_lock);
    if (g_fwd.queue_bytes > g_global.max_user_queue_memory) {
        c_queue_full.hit();
        VpnMemFreeSmall(item);
        return false;
    }
    if (g_fwd.queue_tail == nullptr)
        g_fwd.queue_head = item;
    else
        g_fwd.queue_tail->next = item;
    g_fwd.queue_tail = item;
    g_fwd.queue_bytes += bytes;
    return true;
}

VpnPacket* VpnForwardQueueTake(std::uint32_t destination) {
    PacketList expired;
    VpnPacket* taken = nullptr;
    {
        WriteGuard guard(g_fwd.queue_lock);
        const auto now = VpnClockNow();
        ForwardQueueItem* previous = nullptr;
        ForwardQueueItem* item = g_fwd.queue_head;
        while (item != nullptr) {
            ForwardQueueItem* next = item->next;
            const bool stale = item->expiry < now;
            const bool wanted = !stale && taken == nullptr && item->destination == destination;
            if (stale || wanted) {
                if (previous == nullptr)
                    g_fwd.queue_head = next;
                else
                    previous->next = next;
                if (g_fwd.queue_tail == item)
                    g_fwd.queue_tail = previous;
                g_fwd.queue_bytes -=
                    std::min(g_fwd.queue_bytes, kForwardQueueItemBytes + item->packet->length);
                if (stale)
                    expired.push_back(item->packet);
                else
                    taken = item->packet;
                VpnMemFreeSmall(item);
            } else {
                previous = item;
            }
            item = next;
        }
    }
    for (std::size_t i = expired.size(); i > 0; --i) {
        c_queue_expired.hit();
        g_global.forward_discards_count.bump();
    }
    expired.clear();
    return taken;
}

Verdict VpnStdForwardFromQueue(VpnPacket* resolved) {
    const auto destination = destination_of(*resolved);
    // Every packet waiting for this destination leaves, in the order it came.
    while (VpnPacket* queued = VpnForwardQueueTake(destination)) {
        if (wrong_interface(queued, resolved->interface))
            continue;
        if (queued->trace_level > kTraceStages)
            VpnLogPacketLabel(DropReason::PacketExit, queued, "VpnStdForwardFromQueue to Mac");
        send_with_template(queued, *resolved);
    }
    VpnForwardCacheInsert(resolved);
    return Verdict::Taken;
}

void VpnForwardQueuePurge() {
    VpnForwardCacheFlush();
    PacketList dead;
    {
        WriteGuard guard(g_fwd.queue_lock);
        while (ForwardQueueItem* item = g_fwd.queue_head) {
            g_fwd.queue_head = item->next;
            dead.push_back(item->packet);
            g_global.forward_discards_count.bump();
            VpnMemFreeSmall(item);
        }
        g_fwd.queue_tail = nullptr;
        g_fwd.queue_bytes = 0;
    }
    dead.clear();
}

Verdict VpnForwardFilterCheck(VpnPacket* packet) {
    const auto set = g_global.forward_filter_set_id.get();
    if (g_callout.forwarding_filter == 0 || !packet->not_for_arrival_interface || set == 0 ||
        packet->broadcast || FilterMatchPacket(*packet, set) != 1)
        return Verdict::Pass;
    if (g_global.force_forward_icmp == 0)
        packet->fragment_despite_df = true;
    return VpnForwardInput(packet);
}

void VpnForwardInit() {
    g_fwd.cache.fill(RouteSlot{});
    g_fwd.queue_head = g_fwd.queue_tail = nullptr;
    g_fwd.queue_bytes = 0;
    VpnRwLockInit(g_fwd.cache_lock);
    VpnRwLockInit(g_fwd.queue_lock);
    g_global.forward_rt_cache_timeout = kRouteCacheTimeout;
    VpnServices().forward_input = VpnForwardInput;
    SysSetPurgeStep(PurgeStep::Forwarding, VpnForwardQueuePurge);
    VpnPipelineSetHandler(HandlerSlot::ForwardToIp, VpnForwardToIp);
    VpnPipelineSetHandler(HandlerSlot::ForwardFilter, VpnForwardFilterCheck);
}

void VpnForwardShutdown() {
    VpnPipelineSetHandler(HandlerSlot::ForwardToIp, nullptr);
    VpnPipelineSetHandler(HandlerSlot::ForwardFilter, nullptr);
    SysSetPurgeStep(PurgeStep::Forwarding, nullptr);
    VpnForwardQueuePurge();
    VpnRwLockDestroy(g_fwd.cache_lock);
    VpnRwLockDestroy(g_fwd.queue_lock);
}

}  // namespace korvell::engine
