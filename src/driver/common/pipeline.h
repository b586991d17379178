// Stage pipelines: every IP and ARP packet passes a fixed sequence of handlers chosen by its
// EtherType. The order of the handlers is fixed here, one slot each; the module that
// implements a handler plugs it into its slot at start, and an empty slot is skipped.
#pragma once

#include <cstdint>

#include "driver/common/vpnpacket.h"

namespace korvell::engine {

// A handler's answer. Any value other than Taken and Pass rejects: the walk goes on, but when
// the last handler's answer is not Pass the stage frees the packet.
enum class Verdict : std::uint8_t {
    Taken = 0,  // the handler queued, sent, delivered or freed the packet
    Pass = 1,
    Reject = 2,
};

using Handler = Verdict (*)(VpnPacket* packet);

enum class HandlerSlot : std::uint8_t {
    ClusterReceiveHook,
    TracePacket,
    BlockedHost,
    FilterInput,
    IpInputCheck,
    ProxyArp,
    ForwardToIp,
    IpReceiveCheck,
    SpoofCheck,
    TunnelDecapsulation,
    TransparencyCheck,
    TransparencyCheckReturned,
    FastPath,
    ForwardFilter,
    ConnectionDatabase,
    Capture,
    PortControl,
    PortControlOutbound,
    PortControlInjected,
    SynFloodSecond,
    SynFlood,
    SynFloodOutbound,
    TransparencyReceive,
    TransparencyTransmit,
    IpForwardCheck,
    IpOutputCheck,
    TunnelEncapsulation,
    IpMtuCheck,
    MobileArp,
    FilterOutput,
    ClusterTransmitHook,
    Count,
};

// Plugs a handler into its slot (null empties it). Done by the modules' start routines before
// the engine is ready; the walks read the slots without a lock.
void VpnPipelineSetHandler(HandlerSlot slot, Handler handler);
Handler VpnPipelineHandler(HandlerSlot slot);
void VpnPipelineClearHandlers();

// The trace filters (a capture module's): while one is set, every stage applies it first, and
// it may raise the packet's trace level.
using TraceFilter = void (*)(VpnPacket& packet);
void VpnPipelineSetTraceFilter(TraceFilter filter);

// The four main stages: Pass when the packet passed, Taken when a handler took it or the stage
// dropped it.
Verdict CorvexPreProcessReceive(VpnPacket* packet);
Verdict CorvexProcessReceive(VpnPacket* packet);
Verdict CorvexProcessTransmit(VpnPacket* packet);
Verdict CorvexPostProcessTransmit(VpnPacket* packet);
// The cluster re-entry list, without the readiness, interface and header checks.
Verdict CorvexPreProcessReceiveForCluster(VpnPacket* packet);
// The re-entry walkers for packets back from user level; they always consume the packet,
// handing it to the host stack when no handler took it.
Verdict CorvexReturnPipeline(VpnPacket* packet);
Verdict CorvexProxyPipeline(VpnPacket* packet);
// The whole receive path for a packet handed back by the clustering layer.
Verdict VpnProcessAndForwardToIp(VpnPacket* packet);

// Whether the engine takes packets; set once the driver is ready.
void VpnSetEngineReady(bool ready);
bool VpnEngineReady();

}  // namespace korvell::engine
