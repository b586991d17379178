// The stage pipelines: for each stage a table of EtherType rows, each with its handler slots
// in order, and the walk over them.
#include "driver/common/pipeline.h"

#include <array>
#include <atomic>
#include <span>
#include <string_view>

#include "driver/common/counter.h"
#include "driver/common/host.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnutil.h"

namespace korvell::engine {
namespace {

using enum HandlerSlot;

struct PipelineRow {
    std::uint16_t ether_type;
    std::span<const HandlerSlot> handlers;  // empty: the row passes (or, re-entering, delivers)
};

constexpr HandlerSlot kPreReceiveIp[] = {ClusterReceiveHook, TracePacket, BlockedHost, FilterInput,
                                         IpInputCheck};
constexpr HandlerSlot kPreReceiveArp[] = {ClusterReceiveHook, TracePacket, ProxyArp, ForwardToIp};
constexpr HandlerSlot kReceiveIp[] = {
    IpReceiveCheck,     SpoofCheck, TunnelDecapsulation, TransparencyCheck, FastPath, ForwardFilter,
    ConnectionDatabase, Capture,    PortControl,         SynFloodSecond,    SynFlood, TransparencyReceive,
    IpForwardCheck,     ForwardToIp};
constexpr HandlerSlot kTransmitIp[] = {IpOutputCheck,       TransparencyTransmit, SynFloodOutbound,
                                       PortControlOutbound, TunnelEncapsulation,  IpMtuCheck};
constexpr HandlerSlot kTransmitArp[] = {MobileArp};
constexpr HandlerSlot kPostTransmitIp[] = {FilterOutput, ClusterTransmitHook, TracePacket};
constexpr HandlerSlot kPostTransmitArp[] = {ClusterTransmitHook, TracePacket};
constexpr HandlerSlot kReturnIp[] = {IpReceiveCheck,
                                     TransparencyCheckReturned,
                                     FastPath,
                                     ConnectionDatabase,
                                     Capture,
                                     PortControl,
                                     SynFloodSecond,
                                     SynFlood,
                                     TransparencyReceive,
                                     IpForwardCheck,
                                     ForwardToIp};
constexpr HandlerSlot kProxyIp[] = {IpReceiveCheck, TransparencyCheckReturned, FastPath,
                                    Capture,        PortControlInjected,       SynFloodSecond,
                                    SynFlood,       TransparencyReceive,       IpForwardCheck,
                                    ForwardToIp};
constexpr HandlerSlot kClusterIp[] = {BlockedHost, FilterInput, IpInputCheck};

constexpr PipelineRow kPreReceive[] = {{kEtherTypeIp, kPreReceiveIp}, {kEtherTypeArp, kPreReceiveArp}};
constexpr PipelineRow kReceive[] = {{kEtherTypeIp, kReceiveIp}, {kEtherTypeArp, {}}};
constexpr PipelineRow kTransmit[] = {{kEtherTypeIp, kTransmitIp}, {kEtherTypeArp, kTransmitArp}};
constexpr PipelineRow kPostTransmit[] = {{kEtherTypeIp, kPostTransmitIp}, {kEtherTypeArp, kPostTransmitArp}};
constexpr PipelineRow kReturn[] = {{kEtherTypeIp, kReturnIp}, {kEtherTypeArp, {}}};
constexpr PipelineRow kProxy[] = {{kEtherTypeIp, kProxyIp}, {kEtherTypeArp, {}}};

// The counting sites of one stage.
struct StageCounters {
    CounterSite not_ready;
    CounterSite null_packet;
    CounterSite no_interface;
    CounterSite no_interface_freed;
    CounterSite bad_headers;
    CounterSite no_row;
    CounterSite no_row_freed;
    CounterSite rejected;
    CounterSite rejected_freed;
};

struct Stage {
    const char* name;
    std::span<const PipelineRow> rows;
    StageCounters& counters;
};

constexpr const char* kFile = "pipeline.cc";

// The sites of a stage are numbered from its base: base + 1 not ready, ... base + 9 freed
// after a reject.
constexpr StageCounters CountersFrom(std::uint32_t base) {
    return {{kFile, base + 1}, {kFile, base + 2}, {kFile, base + 3}, {kFile, base + 4}, {kFile, base + 5},
            {kFile, base + 6}, {kFile, base + 7}, {kFile, base + 8}, {kFile, base + 9}};
}

constinit StageCounters g_pre_receive_counters = CountersFrom(100);
constinit StageCounters g_receive_counters = CountersFrom(200);
constinit StageCounters g_transmit_counters = CountersFrom(300);
constinit StageCounters g_post_transmit_counters = CountersFrom(400);
constinit StageCounters g_cluster_counters = CountersFrom(500);
constinit StageCounters g_return_counters = CountersFrom(600);
constinit StageCounters g_proxy_counters = CountersFrom(700);

const Stage kPreReceiveStage{"CorvexPreProcessReceive", kPreReceive, g_pre_receive_counters};
const Stage kReceiveStage{"CorvexProcessReceive", kReceive, g_receive_counters};
const Stage kTransmitStage{"CorvexProcessTransmit", kTransmit, g_transmit_counters};
const Stage kPostTransmitStage{"CorvexPostProcessTransmit", kPostTransmit, g_post_transmit_counters};
const Stage kReturnStage{"CorvexReturnPipeline", kReturn, g_return_counters};
const Stage kProxyStage{"CorvexProxyPipeline", kProxy, g_proxy_counters};
constexpr const char* kClusterName = "CorvexPreProcessReceiveForCluster";

struct Pipelines {
    std::array<std::atomic<Handler>, static_cast<std::size_t>(HandlerSlot::Count)> handlers{};
    std::atomic<TraceFilter> trace_filter{nullptr};
    std::atomic<bool> ready{false};
};
Pipelines g_pipelines;

Handler HandlerOf(HandlerSlot slot) {
    return g_pipelines.handlers[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
}

bool Tracing(const VpnPacket& packet) {
    return packet.trace_level > kTraceStages;
}

void TraceEnter(const VpnPacket* packet, const char* stage) {
    if (Tracing(*packet))
        VpnLogPacketLabel(DropReason::PacketEnter, packet, stage);
}

void TraceExit(const VpnPacket* packet, const char* stage) {
    if (Tracing(*packet))
        VpnLogPacketLabel(DropReason::PacketExit, packet, stage);
}

const PipelineRow* FindRow(std::span<const PipelineRow> rows, std::uint16_t ether_type) {
    for (const auto& row : rows)
        if (row.ether_type == ether_type)
            return &row;
    return nullptr;
}

// Calls each plugged handler in order: Taken as soon as one takes the packet, else the last
// plugged handler's verdict (Pass when none is plugged).
Verdict WalkHandlers(std::span<const HandlerSlot> slots, VpnPacket* packet) {
    Verdict verdict = Verdict::Pass;
    for (auto slot : slots) {
        auto handler = HandlerOf(slot);
        if (handler == nullptr)
            continue;
        verdict = handler(packet);
        if (verdict == Verdict::Taken)
            return Verdict::Taken;
    }
    return verdict;
}

// Hands a re-entered packet to the host's protocols, through forwarding's own handler when
// one is plugged.
void DeliverToHost(VpnPacket* packet) {
    if (auto forward = HandlerOf(ForwardToIp)) {
        if (forward(packet) != Verdict::Taken)
            SysPacketFree(packet);
        return;
    }
    if (SysForwardToIp(packet) != 0)
        SysPacketFree(packet);
}

void ApplyTraceFilter(VpnPacket* packet) {
    if (auto filter = g_pipelines.trace_filter.load(std::memory_order_relaxed))
        filter(*packet);
}

Verdict RunStage(const Stage& stage, VpnPacket* packet) {
    auto& counters = stage.counters;
    if (!VpnEngineReady()) {
        counters.not_ready.hit();
        return Verdict::Taken;
    }
    if (packet == nullptr) {
        counters.null_packet.hit();
        return Verdict::Taken;
    }
    if (packet->interface == nullptr) {
        counters.no_interface.hit();
        SysPacketFree(packet);
        counters.no_interface_freed.hit();
        return Verdict::Taken;
    }
    if (!VpnPacketCheckHeaders(packet)) {
        counters.bad_headers.hit();
        return Verdict::Taken;
    }
    ApplyTraceFilter(packet);
    TraceEnter(packet, stage.name);
    const auto* row = FindRow(stage.rows, packet->ether_type);
    if (row == nullptr) {
        counters.no_row.hit();
        SysPacketFree(packet);
        counters.no_row_freed.hit();
        return Verdict::Taken;
    }
    const auto verdict = WalkHandlers(row->handlers, packet);
    if (verdict == Verdict::Taken)
        return Verdict::Taken;
    if (verdict == Verdict::Pass) {
        TraceExit(packet, stage.name);
        return Verdict::Pass;
    }
    counters.rejected.hit();
    SysPacketFree(packet);
    counters.rejected_freed.hit();
    return Verdict::Taken;
}

Verdict RunReentry(const Stage& stage, VpnPacket* packet) {
    auto& counters = stage.counters;
    if (!VpnPacketCheckHeaders(packet)) {
        counters.bad_headers.hit();
        return Verdict::Taken;
    }
    const auto* row = FindRow(stage.rows, packet->ether_type);
    if (row == nullptr) {
        SysPacketFree(packet);
        counters.no_row_freed.hit();
        return Verdict::Taken;
    }
    if (WalkHandlers(row->handlers, packet) != Verdict::Taken)
        DeliverToHost(packet);
    return Verdict::Taken;
}

}  // namespace

void VpnPipelineSetHandler(HandlerSlot slot, Handler handler) {
    g_pipelines.handlers[static_cast<std::size_t>(slot)].store(handler, std::memory_order_relaxed);
}

Handler VpnPipelineHandler(HandlerSlot slot) {
    return HandlerOf(slot);
}

void VpnPipelineClearHandlers() {
    for (auto& handler : g_pipelines.handlers)
        handler.store(nullptr, std::memory_order_relaxed);
    g_pipelines.trace_filter.store(nullptr, std::memory_order_relaxed);
}

void VpnPipelineSetTraceFilter(TraceFilter filter) {
    g_pipelines.trace_filter.store(filter, std::memory_order_relaxed);
}

Verdict CorvexPreProcessReceive(VpnPacket* packet) {
    return RunStage(kPreReceiveStage, packet);
}
Verdict CorvexProcessReceive(VpnPacket* packet) {
    return RunStage(kReceiveStage, packet);
}
Verdict CorvexProcessTransmit(VpnPacket* packet) {
    return RunStage(kTransmitStage, packet);
}
Verdict CorvexPostProcessTransmit(VpnPacket* packet) {
    return RunStage(kPostTransmitStage, packet);
}

Verdict CorvexPreProcessReceiveForCluster(VpnPacket* packet) {
    TraceEnter(packet, kClusterName);
    const auto verdict = WalkHandlers(kClusterIp, packet);
    if (verdict == Verdict::Taken)
        return Verdict::Taken;
    if (verdict == Verdict::Pass) {
        TraceExit(packet, kClusterName);
        return Verdict::Pass;
    }
    g_cluster_counters.rejected.hit();
    SysPacketFree(packet);
    g_cluster_counters.rejected_freed.hit();
    return Verdict::Taken;
}

Verdict CorvexReturnPipeline(VpnPacket* packet) {
    return RunReentry(kReturnStage, packet);
}
Verdict CorvexProxyPipeline(VpnPacket* packet) {
    return RunReentry(kProxyStage, packet);
}

Verdict VpnProcessAndForwardToIp(VpnPacket* packet) {
    if (CorvexPreProcessReceiveForCluster(packet) != Verdict::Pass)
        return Verdict::Taken;
    if (packet->ether_type == kEtherTypeIp) {
        if (auto reassemble = VpnServices().reassemble) {
            packet = reassemble(packet);
            if (packet == nullptr)
                return Verdict::Taken;
        }
    }
    if (CorvexProcessReceive(packet) == Verdict::Pass) {
        if (SysForwardToIp(packet) != 0)
            SysPacketFree(packet);
    }
    return Verdict::Taken;
}

void VpnSetEngineReady(bool ready) {
    g_pipelines.ready.store(ready, std::memory_order_release);
}
bool VpnEngineReady() {
    return g_pipelines.ready.load(std::memory_order_acquire);
}

}  // namespace korvell::engine
