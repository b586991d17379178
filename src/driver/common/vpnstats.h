// The parameter tree: every tunable value and counter of the driver, listed, read and written
// by path ("Global/FirewallType") from user space. Modules register tables of fixed rows under
// a section node; a row points at the module's own variable, so the packet path reads and
// counts without touching the tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/common/param.h"
#include "driver/common/status.h"
#include "driver/common/vpnrwlock.h"
#include "platform/wire.h"

namespace korvell::engine {

struct VpnPacket;

enum class StatType : char {
    Node = 'N',
    Bool = 'B',
    Char = 'C',
    Int = 'I',
    Long = 'L',
    Hex = 'H',
    Address = 'A',
    Quad = 'Q',
    String = 'S',  // read only; the row's value is the string's address
};

enum class StatsResult : std::uint32_t {
    Ok = 0,
    NotFound = 6,
    Refused = 7,
};

struct StatRow;

// A row's getter/setter: the value address for the row in its context (the parent of a leaf,
// or the node being read), or null when there is no such value. `new_value` is null for a get;
// for a set it holds the full size of the row's type.
using StatFunction = void* (*)(StatRow& row, StatRow* context, const std::uint8_t* new_value);

inline constexpr std::uint32_t kStatWritable = 1u << 0;

struct StatRow {
    StatRow* link = nullptr;  // next sibling, set when registered
    const char* name = nullptr;
    StatType type = StatType::Node;
    StatRow* children = nullptr;
    void* value = nullptr;  // or, for field-getter rows, the value's offset in the context object
    StatFunction function = nullptr;
    std::uint32_t flags = 0;

