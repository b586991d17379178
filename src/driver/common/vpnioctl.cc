#include "driver/common/vpnioctl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "driver/common/cluster.h"
#include "driver/common/conndb.h"
#include "driver/common/counter.h"
#include "driver/common/fastpath.h"
#include "driver/common/filter.h"
#include "driver/common/ifnode.h"
#include "driver/common/ifparms.h"
#include "driver/common/iftable.h"
#include "driver/common/portcheck.h"
#include "driver/common/spoofdb.h"
#include "driver/common/tunnel_control.h"
#include "driver/common/tunneldb.h"
#include "driver/common/vpnarp.h"
#include "driver/common/vpncapq.h"
#include "driver/common/vpndump.h"
#include "driver/common/vpninit.h"
#include "driver/common/vpnproxy.h"
#include "driver/common/vpnrawpacket.h"
#include "driver/common/vpnstats.h"
#include "driver/common/vpnsyn.h"
#include "driver/common/vpnutil.h"
#include "platform/wire.h"

namespace korvell::engine {

namespace {

DriverLink g_link;
std::atomic<bool> g_ready{false};

CounterSite c_not_ready{"vpnioctl", 1510};
CounterSite c_failed{"vpnioctl", 1551};
CounterSite c_refused{"vpnioctl", 1533};

constexpr ControlAnswer answer(NtStatus status) {
    return {status, 0};
}

std::span<const std::uint8_t> input_of(const ControlRequest& request) {
    return request.buffer.first(request.input_length);
}

template <typename T>
T record_of(const ControlRequest& request) {
    return *wire::load<T>(input_of(request), 0);
}

// "Positive result fails" and "nonzero result fails" are the same test for unsigned results.
template <typename Result>
ControlAnswer by_result(Result result) {
    return answer(static_cast<std::uint32_t>(result) == 0 ? NtStatus::Success : NtStatus::Unsuccessful);
}

// --- rows whose work is here or in the engine -----------------------------------------------

ControlAnswer filter_add(ControlRequest& r) {
    return by_result(FilterAdd(record_of<FilterRecord>(r)));
}
ControlAnswer filter_flush(ControlRequest&) {
    FilterFlush();
    return {};
}
ControlAnswer frag_off(ControlRequest&) {
    FilterSetFragments(false);
    return {};
}
ControlAnswer frag_on(ControlRequest&) {
    FilterSetFragments(true);
    return {};
}
ControlAnswer rst_off(ControlRequest&) {
    FilterSetResetMatchesAck(false);
    return {};
}
ControlAnswer rst_on(ControlRequest&) {
    FilterSetResetMatchesAck(true);
    return {};
}
ControlAnswer vpn_disable(ControlRequest&) {
    return answer(VpnDisableRequest());
}
ControlAnswer vpn_enable(ControlRequest&) {
    WriteGuard guard(VpnIfTable().lock);
    return answer(VpnEnableRequest());
}
ControlAnswer group_add(ControlRequest& r) {
    return by_result(GroupAdd(record_of<GroupRecord>(r)));
}
ControlAnswer group_flush(ControlRequest&) {
    GroupFlush();
    return {};
}
ControlAnswer port_control(ControlRequest& r) {
    return by_result(PortControlRequest(record_of<PortControlRecord>(r)));
}
ControlAnswer transp_ports_add(ControlRequest& r) {
    return VpnTranspPortsAddRequest(input_of(r));
}
ControlAnswer transp_ports_remove(ControlRequest& r) {
    return VpnTranspPortsRemoveRequest(input_of(r));
}
ControlAnswer transp_ports_load(ControlRequest& r) {
    return VpnTranspPortsLoadRequest(input_of(r));
}
ControlAnswer transp_lookup(ControlRequest& r) {
    return VpnTranspLookupRequest(r.buffer, r.input_length, r.output_length);
}
ControlAnswer transp_add(ControlRequest& r) {
    return VpnTranspAddRequest(r.buffer, r.input_length, r.output_length);
}
ControlAnswer fastpath_purge(ControlRequest&) {
    VpnFastPathPurgeRules();
    return {};
}
ControlAnswer fastpath_set_option(ControlRequest& r) {
    VpnFastPathSetOption(record_of<wire::le16>(r));
    return {};
}
ControlAnswer fastpath_add(ControlRequest& r) {
    return by_result(VpnFastPathAddRule(record_of<FastPathAddRecord>(r)));
}
ControlAnswer fastpath_exists(ControlRequest& r) {
    return by_result(VpnFastPathExists(record_of<FastPathKey>(r)));
}
ControlAnswer fastpath_delete(ControlRequest& r) {
    return by_result(VpnFastPathDelete(record_of<FastPathKey>(r)));
}
ControlAnswer fastpath_close(ControlRequest& r) {
    return by_result(VpnFastPathClose(record_of<FastPathKey>(r)));
}
ControlAnswer set_if_parms(ControlRequest& r) {
    return VpnSetIfParmsRequest(input_of(r));
}
ControlAnswer config_block_set(ControlRequest& r) {
    return answer(VpnConfigBlockSet(input_of(r)));
}
ControlAnswer synflood_set_params(ControlRequest& r) {
    SynFloodSetParams(record_of<SynFloodParams>(r));
    return {};
}
ControlAnswer proxyarp_add(ControlRequest& r) {
    return by_result(ProxyArpAdd(record_of<ProxyArpRecord>(r)));
}
ControlAnswer proxyarp_flush(ControlRequest&) {
    ProxyArpFlush();
    return {};
}
ControlAnswer proxyarp_query(ControlRequest& r) {
    std::array<std::uint8_t, sizeof(ProxyArpRecord)> out{};
    wire::store(out, 0, wire::le32(ProxyArpQuery()));
    std::copy(out.begin(), out.end(), r.buffer.begin());
    return {NtStatus::Success, static_cast<std::uint32_t>(out.size())};
}
ControlAnswer proxyarp_purge_marked(ControlRequest&) {
    ProxyArpPurgeMarked();
    return {};
}
ControlAnswer proxyarp_mark_all(ControlRequest&) {
    ProxyArpMarkAll();
    return {};
}
ControlAnswer spoof_add(ControlRequest& r) {
    return by_result(SpoofAdd(record_of<SpoofAddRecord>(r)));
}
ControlAnswer spoof_flush(ControlRequest&) {
    SpoofFlush();
    return {};
}
ControlAnswer blockhost_add(ControlRequest& r) {
    return by_result(BlockHostAdd(record_of<BlockHostRecord>(r)));
}
ControlAnswer blockhost_flush(ControlRequest&) {
    BlockHostFlush();
    return {};
}
// REMOVE and QUERY answer the host's record with its counts.
ControlAnswer blockhost_answer(ControlRequest& r, BlockHostResult (*operation)(BlockHostRecord&)) {
    auto record = record_of<BlockHostRecord>(r);
    if (operation(record) != BlockHostResult::Done)
        return answer(NtStatus::Unsuccessful);
    wire::store(r.buffer, 0, record);
    return {NtStatus::Success, sizeof(record)};
}
ControlAnswer blockhost_remove(ControlRequest& r) {
    return blockhost_answer(r, BlockHostRemove);
}
ControlAnswer blockhost_query(ControlRequest& r) {
    return blockhost_answer(r, BlockHostQuery);
}

// A head {u32, u32, u32 byte count} followed by exactly that many bytes.
bool counted_tail_fits(const ControlRequest& r) {
    constexpr std::uint64_t kHead = 12;
    const auto count = wire::load<wire::le32>(input_of(r), 8);
    return count && std::uint64_t{r.input_length} == kHead + std::uint64_t{*count};
}

ControlAnswer shortlived_ports(ControlRequest& r) {
    if (!counted_tail_fits(r))
        return answer(NtStatus::InfoLengthMismatch);
    return by_result(VpnShortLivedPortsRequest(input_of(r)));
}

// The parameter-tree requests. The path must end within its 64 bytes; a group member may set
// only the few parameters that the client's start and its port-control type need.
ControlAnswer stats(ControlRequest& r, StatsOperation operation) {
    const auto head = wire::load<DrvParamReq>(input_of(r), 0);
    if (!head)
        return answer(NtStatus::InfoLengthMismatch);
    const auto end = std::find(head->name.begin(), head->name.end(), '\0');
    if (end == head->name.end())
        return answer(NtStatus::Unsuccessful);
    const std::string_view path(head->name.data(), static_cast<std::size_t>(end - head->name.begin()));
    if (operation == StatsOperation::Set && r.open->caller != Caller::Owner && !VpnGroupMaySet(path))
        return answer(NtStatus::AccessDenied);
    IfNodesRefresh();
    const bool ignore = g_link.packet_control != nullptr &&
                        (g_link.packet_control() & kPacketControlIgnoreLoopbackMulticast) != 0;
    const auto result = VpnStatsControl(operation, r.buffer, r.input_length, r.output_length, ignore);
    return {result.status, result.transferred};
}
ControlAnswer stats_describe(ControlRequest& r) {
    return stats(r, StatsOperation::Describe);
}
ControlAnswer stats_get(ControlRequest& r) {
    return stats(r, StatsOperation::Get);
}
ControlAnswer stats_set(ControlRequest& r) {
    return stats(r, StatsOperation::Set);
}

ControlAnswer capture_queue_id(ControlRequest& r) {
    if (r.open->capture_queue == 0)
        return answer(NtStatus::Unsuccessful);
    wire::store(r.buffer, 0, wire::le32(r.open->capture_queue));
    return {NtStatus::Success, sizeof(wire::le32)};
}

// INTERFACE_GET: the adapter by slot or by address, then its two device names as far as the
// output holds them.
ControlAnswer interface_get(ControlRequest& r) {
    const std::uint32_t selector = record_of<wire::le32>(r);
    Interface* interface = nullptr;
    if (selector < kAdapterSlotCount && g_link.adapter_interface != nullptr)
        interface = g_link.adapter_interface(selector);
    if (interface == nullptr)
        interface = IfByAddress(selector);
    if (interface == nullptr || g_link.miniport_name == nullptr || g_link.adapter_name == nullptr)
        return answer(NtStatus::NoSuchDevice);
    wire::ByteWriter out(r.buffer.first(r.output_length));
    const auto put = [&out](std::u16string_view name) {
        if (out.remaining() < name.size() * sizeof(char16_t))
            return false;
        for (const char16_t unit : name)
            out.le_u16(unit);
        return true;
    };
    if (!put(g_link.miniport_name(*interface)))
        return answer(NtStatus::InfoLengthMismatch);
    put(g_link.adapter_name(*interface));
    return {NtStatus::Success, static_cast<std::uint32_t>(out.size())};
}

// --- rows whose own checks come first ---------------------------------------------------------

ControlAnswer capture_set_filter(ControlRequest& r) {
    const auto block = wire::load<CaptureBlock>(input_of(r), 0);
    if (!block || std::uint64_t{r.input_length} <
                      kCaptureBlockSize + sizeof(BpfInstruction) * std::uint64_t{block->instruction_count})
        return answer(NtStatus::InfoLengthMismatch);
    return by_result(CaptureSetFilter(SysCaptureQueueOf(*r.open), input_of(r)));
}

ControlAnswer dump_request(ControlRequest& r) {
    const bool served = VpnDumpRequest(SysCaptureQueueOf(*r.open), record_of<DumpRequest>(r));
    return answer(served ? NtStatus::Success : NtStatus::Unsuccessful);
}

// TUNNEL_KEY and TUNNEL_UNKEY. On this device channel the two key blocks, which on Windows sit at
// the addresses in the request, travel behind its 56 bytes in the same request (TUNNEL_KEY) or
// answer (TUNNEL_UNKEY), key_block_length bytes each. The address slots must still be set: they
// say that the caller gave the blocks.
constexpr std::uint64_t kKeyRequestSize = sizeof(TunnelKeyRequest);
constexpr std::uint64_t kKeyBlockMax = 0xFFFF;  // a record's key-block size is 16 bits

// The length of one key block, or nullopt when the request names none or an oversize one.
std::optional<std::uint32_t> key_block_length(const ControlRequest& r) {
    const auto in = input_of(r);
    const auto length = wire::load<wire::le32>(in, 4);
    const auto first = wire::load<wire::le32>(in, 44);
    const auto second = wire::load<wire::le32>(in, 48);
    if (!length || !first || !second || *length == 0 || *first == 0 || *second == 0 ||
        std::uint64_t{*length} > kKeyBlockMax) {
        VpnNoteWindowsPath(windows_path::TunnelKeyFailed);
        return std::nullopt;
    }
    return std::uint32_t{*length};
}

ControlAnswer tunnel_key(ControlRequest& r) {
    const auto length = key_block_length(r);
    if (!length)
        return answer(NtStatus::Unsuccessful);
    if (std::uint64_t{r.input_length} != kKeyRequestSize + 2 * std::uint64_t{*length}) {
        VpnNoteWindowsPath(windows_path::TunnelKeyFailed);
        return answer(NtStatus::Unsuccessful);
    }
    const auto blocks = r.buffer.subspan(kKeyRequestSize, 2 * std::size_t{*length});
    return VpnTunnelKeyRequest(r.buffer.first(kKeyRequestSize), blocks.first(*length), blocks.last(*length));
}

ControlAnswer tunnel_unkey(ControlRequest& r) {
    const auto length = key_block_length(r);
    if (!length)
        return answer(NtStatus::Unsuccessful);
    const std::uint64_t answer_size = kKeyRequestSize + 2 * std::uint64_t{*length};
    if (std::uint64_t{r.output_length} < answer_size || r.buffer.size() < answer_size) {
        VpnNoteWindowsPath(windows_path::TunnelKeyFailed);
        return answer(NtStatus::Unsuccessful);
    }
    const auto blocks = r.buffer.subspan(kKeyRequestSize, 2 * std::size_t{*length});
    ControlAnswer result =
        VpnTunnelUnkeyRequest(r.buffer.first(kKeyRequestSize), blocks.first(*length), blocks.last(*length));
    if (result.status == NtStatus::Success)
        result.transferred = static_cast<std::uint32_t>(answer_size);
    return result;
}

ControlAnswer proxy_add(ControlRequest& r) {
    return by_result(VpnProxyAdd(record_of<ProxyRequest>(r)));
}

// The 44-byte form lacks the bytes received from the second peer: they count as 0.
ControlAnswer proxy_control(ControlRequest& r) {
    constexpr std::uint32_t kWithAnswer = 48;
    constexpr std::uint32_t kWithout = 44;
    const bool first_form = r.input_length == kWithAnswer && r.output_length == kWithAnswer;
    const bool second_form = r.input_length == kWithout && r.output_length == 0;
    if (!first_form && !second_form)
        return answer(NtStatus::InfoLengthMismatch);
    std::array<std::uint8_t, sizeof(ProxyRequest)> bytes{};
    std::copy_n(r.buffer.begin(), r.input_length, bytes.begin());
    const auto request = *wire::load<ProxyRequest>(bytes, 0);
    if (VpnProxyControl(request) != ProxyResult::Done)
        return answer(NtStatus::Unsuccessful);
    return {NtStatus::Success, first_form ? kWithAnswer : 0};
}

ControlAnswer cluster_command(ControlRequest& r) {
    constexpr std::uint64_t kHead = 8;
    const auto payload = wire::load<wire::le32>(input_of(r), 4);
    if (std::uint64_t{r.input_length} != kHead + std::uint64_t{*payload})
        return answer(NtStatus::InfoLengthMismatch);
    const auto command = wire::load<wire::le32>(input_of(r), 0);
    return answer(ClusterCommandRequest(*command, input_of(r).subspan(kHead)));
}

ControlAnswer cluster_set(ControlRequest& r) {
    return answer(ClusterSetRequest(input_of(r)));
}

ControlAnswer conndb_request(ControlRequest& r) {
    if (r.open->capture_queue == 0) {
        VpnNoteWindowsPath(windows_path::ConndbWithoutQueue);
        return answer(NtStatus::Unsuccessful);
    }
    auto record = record_of<ConnDbRequest>(r);
    if (ConnDbHandleRequest(record, r.open->capture_queue) != ConnDbResult::Done)
        return answer(NtStatus::Unsuccessful);
    wire::store(r.buffer, 0, record);
    return {NtStatus::Success, sizeof(record)};
}

// --- reserved rows ----------------------------------------------------------------------------

ControlAnswer not_supported(ControlRequest&) {
    return answer(NtStatus::NotSupported);
}
ControlAnswer unsuccessful(ControlRequest&) {
    return answer(NtStatus::Unsuccessful);
}
ControlAnswer reserved_noted(ControlRequest&) {
    VpnNoteWindowsPath(windows_path::ReservedControl);
    return answer(NtStatus::Unsuccessful);
}
ControlAnswer access_denied(ControlRequest&) {
    return answer(NtStatus::AccessDenied);
}

using enum LengthRule;
constexpr auto O = Access::Owner;
constexpr auto G = Access::Group;
constexpr auto kFail = NtStatus::Unsuccessful;

constexpr ControlRow Row(Ioctl function, const char* name, Access access, LengthRule input_rule,
                         std::uint32_t input, LengthRule output_rule, std::uint32_t output,
                         ControlHandler handler, NtStatus length_failure = NtStatus::InfoLengthMismatch,
                         std::int8_t length_path = -1) {
    return {static_cast<std::uint32_t>(function),
            name,
            access,
            input_rule,
            input,
            output_rule,
            output,
            handler,
            length_failure,
            length_path};
}

// Every function number the driver knows, in order.
constexpr std::array kRows = {
    Row(Ioctl::BlockhostAdd, "BLOCKHOST_ADD", O, Exactly, 16, Any, 0, blockhost_add),
    Row(Ioctl::BlockhostFlush, "BLOCKHOST_FLUSH", O, Any, 0, Any, 0, blockhost_flush),
    Row(Ioctl::BlockhostRemove, "BLOCKHOST_REMOVE", O, Exactly, 16, Exactly, 16, blockhost_remove),
    Row(Ioctl::BlockhostQuery, "BLOCKHOST_QUERY", O, Exactly, 16, Exactly, 16, blockhost_query),
    Row(Ioctl::CaptureSetFilter, "CAPTURE_SET_FILTER", O, AtLeast, 296, Any, 0, capture_set_filter),
    Row(Ioctl::FilterAdd, "FILTER_ADD", O, Exactly, 40, Any, 0, filter_add),
    Row(Ioctl::FilterFlush, "FILTER_FLUSH", O, Any, 0, Any, 0, filter_flush),
    Row(Ioctl::FilterDisableFrag, "FILTER_DISABLE_FRAG", O, Any, 0, Any, 0, frag_off),
    Row(Ioctl::FilterEnableFrag, "FILTER_ENABLE_FRAG", O, Any, 0, Any, 0, frag_on),
    Row(Ioctl::FilterDisableRst, "FILTER_DISABLE_RST", O, Any, 0, Any, 0, rst_off),
    Row(Ioctl::FilterEnableRst, "FILTER_ENABLE_RST", O, Any, 0, Any, 0, rst_on),
    Row(Ioctl::VpnDisable, "VPN_DISABLE", O, Any, 0, Any, 0, vpn_disable),
    Row(Ioctl::VpnEnable, "VPN_ENABLE", O, Any, 0, Any, 0, vpn_enable),
    Row(Ioctl::GroupAdd, "GROUP_ADD", O, Exactly, 20, Any, 0, group_add),
    Row(Ioctl::GroupFlush, "GROUP_FLUSH", O, Any, 0, Any, 0, group_flush),
    Row(Ioctl::ReservedC10, "(reserved)", O, Any, 0, Any, 0, not_supported),
    Row(Ioctl::FastpathSetOption, "FASTPATH_SET_OPTION", O, AtLeast, 2, Any, 0, fastpath_set_option),
    Row(Ioctl::FastpathAdd, "FASTPATH_ADD", O, AtLeast, 144, Any, 0, fastpath_add),
    Row(Ioctl::FastpathExists, "FASTPATH_EXISTS", O, AtLeast, 8, Any, 0, fastpath_exists),
    Row(Ioctl::FastpathDelete, "FASTPATH_DELETE", O, AtLeast, 8, Any, 0, fastpath_delete),
    Row(Ioctl::FastpathClose, "FASTPATH_CLOSE", O, AtLeast, 8, Any, 0, fastpath_close),
    Row(Ioctl::PortControl, "PORT_CONTROL", G, AtLeast, 12, Any, 0, port_control),
    Row(Ioctl::TranspPortsAdd, "TRANSP_PORTS_ADD", O, Exactly, 12, Any, 0, transp_ports_add),
    Row(Ioctl::TranspPortsRemove, "TRANSP_PORTS_REMOVE", O, Exactly, 12, Any, 0, transp_ports_remove),
    Row(Ioctl::ProxyarpAdd, "PROXYARP_ADD", O, Exactly, 12, Any, 0, proxyarp_add),
    Row(Ioctl::ProxyarpFlush, "PROXYARP_FLUSH", O, Any, 0, Any, 0, proxyarp_flush),
    Row(Ioctl::ProxyarpQuery, "PROXYARP_QUERY", O, Exactly, 12, Exactly, 12, proxyarp_query),
    Row(Ioctl::ProxyarpPurgeMarked, "PROXYARP_PURGE_MARKED", O, Any, 0, Any, 0, proxyarp_purge_marked),
    Row(Ioctl::ProxyarpMarkAll, "PROXYARP_MARK_ALL", O, Any, 0, Any, 0, proxyarp_mark_all),
    Row(Ioctl::FastpathPurge, "FASTPATH_PURGE", O, Any, 0, Any, 0, fastpath_purge),
    Row(Ioctl::SetIfParms, "SET_IF_PARMS", O, AtLeast, 52, Any, 0, set_if_parms),
    Row(Ioctl::SpoofAdd, "SPOOF_ADD", O, Exactly, 12, Any, 0, spoof_add),
    Row(Ioctl::SpoofFlush, "SPOOF_FLUSH", O, Any, 0, Any, 0, spoof_flush),
    Row(Ioctl::StatsDescribe, "STATS_DESCRIBE", G, AtLeast, 76, AtLeast, 76, stats_describe),
    Row(Ioctl::StatsGetValues, "STATS_GET_VALUES", G, AtLeast, 76, AtLeast, 76, stats_get),
    Row(Ioctl::StatsSetValues, "STATS_SET_VALUES", G, AtLeast, 76, Any, 0, stats_set),
    Row(Ioctl::SynfloodSetParams, "SYNFLOOD_SET_PARAMS", O, Exactly, 16, Any, 0, synflood_set_params),
    Row(Ioctl::TranspLookup, "TRANSP_LOOKUP", O, Exactly, 64, Exactly, 64, transp_lookup),
    Row(Ioctl::TranspAdd, "TRANSP_ADD", O, Exactly, 64, Any, 0, transp_add),
    Row(Ioctl::TunnelAdd, "TUNNEL_ADD", O, Exactly, 320, Any, 0, VpnTunnelAddRow),
    Row(Ioctl::TunnelFlush, "TUNNEL_FLUSH", O, Any, 0, Any, 0, VpnTunnelFlushRow),
    Row(Ioctl::TunnelDelete, "TUNNEL_DELETE", O, Exactly, 4, Any, 0, VpnTunnelDeleteRow),
    Row(Ioctl::ReservedC2B, "(reserved)", O, Any, 0, Any, 0, reserved_noted),
    Row(Ioctl::TunnelKey, "TUNNEL_KEY", O, AtLeast, 56, AtLeast, 56, tunnel_key, kFail,
        windows_path::TunnelKeyFailed),
    Row(Ioctl::TunnelUnkey, "TUNNEL_UNKEY", O, Exactly, 56, AtLeast, 56, tunnel_unkey, kFail,
        windows_path::TunnelKeyFailed),
    Row(Ioctl::TunnelQuery, "TUNNEL_QUERY", O, Exactly, 56, AtLeast, 56, VpnTunnelQueryRow, kFail,
        windows_path::TunnelQueryFailed),
    Row(Ioctl::ConfigBlockSet, "CONFIG_BLOCK_SET", O, Exactly, 472, Any, 0, config_block_set),
    Row(Ioctl::TunnelLookup, "TUNNEL_LOOKUP", O, Exactly, 80, Exactly, 80, VpnTunnelLookupRow),
    Row(Ioctl::ProxyAdd, "PROXY_ADD", O, Exactly, 48, Exactly, 0, proxy_add),
    Row(Ioctl::ProxyControl, "PROXY_CONTROL", O, AtLeast, 44, Any, 0, proxy_control),
    Row(Ioctl::ClusterCommand, "CLUSTER_COMMAND", O, AtLeast, 8, Any, 0, cluster_command),
    Row(Ioctl::ReservedC34, "(reserved)", O, Any, 0, Any, 0, unsuccessful),
    Row(Ioctl::ReservedC35, "(reserved)", O, Any, 0, Any, 0, reserved_noted),
    Row(Ioctl::KcryptSetParams, "KCRYPT_SET_PARAMS", O, Exactly, 32, Any, 0, VpnKcryptSetParamsRow, kFail,
        windows_path::KcryptSetLength),
    Row(Ioctl::KcryptGetParams, "KCRYPT_GET_PARAMS", O, AtLeast, 32, Any, 0, VpnKcryptGetParamsRow, kFail,
        windows_path::KcryptGetShort),
    Row(Ioctl::ClusterSet, "CLUSTER_SET", O, AtLeast, 32, Any, 0, cluster_set),
    Row(Ioctl::ConndbRequest, "CONNDB_REQUEST", O, Exactly, 132, Exactly, 132, conndb_request),
    Row(Ioctl::DumpRequest, "DUMP_REQUEST", O, Exactly, 36, Any, 0, dump_request),
    Row(Ioctl::TranspPortsLoad, "TRANSP_PORTS_LOAD", O, AtLeast, 12, Any, 0, transp_ports_load),
    Row(Ioctl::ShortlivedPorts, "SHORTLIVED_PORTS", O, AtLeast, 12, Any, 0, shortlived_ports),
    Row(Ioctl::TunnelDump, "TUNNEL_DUMP", O, Any, 0, AtLeast, 4, VpnTunnelDumpRow, NtStatus::BufferTooSmall),
    Row(Ioctl::ReservedD01, "(reserved)", O, Any, 0, Any, 0, access_denied),
    Row(Ioctl::CaptureQueueId, "CAPTURE_QUEUE_ID", G, Any, 0, Exactly, 4, capture_queue_id),
    Row(Ioctl::CryptoRingInfo, "CRYPTO_RING_INFO", O, Any, 0, AtLeast, 16, VpnCryptoRingInfoRow),
    Row(Ioctl::InterfaceGet, "INTERFACE_GET", G, AtLeast, 4, Any, 0, interface_get),
    Row(Ioctl::SetEventHandles, "SET_EVENT_HANDLES", O, Any, 0, Any, 0, unsuccessful),
    Row(Ioctl::ReservedD06, "(reserved)", O, Any, 0, Any, 0, unsuccessful),
    Row(Ioctl::SetDnsServers, "SET_DNS_SERVERS", O, Any, 0, Any, 0, unsuccessful),
};

constexpr bool Sorted() {
    for (std::size_t i = 1; i < kRows.size(); ++i)
        if (kRows[i - 1].function >= kRows[i].function)
            return false;
    return true;
}
static_assert(Sorted(), "rows are looked up by binary search");

bool length_ok(LengthRule rule, std::uint32_t bound, std::uint32_t length) {
    switch (rule) {
        case Any:
            return true;
        case Exactly:
            return length == bound;
        case AtLeast:
            return length >= bound;
    }
    return false;
}

bool may_send(const ControlRow& row, Caller caller) {
    return caller == Caller::Owner || (caller == Caller::Group && row.access == Access::Group);
}

// The stats paths a group member may set, found through the tree so that every spelling the
// tree accepts for them is accepted here too.
constexpr std::array<std::string_view, 3> kGroupSettable = {
    "Global/FirewallType",
    "Callout/Port_Control",
    "Global/Allow_Packets_From_Recent_Hosts",
};

}  // namespace

std::string_view VpnDeviceName(DeviceKind device) {
    switch (device) {
        case DeviceKind::Vpn:
            return "Vpn";
        case DeviceKind::VpnPacket:
            return "VpnPacket";
        case DeviceKind::VpnLog:
            return "VpnLog";
        case DeviceKind::VpnIoctl:
            return "VpnIoctl";
    }
    return {};
}

DriverLink& VpnDriverLink() {
    return g_link;
}

void VpnNoteWindowsPath(std::uint8_t bit) {
    if (g_link.note_windows_path != nullptr)
        g_link.note_windows_path(bit);
}

void VpnDeviceSetReady(bool ready) {
    g_ready.store(ready, std::memory_order_release);
}

bool VpnDeviceReady() {
    return g_ready.load(std::memory_order_acquire);
}

std::span<const ControlRow> VpnControlRows() {
    return kRows;
}

const ControlRow* VpnControlRow(std::uint32_t code) {
    const std::uint32_t function = VpnControlFunction(code);
    const auto found =
        std::lower_bound(kRows.begin(), kRows.end(), function,
                         [](const ControlRow& row, std::uint32_t f) { return row.function < f; });
    return found != kRows.end() && found->function == function ? &*found : nullptr;
}

NtStatus VpnDeviceOpenAllowed(DeviceKind device, Caller caller) {
    if (caller == Caller::Owner || (caller == Caller::Group && device == DeviceKind::VpnIoctl))
        return NtStatus::Success;
    return NtStatus::AccessDenied;
}

bool VpnGroupMaySet(std::string_view path) {
    const StatRow* row = VpnStatsLookup(path, false);
    if (row == nullptr)
        return false;
    return std::any_of(kGroupSettable.begin(), kGroupSettable.end(),
                       [row](std::string_view allowed) { return VpnStatsLookup(allowed, false) == row; });
}

ControlAnswer VpnControlDispatch(ControlRequest& request) {
    if (!VpnDeviceReady()) {
        c_not_ready.hit();
        return answer(NtStatus::DeviceNotReady);
    }
    ControlAnswer result = answer(NtStatus::NotImplemented);
    const ControlRow* row = VpnControlRow(request.code);
    const std::uint64_t needed = std::max(request.input_length, request.output_length);
    if (row == nullptr) {
        result = answer(NtStatus::NotImplemented);
    } else if (request.open == nullptr || !may_send(*row, request.open->caller)) {
        c_refused.hit();
        result = answer(NtStatus::AccessDenied);
    } else if (request.buffer.size() < needed ||
               !length_ok(row->input_rule, row->input, request.input_length) ||
               !length_ok(row->output_rule, row->output, request.output_length)) {
        if (row->length_path >= 0)
            VpnNoteWindowsPath(static_cast<std::uint8_t>(row->length_path));
        result = answer(row->length_failure);
    } else if (row->handler != nullptr) {
        result = row->handler(request);
    }
    // Whatever a handler says, no more than the caller has room for goes back.
    result.transferred = std::min(result.transferred, request.output_length);
    if (result.status != NtStatus::Success) {
        c_failed.hit();
        result.transferred = 0;
    }
    return result;
}

}  // namespace korvell::engine
