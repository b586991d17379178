#include "driver/common/portcheck.h"

#include <new>

#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"

namespace korvell::engine {

template <typename T>
T* RecentHostAllocator<T>::allocate(std::size_t n) {
    void* block = VpnMemAllocSmall(n * sizeof(T), PoolType::RecentHosts);
    if (block == nullptr)
        throw std::bad_alloc();
    return static_cast<T*>(block);
}
template struct RecentHostAllocator<std::pair<const std::uint32_t, std::uint32_t>>;

namespace {

PortControlState g_ports;

constexpr const char* kFile = "portcheck";
CounterSite c_unknown_scope{kFile, 567};
CounterSite c_recent_lock{kFile, 929};
CounterSite c_refused{kFile, 1138};
CounterSite c_echo_lock{kFile, 1278};
CounterSite c_recent_broadcast{kFile, 1298};
CounterSite c_recent_reset{kFile, 1304};
CounterSite c_scan_reset{kFile, 1368};
CounterSite c_portscan{kFile, 1431};
CounterSite c_unsolicited_echo{kFile, 972};

constexpr std::uint8_t kTcpTransparentMask = 8;
constexpr std::uint8_t kUdpTransparentMask = 4;
constexpr std::uint8_t kIpTransparentMask = 128;
constexpr std::uint32_t kRecentHostTimeout = 120;
constexpr std::uint32_t kPortScanMaxPort = 1023;
constexpr std::uint32_t kCleanupSeconds = 15;

bool mobile_mode() {
    return g_global.firewall_type == 'M';
}

bool tunnel_carried(const TunnelTag& tag) {
    constexpr auto kBoth = TunnelTag::kTunnelRequired | TunnelTag::kValid;
    return (tag.flags & kBoth) == kBoth;
}

struct Scope {
    VpnRwLock* lock;
    PortScopeTables* tables;
};

Scope global_scope() {
    return {&g_ports.global_lock, &g_ports.global};
}
Scope tunnel_scope() {
    return {&g_ports.tunnel_lock, &g_ports.tunnel};
}
Scope interface_scope(Interface& interface) {
    return {&interface.port_lock, &interface.ports};
}

// The entry of a packet's port or protocol in one scope, under its shared lock.
std::uint8_t entry_of(Scope scope, std::uint8_t protocol, std::uint16_t port) {
    ReadGuard guard(*scope.lock);
    switch (protocol) {
        case kIpProtocolTcp:
            return scope.tables->tcp.get(port);
        case kIpProtocolUdp:
            return scope.tables->udp.get(port);
        default:
            return scope.tables->ip[protocol];
    }
}

// What a packet's transport header says, read once.
struct Transport {
    IpInfo ip;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint8_t tcp_flags = 0;
    std::uint8_t icmp_type = 0;
};

std::optional<Transport> transport_of(VpnPacket& packet) {
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->header_length < kIpHeaderMin || ip->header_length > packet.length)
        return std::nullopt;
    Transport t{*ip};
    const auto view = transport_view(packet, *ip);
    if (ip->protocol == kIpProtocolTcp || ip->protocol == kIpProtocolUdp) {
        t.source_port = view.u16(l4off::kSourcePort);
        t.destination_port = view.u16(l4off::kDestinationPort);
        t.tcp_flags = ip->protocol == kIpProtocolTcp ? view.u8(l4off::kTcpFlags) : 0;
    } else if (ip->protocol == kIpProtocolIcmp) {
        t.icmp_type = view.u8(l4off::kIcmpType);
    }
    return t;
}

bool recent_host_passes(std::uint32_t source) {
    // Shared lock: the time is one word, refreshed in place.
    ReadGuard guard(g_ports.recent_lock);
    const auto found = g_ports.recent.find(source);
    if (found == g_ports.recent.end())
        return false;
    // Other receive paths may refresh the same node at once: read and write it as one word.
    std::atomic_ref<std::uint32_t> last_contact(const_cast<std::uint32_t&>(found->second));
    if (VpnClockAge(last_contact.load(std::memory_order_relaxed)) >= g_global.recent_host_timeout)
        return false;
    last_contact.store(VpnClockNow(), std::memory_order_relaxed);
    return true;
}

void note_recent_host(std::uint32_t destination) {
    auto guard = WriteGuard::Try(g_ports.recent_lock);
    if (!guard.owns())
        return;
    try {
        g_ports.recent.insert_or_assign(destination, VpnClockNow());
    } catch (const std::bad_alloc&) {
        // No node: the host is simply not entered.
    }
}

enum class Decision : std::uint8_t { Accept, Refuse, Drop };

Decision decide(VpnPacket* packet, Transport& t, Interface& receiving) {
    const bool through_tunnel = tunnel_carried(packet->inbound_tag);
    std::uint16_t key = 0;
    std::uint8_t transparent_mask = 0;
    switch (t.ip.protocol) {
        case kIpProtocolTcp:
            if ((t.tcp_flags & tcp::kAck) != 0 ||
                (t.tcp_flags & (tcp::kSyn | tcp::kRst | tcp::kFin)) == tcp::kRst)
                return Decision::Accept;
            key = t.destination_port;
            transparent_mask = kTcpTransparentMask;
            break;
        case kIpProtocolUdp:
            key = t.destination_port;
            transparent_mask = kUdpTransparentMask;
            break;
        case kIpProtocolIcmp:
            if (packet->not_for_arrival_interface || t.icmp_type != kIcmpEchoReply)
                return Decision::Accept;
            if (VpnClockAge(receiving.echo_time) < kEchoReplyWindowSeconds && receiving.echo_time != 0)
                return Decision::Accept;
            c_unsolicited_echo.hit();
            VpnLogPacketSimple(DropReason::UnsolicitedIcmp, packet);
            return Decision::Drop;
        default:
            key = t.ip.protocol;
            transparent_mask = kIpTransparentMask;
            break;
    }
    if (g_ports.trust_tunneled_hosts != 0 && through_tunnel &&
        (t.ip.protocol == kIpProtocolTcp || t.ip.protocol == kIpProtocolUdp))
        return Decision::Accept;

    const auto global = entry_of(global_scope(), t.ip.protocol, key);
    const auto scoped =
        entry_of(through_tunnel ? tunnel_scope() : interface_scope(receiving), t.ip.protocol, key);
    if (global == 0 && scoped == 0)
        return Decision::Refuse;
    if (!packet->not_for_arrival_interface)
        return Decision::Accept;
    if (((global | scoped) & transparent_mask) == 0)
        return Decision::Refuse;
    if (t.ip.protocol == kIpProtocolUdp) {
        rewrite_ip_address(*packet, t.ip, ipoff::kDestination, receiving.primary_address());
        packet->not_for_arrival_interface = false;
    }
    return Decision::Accept;
}

Verdict check_inbound(VpnPacket* packet, bool offer_capture) {
    if (g_callout.port_control == 0)
        return Verdict::Pass;
    Interface* receiving = packet->interface;
    auto t = transport_of(*packet);
    if (receiving == nullptr || !t || receiving->port_control_disabled != 0 ||
        (receiving->high_availability_peer != 0 && t->ip.source == receiving->high_availability_peer))
        return Verdict::Pass;

    const bool recent_allowed = g_global.allow_packets_from_recent_hosts != 0;
    PortControlCleanupIfDue(recent_allowed);
    if ((recent_allowed || receiving->allow_recent_hosts != 0) && recent_host_passes(t->ip.source))
        return Verdict::Pass;

    auto decision = decide(packet, *t, *receiving);
    if (decision == Decision::Drop) {
        SysPacketFree(packet);
        return Verdict::Taken;
    }
    if (decision == Decision::Refuse && t->ip.protocol == kIpProtocolTcp &&
        VpnTranspPortsMap(1, t->destination_port) != 0)
        decision = Decision::Accept;
    if (decision == Decision::Refuse) {
        if (offer_capture) {
            if (auto* divert = VpnIpHooks().all_ports_divert; divert != nullptr && divert(packet))
                return Verdict::Taken;
        }
        if (!packet->link_multicast) {
            const bool ported = t->ip.protocol == kIpProtocolTcp || t->ip.protocol == kIpProtocolUdp;
            VpnIcmpSend(packet, kIcmpUnreachable, ported ? kUnreachPort : kUnreachProtocol, 0, true);
            PortScanDetect(*packet);
        }
        return stage_drop_silently(packet, c_refused);
    }
    if (t->ip.protocol == kIpProtocolTcp && t->destination_port == kApiListenerPort &&
        !tunnel_carried(packet->inbound_tag))
        return stage_drop_silently(packet, c_refused);
    return Verdict::Pass;
}

}  // namespace