    bool writable() const { return (flags & kStatWritable) != 0; }
};

// Row makers for the tables.
inline StatRow StatNode(const char* name) {
    return {nullptr, name, StatType::Node, nullptr, nullptr, nullptr, 0};
}
template <typename T>
StatRow StatValue(const char* name, StatType type, Param<T>& value, bool writable) {
    return {nullptr, name, type, nullptr, value.address(), nullptr, writable ? kStatWritable : 0};
}
inline StatRow StatString(const char* name, const char* text) {
    return {nullptr, name, StatType::String, nullptr, const_cast<char*>(text), nullptr, 0};
}
// A row read through the field getter: `offset` is the value's place in the object that the
// context node's value points to.
StatRow StatField(const char* name, StatType type, std::size_t offset, bool writable);
// The getter used by StatField rows.
void* VpnStatsFieldGetter(StatRow& row, StatRow* context, const std::uint8_t* new_value);

// The node or row for a path (empty: the root), creating missing nodes when asked.
StatRow* VpnStatsLookup(std::string_view path, bool create);
// Adds each row, up to the first without a name, as a child of the node.
void VpnStatsRegisterTable(StatRow& node, std::span<StatRow> rows);
void VpnStatsAddChild(StatRow& node, StatRow& row);
void VpnStatsRemoveChild(StatRow& node, StatRow& row);
// Attaches a function to an existing row; false when the path names none.
bool VpnStatsSetFunction(std::string_view path, StatFunction function);

// One request of STATS_DESCRIBE, STATS_GET_VALUES or STATS_SET_VALUES: for a describe or get,
// `buffer` is the caller's whole output area; for a set, the value bytes it sent. bytes_used
// receives the bytes written (describe, get) or consumed (set).
struct StatsRequest {
    std::string_view path;
    std::span<std::uint8_t> buffer;
    std::uint32_t bytes_used = 0;
};
StatsResult VpnStatsDescribe(StatsRequest& request);
StatsResult VpnStatsGetValues(StatsRequest& request);
StatsResult VpnStatsSetValues(StatsRequest& request);

// The request record as user space sends it: the path, the bytes used and the buffer size,
// a pointer slot, then the value bytes.
struct DrvParamReq {
    std::array<char, 64> name;
    wire::le32 bytes_used;
    wire::le32 buffer_size;
    wire::le32 buffer;
};
static_assert(sizeof(DrvParamReq) == 76);

// The three control requests on the system buffer that carries a DrvParamReq head and its
// value bytes, with the input and output lengths of the request. Every length is checked in
// 64 bits against the head's fields, the path ends within its 64 bytes, and nothing is read or
// answered beyond the lengths. With `ignore_loopback_multicast` (an adapter option), a set of
// any path ending in LoopbackMacMulticast succeeds and changes nothing.
enum class StatsOperation : std::uint8_t { Describe, Get, Set };
struct StatsControlAnswer {
    NtStatus status;
    std::uint32_t transferred;
};
StatsControlAnswer VpnStatsControl(StatsOperation operation, std::span<std::uint8_t> system_buffer,
                                   std::uint32_t input_length, std::uint32_t output_length,
                                   bool ignore_loopback_multicast = false);

// Byte sums behind Global/Transmit_Rate and Global/Receive_Rate.
void VpnStatsCountReceived(const VpnPacket& packet);
void VpnStatsCountSent(const VpnPacket& packet);

// Creates the tree and registers the engine's own sections; the stop forgets every row.
void VpnStatsInit();
void VpnStatsShutdown();

// The engine's sections. Each field is what its row shows; defaults are set by the start.
struct GlobalParams {
    Param32 unusual_paths;
    Param32 disable_kernel_proxy_mask;
    Param8 filter_frag_enabled;
    Param8 filter_tcprst_enabled;
    Param8 log_all_inbound_packets;
    Param8 log_all_outbound_packets;
    Param8 force_forward_icmp;
    Param8 dont_check_same_interface;
    Param8 portcheck_enabled;
    Param8 flagcheck_enabled;
    Param8 order_packet_decryption;
    Param8 dont_log_packets;
    Param8 allow_icmp_exiting_tunnel;
    Param8 verify_packet_exiting_tunnel;
    Param32 fastpath_garbage_time;
    Param32 transparency_garbage_time;
    Param32 fragment_cleanup_time;
    Param32 portcontrol_cleanup_time;
    Param32 fastpath_cleanup_time;
    Param32 transparency_cleanup_time;
    Param32 conn_establishment_time;
    Param32 tunnel_record_count;
    Param32 fastpath_rule_count;
    Param32 fastpath_record_count;
    Param32 transparency_record_count;
    Param32 connection_record_count;
    Param32 wildsrcport_record_count;
    Param32 matchdst_record_count;
    Param32 lock_timeout_count;
    Param32 lock_retry_count;
    Param32 internal_error_count;
    Param32 kernel_thread_count;
    Param32 bad_memory_count;
    Param32 current_memory;
    Param32 max_memory;
    Param32 max_user_queue_memory;
    Param32 min_user_queue_memory;
    Param32 portscan_max_port;
    Param32 forward_filter_set_id;
    Param32 forward_rt_cache_timeout;
    Param32 forward_discards_count;
    Param32 forward_packet_count;
    Param64 forward_byte_count;
    Param32 udp_fastpath_transfer_count;
    Param32 outbound_spoofed_packets;
    Param32 decrypted_fragmented_packets;
    Param32 encrypted_fragmented_packets;
    Param8 tunnel_fragment_before;
    Param32 tunnel_do_pmtu;
    Param32 tunnel_headers_size;
    Param32 polled_shared_memory;
    Param8 firewall_up;
    Param8 firewall_type;  // 'M' mobile, 'F' firewall; the first nonzero value set sticks
    Param8 allow_unknown_ip_options;
    Param8 allow_packets_from_recent_hosts;
    Param32 recent_host_timeout;
    Param32 max_tcp_connections;
    Param32 tcp_idle_timeout;
    Param32 shortlived_tcp_idle_timeout;
    Param8 tcp_checksum_enabled;
    Param8 tight_address_spacing;
    Param32 transmit_rate;
    Param32 receive_rate;
    Param32 debug_level;
    Param32 log_level;
};

// One switch a handler family; a handler whose switch is 0 passes every packet.
struct CalloutParams {
    Param32 syn_flood_alg;
    Param8 packet_tracing;
    Param8 proxy_arp;
    Param8 interface_filter;
    Param8 forwarding_filter;
    Param8 block_host;
    Param8 spoof_check;
    Param8 vpn_tunneling;
    Param8 raw_packet_capture;
    Param8 port_control;
    Param8 fastpath;
    Param8 connection_database;
    Param8 check_transparency;
    Param8 tcp_transparency;
    Param8 no_ip_forwarding;
    Param8 clustering;
};

struct CryptoParams {
    Param32 compression_skip_count;
    Param8 validate_esp_pad_contents;
    Param8 clear_inner_packet_df;
    Param8 clear_outer_packet_df;
    Param32 replay_window_size;   // bits, a multiple of 32 up to 512
    Param32 replay_window_words;  // replay_window_size / 32
    Param32 kernel_decrypt_failures;
    Param32 kernel_decompressed_packets;
    Param32 user_decrypted_packets_queued;
    Param32 kernel_decrypted_packets;
    Param32 kernel_encrypt_failures;
    Param32 kernel_compressed_packets;
    Param32 user_encrypted_packets_queued;
    Param32 kernel_encrypted_packets;
    Param8 hardware_encryption_disabled;
    Param32 hardware_encryption_available;
};

struct FragmentationStats {
    Param32 chains_purged;
    Param32 chains_timed_out;
    Param32 chains_discarded;
    Param32 fragments_bad;
    Param32 fragments_discarded;
    Param32 fragments_created;
    Param32 fragments_received;
    Param32 packets_discarded;
    Param32 packets_fragmented;
    Param32 packets_reassembled;
};

// Sticky bits of Global/UnusualPaths set by the engine core (each stays set once set).
enum class UnusualPath : std::uint32_t {
    CompressNoInterface = 0,
    LzsCompressFailed = 1,
    DecompressNoInterface = 2,
    LzsOutputTooBig = 3,
    LzsDecompressFailed = 4,
    DeflateOutputTooBig = 5,
    DeflateFailed = 6,
    ReturnUnknownTunnel = 7,
    TunnelTreesFailed = 8,
    ConnDbUnusualRequest = 9,  // a connection request marked unusual, or an idle time-out over a day
    RedirectConflict = 18,     // a transparency redirect's template answered a conflict
    EncapsulateNoInterface = 20,
    GatewayNoInterface = 21,
    UdpEncapsulationMismatch = 22,
    CompressedCaptureFailed = 23,
    SequenceWithoutTunnel = 24,
    DecapsulatePullupFailed = 25,
    TunnelIcmpSentUp = 26,
};
void VpnNoteUnusualPath(UnusualPath bit);

extern GlobalParams g_global;
extern CalloutParams g_callout;
extern CryptoParams g_crypto;
extern FragmentationStats g_fragmentation;

}  // namespace korvell::engine
