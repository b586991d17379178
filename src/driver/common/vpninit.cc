// The engine's defaults, its on/off switch, and the start and stop of the engine core.
#include "driver/common/vpninit.h"

#include <new>

#include "driver/common/counter.h"
#include "driver/common/defer.h"
#include "driver/common/host.h"
#include "driver/common/pipeline.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpntimer.h"

namespace korvell::engine {
namespace {

constexpr std::uint32_t kMaxMemory = 0x2000000;
constexpr std::uint32_t kMaxUserQueueMemory = 0x400000;
constexpr std::uint32_t kMinUserQueueMemory = 32768;
constexpr std::uint32_t kTcpIdleTimeout = 64800;
constexpr std::uint32_t kShortLivedTcpIdleTimeout = 119;
constexpr std::uint32_t kSynFloodAlgorithm = 2;

// Defaults of the crypto section, which this core registers.
constexpr std::uint32_t kCompressionSkipCount = 5;
constexpr std::uint32_t kReplayWindowBits = 256;
constexpr std::uint32_t kReplayWindowWords = kReplayWindowBits / 32;

std::uint16_t g_icmp_identifier_key = 0;

template <typename Section>
void ZeroSection(Section& section) {
    // Rows of the tree point at the parameters, so the section is remade in place.
    section.~Section();
    new (&section) Section{};
}

}  // namespace

std::uint16_t VpnIcmpIdentifierKey() {
    return g_icmp_identifier_key;
}

void VpnEngineDefaults() {
    ZeroSection(g_global);
    ZeroSection(g_callout);
    g_global.firewall_up = 0;
    g_global.force_forward_icmp = 1;
    g_global.verify_packet_exiting_tunnel = 1;
    g_global.flagcheck_enabled = 1;
    g_global.tcp_checksum_enabled = 1;
    g_global.max_memory = kMaxMemory;
    g_global.max_user_queue_memory = kMaxUserQueueMemory;
    g_global.min_user_queue_memory = kMinUserQueueMemory;
    g_global.tcp_idle_timeout = kTcpIdleTimeout;
    g_global.shortlived_tcp_idle_timeout = kShortLivedTcpIdleTimeout;
    g_icmp_identifier_key = static_cast<std::uint16_t>(SysTimeMs());

    g_callout.syn_flood_alg = kSynFloodAlgorithm;
    for (auto* flag : {&g_callout.packet_tracing, &g_callout.proxy_arp, &g_callout.interface_filter,
                       &g_callout.forwarding_filter, &g_callout.block_host, &g_callout.spoof_check,
                       &g_callout.vpn_tunneling, &g_callout.raw_packet_capture, &g_callout.port_control,
                       &g_callout.fastpath, &g_callout.check_transparency, &g_callout.tcp_transparency,
                       &g_callout.no_ip_forwarding, &g_callout.clustering})
        flag->set(1);
    g_callout.connection_database = 0;

    ZeroSection(g_crypto);
    g_crypto.compression_skip_count = kCompressionSkipCount;
    g_crypto.validate_esp_pad_contents = 1;
    g_crypto.clear_outer_packet_df = 1;
    g_crypto.replay_window_size = kReplayWindowBits;
    g_crypto.replay_window_words = kReplayWindowWords;
    ZeroSection(g_fragmentation);
}

void VpnSetFirewallUp(bool up) {
    const std::uint8_t value = up ? 1 : 0;
    if (g_global.firewall_up.get() == value)
        return;
    g_global.firewall_up = value;
    if (!up)
        SysRunPurgeStep(PurgeStep::FastPath);
}

NtStatus VpnEnableRequest() {
    VpnSetFirewallUp(true);
    return NtStatus::Success;
}

NtStatus VpnDisableRequest() {
    VpnSetFirewallUp(false);
    return NtStatus::Success;
}

void VpnEngineStart() {
    VpnEngineDefaults();
    VpnMemInit();
    VpnDeferredInit();
    // The clock runs before the tree, so that the rates start from the current second.
    VpnClockStart();
    VpnStatsInit();
    VpnMemRegisterStats();
    VpnLogInit();
    // Counters hit before the tree existed are published by the first deferred run after it.
    VpnQueueDeferred([](void*) { VpnCounterPublish(); }, nullptr);
}

void VpnEngineStop() {
    VpnSetEngineReady(false);
    VpnClockStop();
    VpnRunDeferred();
    VpnDeferredShutdown();
    VpnLogShutdown();
    VpnStatsShutdown();
    VpnCounterReset();
    VpnMemShutdown();
}

}  // namespace korvell::engine