PortControlState& VpnPortControl() {
    return g_ports;
}

PortResult PortControlRequest(const PortControlRecord& record) {
    const auto protocol = record.protocol;
    if (protocol != 0 && protocol != kIpProtocolTcp && protocol != kIpProtocolUdp)
        return PortResult::Refused;
    Scope scope = global_scope();
    const std::uint32_t address = record.scope;
    if (address == kScopeTunnel) {
        scope = tunnel_scope();
    } else if (address != kScopeGlobal) {
        // The interface table's lock keeps the interface while its tables change.
        ReadGuard table(VpnIfTable().lock);
        Interface* interface = nullptr;
        for (Interface* at = VpnIfTable().list; at != nullptr && interface == nullptr; at = at->next)
            for (const auto& entry : at->entries())
                if (entry.address == address)
                    interface = at;
        if (interface == nullptr) {
            c_unknown_scope.hit();
            return PortResult::Refused;
        }
        WriteGuard guard(interface->port_lock);
        return protocol == kIpProtocolTcp
                   ? port_control_tcp(interface->ports.tcp, record.port, PortMode(record.mode.get()))
               : protocol == kIpProtocolUdp
                   ? port_control_udp(interface->ports.udp, record.port, PortMode(record.mode.get()))
                   : port_control_ip(interface->ports.ip, static_cast<std::uint8_t>(record.port),
                                     PortMode(record.mode.get()));
    }
    WriteGuard guard(*scope.lock);
    const auto mode = PortMode(record.mode.get());
    switch (protocol) {
        case kIpProtocolTcp:
            return port_control_tcp(scope.tables->tcp, record.port, mode);
        case kIpProtocolUdp:
            return port_control_udp(scope.tables->udp, record.port, mode);
        default:
            return port_control_ip(scope.tables->ip, static_cast<std::uint8_t>(record.port), mode);
    }
}

