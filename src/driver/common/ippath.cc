#include "driver/common/ippath.h"

#include "driver/common/cluster.h"
#include "driver/common/conndb.h"
#include "driver/common/fastpath.h"
#include "driver/common/filter.h"
#include "driver/common/iftable.h"
#include "driver/common/iphooks.h"
#include "driver/common/portcheck.h"
#include "driver/common/spoofdb.h"
#include "driver/common/transp.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnarp.h"
#include "driver/common/vpnfrag.h"
#include "driver/common/vpnfwd.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnip.h"
#include "driver/common/vpnrawpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnsyn.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {

namespace {

constexpr std::uint32_t kMobileGarbageMinutes = 1440;
constexpr std::uint16_t kNetbiosFirst = 137;
constexpr std::uint16_t kNetbiosLast = 139;

std::uint32_t interface_address(const Interface* interface) {
    return interface != nullptr ? interface->primary_address() : 0;
}

}  // namespace

void VpnIpPathStart() {
    VpnServices().interface_address = interface_address;
    VpnFragInit();
    VpnForwardInit();
    VpnIpInit();
    FilterInit();
    PortControlInit();
    SpoofInit();
    CaptureInit();
    ConnDbInit();
    // The address-spacing table is made before its users, the fast path and the transparency
    // table, and ended after them.
    VpnAddrSpacingInit();
    VpnFastPathInit();
    ProxyArpInit();
    SynFloodInit();
    VpnTranspDbInit();
    ClusterInit();
    VpnTranspInit();
    VpnPipelineSetHandler(HandlerSlot::MobileArp, ArpAddressLearn);
}

void VpnIpPathStop() {
    VpnPipelineSetHandler(HandlerSlot::MobileArp, nullptr);
    VpnTranspShutdown();
    ClusterShutdown();
    VpnTranspDbShutdown();
    SynFloodShutdown();
    ProxyArpShutdown();
    VpnFastPathShutdown();
    VpnAddrSpacingShutdown();
    ConnDbShutdown();
    CaptureShutdown();
    SpoofShutdown();
    PortControlShutdown();
    FilterShutdown();
    VpnIpShutdown();
    VpnForwardShutdown();
    VpnFragShutdown();
    VpnServices().interface_address = nullptr;
}

void VpnFirewallSetup() {
    ConnDbFirewallSetup();
}

void VpnMobileSetup() {
    {
        WriteGuard guard(VpnIfTable().lock);
        g_callout.fastpath = 0;
        g_callout.connection_database = 0;
        g_callout.clustering = 0;
        g_global.firewall_type = 'M';
        g_global.allow_packets_from_recent_hosts = 1;
        g_global.transparency_garbage_time = kMobileGarbageMinutes;
    }
    VpnSetFirewallUp(true);
    g_global.flagcheck_enabled = 0;
    for (const std::uint8_t protocol : {kIpProtocolTcp, kIpProtocolUdp}) {
        for (std::uint16_t port = kNetbiosFirst; port <= kNetbiosLast; ++port) {
            PortControlRecord record{};
            record.mode = static_cast<std::uint32_t>(PortMode::Open);
            record.protocol = protocol;
            record.port = port;
            record.scope = kScopeGlobal;
            PortControlRequest(record);
        }
    }
}

}  // namespace korvell::engine

namespace korvell::engine {

namespace {
IpPathHooks g_hooks;
}  // namespace

IpPathHooks& VpnIpHooks() {
    return g_hooks;
}

}  // namespace korvell::engine