Verdict PortCheckReceive(VpnPacket* packet) {
    return check_inbound(packet, true);
}
Verdict PortCheckProxy(VpnPacket* packet) {
    return check_inbound(packet, false);
}

Verdict PortCheckTransmit(VpnPacket* packet) {
    if (g_callout.port_control == 0)
        return Verdict::Pass;
    PortControlCleanupIfDue(false);
    Interface* sending = packet->interface;
    auto t = transport_of(*packet);
    if (!t)
        return Verdict::Pass;
    const auto destination = t->ip.destination;
    const bool broadcast =
        packet->broadcast || (sending != nullptr && IfIsNetworkBroadcast(*sending, destination));
    if (sending != nullptr && sending->port_control_disabled == 0) {
        if (t->ip.protocol == kIpProtocolUdp) {
            if (t->source_port != t->destination_port) {
                WriteGuard guard(sending->port_lock);
                port_open_for_reply(sending->ports.udp, t->source_port);
            } else if (mobile_mode()) {
                if (!broadcast) {
                    WriteGuard guard(sending->port_lock);
                    port_open_for_reply(sending->ports.udp, t->source_port);
                }
                return Verdict::Pass;
            }
        } else if (t->ip.protocol == kIpProtocolIcmp) {
            if (t->icmp_type == kIcmpEchoRequest)
                sending->echo_time = VpnClockNow();
            return Verdict::Pass;
        }
    }
    const bool allowed = g_global.allow_packets_from_recent_hosts != 0 ||
                         (sending != nullptr && sending->allow_recent_hosts != 0);
    if (allowed) {
        if (broadcast)
            c_recent_broadcast.hit();
        else if (t->ip.protocol == kIpProtocolTcp && (t->tcp_flags & tcp::kRst) != 0)
            c_recent_reset.hit();
        else
            note_recent_host(destination);
    }
    return Verdict::Pass;
}

void PortScanDetect(const VpnPacket& packet) {
    Interface* receiving = packet.interface;
    if (g_global.portcheck_enabled == 0 || receiving == nullptr || receiving->port_scan_detection == 0)
        return;
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->protocol != kIpProtocolTcp)
        return;
    const auto view = FieldView(const_cast<VpnPacket&>(packet).bytes()).from(ip->header_length);
    if ((view.u8(l4off::kTcpFlags) & tcp::kRst) != 0) {
        c_scan_reset.hit();
        return;
    }
    const auto port = view.u16(l4off::kDestinationPort);
    if (port > g_global.portscan_max_port)
        return;
    const auto scope = tunnel_carried(packet.inbound_tag) ? tunnel_scope() : interface_scope(*receiving);
    if (entry_of(global_scope(), kIpProtocolTcp, port) != 0 || entry_of(scope, kIpProtocolTcp, port) != 0)
        return;
    c_portscan.hit();
    VpnLogPacketSimple(DropReason::Portscan, &packet);
}

void PortControlCleanupIfDue(bool recent_hosts) {
    if (!VpnRequestTake(g_ports.cleanup_requested))
        return;
    PortControlAgeUdp();
    if (recent_hosts)
        PortControlPurgeRecentHosts();
}

void PortControlAgeUdp() {
    {
        ReadGuard table(VpnIfTable().lock);
        for (Interface* at = VpnIfTable().list; at != nullptr; at = at->next) {
            WriteGuard guard(at->port_lock);
            at->ports.udp.age_countdowns();
        }
    }
    for (auto scope : {tunnel_scope(), global_scope()}) {
        WriteGuard guard(*scope.lock);
        scope.tables->udp.age_countdowns();
    }
}

void PortControlPurgeRecentHosts() {
    auto guard = WriteGuard::Try(g_ports.recent_lock);
    if (!guard.owns())
        return;
    const auto timeout = g_global.recent_host_timeout.get();
    std::erase_if(g_ports.recent, [&](const auto& node) { return VpnClockAge(node.second) > timeout; });
}

namespace {

constexpr std::size_t kScopeReserve = 20;
constexpr std::size_t kInterfaceReserve = 30;

void render_scope(TextOut& out, Scope scope, std::uint8_t protocol, char letter, const char* name,
                  std::size_t reserve) {
    ReadGuard guard(*scope.lock);
    const auto entry_text = [&](unsigned number, bool transparent, unsigned count) {
        if (!out.room(reserve))
            return false;
        if (name != nullptr)
            out.add("%d%c%dIF-%s ", number, transparent ? '*' : '=', count, name);
        else
            out.add("%d%c%d%c ", number, transparent ? '*' : '=', count, letter);
        return true;
    };
    if (protocol == kIpProtocolTcp) {
        scope.tables->tcp.for_each_open([&](std::uint16_t port, std::uint8_t entry) {
            return entry_text(port, (entry & kTcpTransparent) != 0, entry & kTcpCountMask);
        });
    } else if (protocol == kIpProtocolUdp) {
        scope.tables->udp.for_each_open([&](std::uint16_t port, std::uint8_t entry) {
            if ((entry & kUdpCountdown) == 0)
                return entry_text(port, (entry & kUdpTransparent) != 0, entry & kUdpCountMask);
            if (!out.room(reserve))
                return false;
            const unsigned countdown = entry & kUdpCountdownMask;
            if (name != nullptr)
                out.add("%d>%dIF-%s ", static_cast<unsigned>(port), countdown, name);
            else
                out.add("%d>%d%c ", static_cast<unsigned>(port), countdown, letter);
            return true;
        });
    } else {
        for (unsigned number = 0; number < scope.tables->ip.size(); ++number) {
            const auto entry = scope.tables->ip[number];
            if (entry != 0 && !entry_text(number, (entry & kIpTransparent) != 0, entry & kIpCountMask))
                break;
        }
    }
}

}  // namespace

std::size_t PortControlText(std::uint8_t protocol, std::span<char> out) {
    TextOut text(out);
    render_scope(text, global_scope(), protocol, 'G', nullptr, kScopeReserve);
    render_scope(text, tunnel_scope(), protocol, 'T', nullptr, kScopeReserve);
    ReadGuard table(VpnIfTable().lock);
    for (Interface* at = VpnIfTable().list; at != nullptr; at = at->next)
        render_scope(text, interface_scope(*at), protocol, 'I', at->name.data(), kInterfaceReserve);
    return text.used();
}

std::size_t PortControlRecentText(std::span<char> out) {
    constexpr std::size_t kRecentTextLimit = 4000;
    TextOut text(out);
    ReadGuard guard(g_ports.recent_lock);
    bool first = true;
    for (const auto& [address, time] : g_ports.recent) {
        if (text.used() > kRecentTextLimit)
            break;
        text.add(first ? "%.01d.%.01d.%.01d.%.01d" : ", %.01d.%.01d.%.01d.%.01d", address >> 24,
                 (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
        first = false;
    }
    return text.used();
}

namespace {

void cleanup_timer_expired(SysTimer&) {
    VpnRequestRaise(g_ports.cleanup_requested);
    SysTimerStart(g_ports.timer, cleanup_period_ms(g_global.portcontrol_cleanup_time));
}

// Each read renders the text afresh into the module's buffer.
void* render_row(StatRow& row, StatRow*, const std::uint8_t* new_value) {
    if (new_value != nullptr)
        return nullptr;
    const std::string_view name = row.name;
    const std::span<char> out(g_ports.text);
    std::size_t used = 0;
    if (name == "tcp")
        used = PortControlText(kIpProtocolTcp, out);
    else if (name == "udp")
        used = PortControlText(kIpProtocolUdp, out);
    else if (name == "ip")
        used = PortControlText(0, out);
    else
        used = PortControlRecentText(out);
    g_ports.text[std::min(used, g_ports.text.size() - 1)] = '\0';
    return g_ports.text.data();
}

std::array<StatRow, 7> g_section_rows;

void register_section() {
    StatRow* section = VpnStatsLookup("Portcontrol", true);
    if (section == nullptr)
        return;
    g_section_rows = {
        StatValue("PortscanEnabled", StatType::Bool, g_global.portcheck_enabled, false),
        StatValue("Trust_Tunneled_Hosts", StatType::Bool, g_ports.trust_tunneled_hosts, true),
        StatString("udp", g_ports.text.data()),
        StatString("tcp", g_ports.text.data()),
        StatString("ip", g_ports.text.data()),
        StatString("Recent_Hosts", g_ports.text.data()),
        StatRow{},
    };
    for (std::size_t i = 2; i < 6; ++i)
        g_section_rows[i].function = render_row;
    VpnStatsRegisterTable(*section, g_section_rows);
}

}  // namespace

void PortControlInit() {
    VpnRwLockInit(g_ports.global_lock);
    VpnRwLockInit(g_ports.tunnel_lock);
    VpnRwLockInit(g_ports.recent_lock);
    g_ports.global.tcp.clear();
    g_ports.global.udp.clear();
    g_ports.global.ip.fill(0);
    g_ports.tunnel.tcp.clear();
    g_ports.tunnel.udp.clear();
    g_ports.tunnel.ip.fill(0);
    g_ports.recent.clear();
    constexpr std::uint8_t kOpenTransparentOnce = kIpTransparent | 1;
    for (const std::uint8_t protocol : {kIpProtocolIcmp, std::uint8_t{2}, kIpProtocolTcp, kIpProtocolUdp})
        g_ports.global.ip[protocol] = kOpenTransparentOnce;
    g_ports.trust_tunneled_hosts = 0;
    g_ports.cleanup_requested = 0;
    g_callout.port_control = 1;
    g_global.allow_packets_from_recent_hosts = mobile_mode() ? 1 : 0;
    g_global.recent_host_timeout = kRecentHostTimeout;
    g_global.portcheck_enabled = 1;
    g_global.portscan_max_port = kPortScanMaxPort;
    g_global.portcontrol_cleanup_time = kCleanupSeconds;
    g_ports.timer.routine = cleanup_timer_expired;
    g_ports.timer.argument = 0;
    SysTimerStart(g_ports.timer, kCleanupSeconds * 1000u);
    register_section();
    VpnPipelineSetHandler(HandlerSlot::PortControl, PortCheckReceive);
    VpnPipelineSetHandler(HandlerSlot::PortControlInjected, PortCheckProxy);
    VpnPipelineSetHandler(HandlerSlot::PortControlOutbound, PortCheckTransmit);
}

void PortControlShutdown() {
    SysTimerCancel(g_ports.timer);
    VpnPipelineSetHandler(HandlerSlot::PortControl, nullptr);
    VpnPipelineSetHandler(HandlerSlot::PortControlInjected, nullptr);
    VpnPipelineSetHandler(HandlerSlot::PortControlOutbound, nullptr);
    g_ports.global.tcp.clear();
    g_ports.global.udp.clear();
    g_ports.tunnel.tcp.clear();
    g_ports.tunnel.udp.clear();
    // Interfaces still bound when the engine stops hold pages of their own scope.
    {
        ReadGuard table(VpnIfTable().lock);
        for (Interface* interface = VpnIfTable().list; interface != nullptr; interface = interface->next) {
            WriteGuard guard(interface->port_lock);
            interface->ports.tcp.clear();
            interface->ports.udp.clear();
            interface->ports.ip.fill(0);
        }
    }
    {
        WriteGuard guard(g_ports.recent_lock);
        g_ports.recent.clear();
    }
    VpnRwLockDestroy(g_ports.global_lock);
    VpnRwLockDestroy(g_ports.tunnel_lock);
    VpnRwLockDestroy(g_ports.recent_lock);
}

}  // namespace korvell::engine
