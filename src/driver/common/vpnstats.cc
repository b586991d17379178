// The parameter tree: nodes and rows, the path walk, describe/get/set with every access bounded
// by the caller's buffer, and the engine's own sections.
#include "driver/common/vpnstats.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/common/vpnmem.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpntimer.h"

namespace korvell::engine {

GlobalParams g_global;
CalloutParams g_callout;
CryptoParams g_crypto;
FragmentationStats g_fragmentation;

namespace {

constexpr std::size_t kDescribeReserve = 64;  // room a describe keeps free before each entry
constexpr std::uint32_t kReplayWindowStep = 32;
constexpr std::uint32_t kReplayWindowMax = 512;

struct Tree {
    VpnRwLock lock;
    StatRow root{nullptr, "", StatType::Node, nullptr, nullptr, nullptr, 0};
    std::atomic<bool> alive{false};
};
Tree g_tree;

// A byte sum and the rate it last gave, for Transmit_Rate and Receive_Rate.
struct Rate {
    Param64 sum;
    Param32 last_second;
    Param32& value;
};
Rate g_transmit{{}, {}, g_global.transmit_rate};
Rate g_receive{{}, {}, g_global.receive_rate};

std::size_t ValueSize(StatType type) {
    switch (type) {
        case StatType::Bool:
        case StatType::Char:
            return 1;
        case StatType::Int:
        case StatType::Long:
        case StatType::Hex:
        case StatType::Address:
            return 4;
        case StatType::Quad:
            return 8;
        default:
            return 0;
    }
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool NameMatches(std::string_view element, const char* name) {
    std::size_t index = 0;
    for (; index < element.size(); ++index)
        if (name[index] == '\0' || Lower(name[index]) != Lower(element[index]))
            return false;
    return name[index] == '\0';
}

StatRow* FindChild(StatRow& node, std::string_view element) {
    for (auto* child = node.children; child != nullptr; child = child->link)
        if (NameMatches(element, child->name))
            return child;
    return nullptr;
}

void LinkFront(StatRow& node, StatRow& row) {
    row.link = node.children;
    node.children = &row;
}

// A node made on demand: the row and a copy of its name in one engine block.
StatRow* NewNode(StatRow& parent, std::string_view name) {
    auto* block =
        static_cast<std::uint8_t*>(VpnMemAlloc(sizeof(StatRow) + name.size() + 1, PoolType::Generic));
    if (block == nullptr)
        return nullptr;
    auto* text = reinterpret_cast<char*>(block + sizeof(StatRow));
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    auto* row = new (block) StatRow{nullptr, text, StatType::Node, nullptr, nullptr, nullptr, 0};
    LinkFront(parent, *row);
    return row;
}

struct Found {
    StatRow* parent = nullptr;
    StatRow* row = nullptr;
};

// The walk: every element but the last must name a node.
Found Walk(std::string_view path, bool create) {
    if (path.empty())
        return {nullptr, &g_tree.root};
    StatRow* node = &g_tree.root;
    while (true) {
        const auto slash = path.find('/');
        const auto element = path.substr(0, slash);
        auto* child = FindChild(*node, element);
        if (child == nullptr && create && !element.empty())
            child = NewNode(*node, element);
        if (slash == std::string_view::npos)
            return {node, child};
        if (child == nullptr || child->type != StatType::Node)
            return {};
        node = child;
        path.remove_prefix(slash + 1);
    }
}

void* ValueAddress(StatRow& row, StatRow* context, const std::uint8_t* new_value) {
    if (row.function != nullptr)
        return row.function(row, context, new_value);
    return row.value;
}

// One value at the cursor: Ok, NotFound or Refused; the cursor moves past what was transferred.
StatsResult Transfer(StatRow& row, StatRow* context, std::span<std::uint8_t> area, std::size_t& cursor,
                     bool set) {
    const auto rest = area.subspan(cursor);
    if (row.type == StatType::Node)
        return set ? StatsResult::Refused : StatsResult::Ok;
    if (row.type == StatType::String) {
        if (set)
            return StatsResult::Refused;
        const auto* text = static_cast<const char*>(ValueAddress(row, context, nullptr));
        if (text == nullptr)
            return StatsResult::NotFound;
        if (rest.empty())
            return StatsResult::Ok;
        const auto length = std::min(std::strlen(text) + 1, rest.size());
        std::memcpy(rest.data(), text, length);
        rest[length - 1] = 0;
        cursor += length;
        return StatsResult::Ok;
    }
    const auto size = ValueSize(row.type);
    if (size == 0)
        return set ? StatsResult::Refused : StatsResult::Ok;
    // The size is checked before the row's function sees the new value: a setter never reads
    // beyond the bytes the caller sent.
    if (size > rest.size())
        return StatsResult::Ok;  // left out, without error
    auto* value = static_cast<std::uint8_t*>(ValueAddress(row, context, set ? rest.data() : nullptr));
    if (value == nullptr)
        return StatsResult::NotFound;
    if (!set) {
        if (row.type == StatType::Bool)
            rest[0] = std::atomic_ref<std::uint8_t>(*value).load(std::memory_order_relaxed) != 0 ? 1 : 0;
        else
            std::memcpy(rest.data(), value, size);
        cursor += size;
        return StatsResult::Ok;
    }
    if (row.type == StatType::Bool) {
        const std::uint8_t wanted = rest[0] != 0 ? 1 : 0;
        auto current = std::atomic_ref<std::uint8_t>(*value);
        if (row.writable())
            current.store(wanted, std::memory_order_relaxed);
        else if ((current.load(std::memory_order_relaxed) != 0 ? 1 : 0) != wanted)
            return StatsResult::Refused;
    } else if (row.writable()) {
        std::memcpy(value, rest.data(), size);
    } else if (std::memcmp(value, rest.data(), size) != 0) {
        return StatsResult::Refused;
    }
    cursor += size;
    return StatsResult::Ok;
}

StatsResult TransferPath(StatsRequest& request, bool set) {
    const auto found = Walk(request.path, false);
    if (found.row == nullptr)
        return StatsResult::NotFound;
    auto area = request.buffer;
    if (set)
        area = area.first(std::min<std::size_t>(request.bytes_used, area.size()));
    std::size_t cursor = 0;
    auto result = StatsResult::Ok;
    if (found.row->type == StatType::Node) {
        for (auto* child = found.row->children; child != nullptr && result == StatsResult::Ok;
             child = child->link)
            result = Transfer(*child, found.row, area, cursor, set);
    } else {
        result = Transfer(*found.row, found.parent, area, cursor, set);
    }
    request.bytes_used = static_cast<std::uint32_t>(cursor);
    return result;
}

// FirewallType: writable while 0; the first nonzero value set sticks. The flag changes only on
// a set, which holds the tree exclusively.
void* WriteOnce(StatRow& row, StatRow*, const std::uint8_t* new_value) {
    auto* value = static_cast<std::uint8_t*>(row.value);
    if (new_value != nullptr && std::atomic_ref<std::uint8_t>(*value).load(std::memory_order_relaxed) != 0)
        row.flags &= ~kStatWritable;
    return value;
}

void* ReadRate(Rate& rate) {
    const auto now = VpnClockNow();
    const auto elapsed = static_cast<std::int32_t>(now - rate.last_second.get());
    if (elapsed > 0) {
        const auto sum =
            std::atomic_ref<std::uint64_t>(*rate.sum.address()).exchange(0, std::memory_order_relaxed);
        rate.value = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(sum / static_cast<std::uint32_t>(elapsed), UINT32_MAX));
        rate.last_second = now;
    }
    return rate.value.address();
}

void* TransmitRate(StatRow&, StatRow*, const std::uint8_t* new_value) {
    return new_value != nullptr ? g_transmit.value.address() : ReadRate(g_transmit);
}
void* ReceiveRate(StatRow&, StatRow*, const std::uint8_t* new_value) {
    return new_value != nullptr ? g_receive.value.address() : ReadRate(g_receive);
}

// Replay Window Size: a multiple of 32 bits up to 512; the window's words follow it.
void* ReplayWindowSize(StatRow&, StatRow*, const std::uint8_t* new_value) {
    if (new_value != nullptr) {
        std::uint32_t bits;
        std::memcpy(&bits, new_value, sizeof(bits));
        if (bits % kReplayWindowStep != 0 || bits > kReplayWindowMax)
            return nullptr;
        g_crypto.replay_window_words = bits / kReplayWindowStep;
    }
    return g_crypto.replay_window_size.address();
}

template <typename T>
StatRow Row(const char* name, StatType type, Param<T>& value, bool writable = false) {
    return StatValue(name, type, value, writable);
}
constexpr bool kWrite = true;

StatRow g_global_rows[] = {
    Row("UnusualPaths", StatType::Long, g_global.unusual_paths),
    Row("Disable_Kernel_Proxy_Mask", StatType::Int, g_global.disable_kernel_proxy_mask, kWrite),
    Row("Filter_Frag_Enabled", StatType::Bool, g_global.filter_frag_enabled, kWrite),
    Row("Filter_TcpRst_Enabled", StatType::Bool, g_global.filter_tcprst_enabled, kWrite),
    Row("Log_All_Inbound_Packets", StatType::Bool, g_global.log_all_inbound_packets, kWrite),
    Row("Log_All_Outbound_Packets", StatType::Bool, g_global.log_all_outbound_packets, kWrite),
    Row("Force_Forward_Icmp", StatType::Bool, g_global.force_forward_icmp, kWrite),
    Row("Dont_Check_Same_Interface", StatType::Bool, g_global.dont_check_same_interface, kWrite),
    Row("Portcheck_Enabled", StatType::Bool, g_global.portcheck_enabled, kWrite),
    Row("Flagcheck_Enabled", StatType::Bool, g_global.flagcheck_enabled, kWrite),
    Row("Order_Packet_Decryption", StatType::Bool, g_global.order_packet_decryption, kWrite),
    Row("Dont_Log_Packets", StatType::Bool, g_global.dont_log_packets, kWrite),
    Row("Allow_Icmp_Exiting_Tunnel", StatType::Bool, g_global.allow_icmp_exiting_tunnel, kWrite),
    Row("Verify_Packet_Exiting_Tunnel", StatType::Bool, g_global.verify_packet_exiting_tunnel, kWrite),
    Row("FastPath_Garbage_Time (min)", StatType::Int, g_global.fastpath_garbage_time, kWrite),
    Row("Transparency_Garbage_Time (min)", StatType::Int, g_global.transparency_garbage_time, kWrite),
    Row("Fragment_Cleanup_Time (sec)", StatType::Int, g_global.fragment_cleanup_time, kWrite),
    Row("PortControl_Cleanup_Time (sec)", StatType::Int, g_global.portcontrol_cleanup_time),
    Row("FastPath_Cleanup_Time (sec)", StatType::Int, g_global.fastpath_cleanup_time, kWrite),
    Row("Transparency_Cleanup_Time (sec)", StatType::Int, g_global.transparency_cleanup_time, kWrite),
    Row("Conn_Establishment_Time (sec)", StatType::Int, g_global.conn_establishment_time, kWrite),
    Row("Tunnel_Record_Count", StatType::Int, g_global.tunnel_record_count),
    Row("FastPath_Rule_Count", StatType::Int, g_global.fastpath_rule_count),
    Row("FastPath_Record_Count", StatType::Int, g_global.fastpath_record_count),
    Row("Transparency_Record_Count", StatType::Int, g_global.transparency_record_count),
    Row("Connection_Record_Count", StatType::Int, g_global.connection_record_count),
    Row("WildSrcPort_Record_Count", StatType::Int, g_global.wildsrcport_record_count),
    Row("MatchDst_Record_Count", StatType::Int, g_global.matchdst_record_count),
    Row("LockTimeoutCount", StatType::Int, g_global.lock_timeout_count),
    Row("LockRetryCount", StatType::Int, g_global.lock_retry_count),
    Row("InternalErrorCount", StatType::Int, g_global.internal_error_count),
    Row("Kernel_Thread_Count", StatType::Int, g_global.kernel_thread_count),
    Row("Bad_Memory_Count", StatType::Int, g_global.bad_memory_count),
    Row("Current_Memory", StatType::Int, g_global.current_memory),
    Row("Max_Memory", StatType::Int, g_global.max_memory, kWrite),
    Row("Max_User_Queue_Memory", StatType::Int, g_global.max_user_queue_memory, kWrite),
    Row("Min_User_Queue_Memory", StatType::Int, g_global.min_user_queue_memory, kWrite),
    Row("PortScan_Max_Port", StatType::Int, g_global.portscan_max_port, kWrite),
    Row("Forward_Filter_Set_Id", StatType::Int, g_global.forward_filter_set_id, kWrite),
    Row("Forward_Rt_Cache_Timeout", StatType::Int, g_global.forward_rt_cache_timeout, kWrite),
    Row("Forward_Discards_Count", StatType::Int, g_global.forward_discards_count),
    Row("Forward_Packet_Count", StatType::Int, g_global.forward_packet_count),
    Row("Forward_Byte_Count", StatType::Quad, g_global.forward_byte_count),
    Row("UDP_Fastpath_Transfer_Count", StatType::Int, g_global.udp_fastpath_transfer_count),
    Row("Outbound_Spoofed_Packets", StatType::Int, g_global.outbound_spoofed_packets),
    Row("Decrypted_Fragmented_Packets", StatType::Int, g_global.decrypted_fragmented_packets),
    Row("Encrypted_Fragmented_Packets", StatType::Int, g_global.encrypted_fragmented_packets),
    Row("Tunnel_Fragment_Before", StatType::Bool, g_global.tunnel_fragment_before, kWrite),
    Row("Tunnel_Do_PMTU", StatType::Int, g_global.tunnel_do_pmtu, kWrite),
    Row("Tunnel_Headers_Size", StatType::Int, g_global.tunnel_headers_size, kWrite),
    Row("Polled_Shared_Memory", StatType::Int, g_global.polled_shared_memory, kWrite),
    Row("Firewall_Up", StatType::Bool, g_global.firewall_up),
    Row("FirewallType", StatType::Char, g_global.firewall_type, kWrite),
    Row("Allow_Unknown_IP_Options", StatType::Bool, g_global.allow_unknown_ip_options, kWrite),
    Row("Allow_Packets_From_Recent_Hosts", StatType::Bool, g_global.allow_packets_from_recent_hosts, kWrite),
    Row("Recent_Host_Timeout", StatType::Int, g_global.recent_host_timeout, kWrite),
    Row("Max_Tcp_Connections", StatType::Int, g_global.max_tcp_connections, kWrite),
    Row("Tcp_Idle_Timeout", StatType::Int, g_global.tcp_idle_timeout, kWrite),
    Row("ShortLived_Tcp_Idle_Timeout", StatType::Int, g_global.shortlived_tcp_idle_timeout, kWrite),
    Row("Tcp_Checksum_Enabled", StatType::Bool, g_global.tcp_checksum_enabled, kWrite),
    Row("Tight_Address_Spacing", StatType::Bool, g_global.tight_address_spacing, kWrite),
    Row("Transmit_Rate", StatType::Int, g_global.transmit_rate, kWrite),
    Row("Receive_Rate", StatType::Int, g_global.receive_rate, kWrite),
    Row("Debug_Level", StatType::Int, g_global.debug_level, kWrite),
    Row("Log_Level", StatType::Int, g_global.log_level, kWrite),
    {},
};

StatRow g_callout_rows[] = {
    Row("Syn_Flood_Alg (0-2)", StatType::Int, g_callout.syn_flood_alg, kWrite),
    Row("Packet_Tracing", StatType::Bool, g_callout.packet_tracing, kWrite),
    Row("Proxy_ARP", StatType::Bool, g_callout.proxy_arp, kWrite),
    Row("Interface_Filter", StatType::Bool, g_callout.interface_filter, kWrite),
    Row("Forwarding_Filter", StatType::Bool, g_callout.forwarding_filter, kWrite),
    Row("Block_Host", StatType::Bool, g_callout.block_host, kWrite),
    Row("Spoof_Check", StatType::Bool, g_callout.spoof_check, kWrite),
    Row("VPN_Tunneling", StatType::Bool, g_callout.vpn_tunneling, kWrite),
    Row("Raw_Packet Capture", StatType::Bool, g_callout.raw_packet_capture, kWrite),
    Row("Port_Control", StatType::Bool, g_callout.port_control, kWrite),
    Row("Fastpath", StatType::Bool, g_callout.fastpath, kWrite),
    Row("Connection_Database", StatType::Bool, g_callout.connection_database, kWrite),
    Row("Check_Transparency", StatType::Bool, g_callout.check_transparency, kWrite),
    Row("TCP_Transparency", StatType::Bool, g_callout.tcp_transparency, kWrite),
    Row("No_IP_Forwarding", StatType::Bool, g_callout.no_ip_forwarding, kWrite),
    Row("Clustering", StatType::Bool, g_callout.clustering, kWrite),
    {},
};

StatRow g_crypto_rows[] = {
    Row("Compression Skip Count", StatType::Int, g_crypto.compression_skip_count, kWrite),
    Row("Validate ESP Pad Contents", StatType::Bool, g_crypto.validate_esp_pad_contents, kWrite),
    Row("Clear Inner Packet DF", StatType::Bool, g_crypto.clear_inner_packet_df, kWrite),
    Row("Clear Outer Packet DF", StatType::Bool, g_crypto.clear_outer_packet_df, kWrite),
    Row("Replay Window Size", StatType::Int, g_crypto.replay_window_size, kWrite),
    Row("Kernel Decrypt Failures ", StatType::Int, g_crypto.kernel_decrypt_failures),
    Row("Kernel Decompressed Packets", StatType::Int, g_crypto.kernel_decompressed_packets),
    Row("User Decrypted Packets Queued", StatType::Int, g_crypto.user_decrypted_packets_queued),
    Row("Kernel Decrypted Packets", StatType::Int, g_crypto.kernel_decrypted_packets),
    Row("Kernel Encrypt Failures ", StatType::Int, g_crypto.kernel_encrypt_failures),
    Row("Kernel Compressed Packets", StatType::Int, g_crypto.kernel_compressed_packets),
    Row("User Encrypted Packets Queued", StatType::Int, g_crypto.user_encrypted_packets_queued),
    Row("Kernel Encrypted Packets", StatType::Int, g_crypto.kernel_encrypted_packets),
    Row("Hardware Encryption Disabled", StatType::Bool, g_crypto.hardware_encryption_disabled, kWrite),
    Row("Hardware Encryption Available", StatType::Long, g_crypto.hardware_encryption_available),
    {},
};

StatRow g_fragmentation_rows[] = {
    Row("ChainsPurged", StatType::Int, g_fragmentation.chains_purged),
    Row("ChainsTimedOut", StatType::Int, g_fragmentation.chains_timed_out),
    Row("ChainsDiscarded", StatType::Int, g_fragmentation.chains_discarded),
    Row("FragmentsBad", StatType::Int, g_fragmentation.fragments_bad),
    Row("FragmentsDiscarded", StatType::Int, g_fragmentation.fragments_discarded),
    Row("FragmentsCreated", StatType::Int, g_fragmentation.fragments_created),
    Row("FragmentsReceived", StatType::Int, g_fragmentation.fragments_received),
    Row("PacketsDiscarded", StatType::Int, g_fragmentation.packets_discarded),
    Row("PacketsFragmented", StatType::Int, g_fragmentation.packets_fragmented),
    Row("PacketsReassembled", StatType::Int, g_fragmentation.packets_reassembled),
    {},
};

struct Section {
    const char* name;
    std::span<StatRow> rows;
};
const Section kSections[] = {
    {"Global", g_global_rows},
    {"Callout", g_callout_rows},
    {"Crypto", g_crypto_rows},
    {"Fragmentation", g_fragmentation_rows},
};

struct RowFunction {
    const char* path;
    StatFunction function;
};
const RowFunction kRowFunctions[] = {
    {"Global/FirewallType", WriteOnce},
    {"Global/Transmit_Rate", TransmitRate},
    {"Global/Receive_Rate", ReceiveRate},
    {"Crypto/Replay Window Size", ReplayWindowSize},
};

}  // namespace

StatRow StatField(const char* name, StatType type, std::size_t offset, bool writable) {
    return {nullptr,
            name,
            type,
            nullptr,
            reinterpret_cast<void*>(offset),
            VpnStatsFieldGetter,
            writable ? kStatWritable : 0};
}

void* VpnStatsFieldGetter(StatRow& row, StatRow* context, const std::uint8_t*) {
    if (context == nullptr || context->value == nullptr)
        return nullptr;
    auto* field = static_cast<std::uint8_t*>(context->value) + reinterpret_cast<std::uintptr_t>(row.value);
    if (row.type == StatType::String) {
        char* text;
        std::memcpy(&text, field, sizeof(text));
        return text;
    }
    return field;
}

StatRow* VpnStatsLookup(std::string_view path, bool create) {
    if (!g_tree.alive.load(std::memory_order_acquire))
        return nullptr;
    if (create) {
        WriteGuard guard(g_tree.lock);
        return Walk(path, true).row;
    }
    ReadGuard guard(g_tree.lock);
    return Walk(path, false).row;
}

void VpnStatsAddChild(StatRow& node, StatRow& row) {
    WriteGuard guard(g_tree.lock);
    LinkFront(node, row);
}

void VpnStatsRemoveChild(StatRow& node, StatRow& row) {
    WriteGuard guard(g_tree.lock);
    for (auto** link = &node.children; *link != nullptr; link = &(*link)->link) {
        if (*link == &row) {
            *link = row.link;
            row.link = nullptr;
            return;
        }
    }
}

void VpnStatsRegisterTable(StatRow& node, std::span<StatRow> rows) {
    WriteGuard guard(g_tree.lock);
    for (auto& row : rows) {
        if (row.name == nullptr)
            break;
        LinkFront(node, row);
    }
}

bool VpnStatsSetFunction(std::string_view path, StatFunction function) {
    WriteGuard guard(g_tree.lock);
    auto* row = Walk(path, false).row;
    if (row == nullptr)
        return false;
    row->function = function;
    return true;
}

StatsResult VpnStatsDescribe(StatsRequest& request) {
    ReadGuard guard(g_tree.lock);
    auto* node = Walk(request.path, false).row;
    request.bytes_used = 0;
    if (node == nullptr || node->type != StatType::Node)
        return StatsResult::NotFound;
    auto out = request.buffer;
    std::size_t used = 0;
    for (auto* child = node->children; child != nullptr; child = child->link) {
        const std::string_view name(child->name);
        const std::size_t entry = 1 + name.size() + 1;
        const std::size_t room = out.size() - used;
        // Keep the reserve, and room for the entry and the closing 0.
        if (room < kDescribeReserve || room < entry + 1)
            break;
        out[used] = static_cast<std::uint8_t>(child->type);
        std::memcpy(&out[used + 1], name.data(), name.size());
        out[used + 1 + name.size()] = 0;
        used += entry;
    }
    if (used < out.size())
        out[used++] = 0;
    request.bytes_used = static_cast<std::uint32_t>(used);
    return StatsResult::Ok;
}

StatsResult VpnStatsGetValues(StatsRequest& request) {
    ReadGuard guard(g_tree.lock);
    return TransferPath(request, false);
}

StatsResult VpnStatsSetValues(StatsRequest& request) {
    WriteGuard guard(g_tree.lock);
    return TransferPath(request, true);
}

namespace {

constexpr std::string_view kLoopbackMacMulticast = "LoopbackMacMulticast";

bool EndsWithLoopbackMulticast(std::string_view path) {
    if (path.size() < kLoopbackMacMulticast.size())
        return false;
    return NameMatches(path.substr(path.size() - kLoopbackMacMulticast.size()), kLoopbackMacMulticast.data());
}

}  // namespace

StatsControlAnswer VpnStatsControl(StatsOperation operation, std::span<std::uint8_t> system_buffer,
                                   std::uint32_t input_length, std::uint32_t output_length,
                                   bool ignore_loopback_multicast) {
    constexpr StatsControlAnswer kWrongLength{NtStatus::InfoLengthMismatch, 0};
    constexpr StatsControlAnswer kFailed{NtStatus::Unsuccessful, 0};
    constexpr std::uint64_t kHead = sizeof(DrvParamReq);
    const std::uint64_t usable = system_buffer.size();
    if (input_length < kHead || usable < kHead || usable < input_length || usable < output_length)
        return kWrongLength;
    const auto head = wire::ByteReader(system_buffer).peek<DrvParamReq>();
    const auto& name = head->name;
    const auto path = std::string_view(name.data(), std::find(name.begin(), name.end(), '\0') - name.begin());
    const std::uint64_t size = head->buffer_size;
    const std::uint64_t used = head->bytes_used;
    StatsRequest request{path, {}};
    if (operation == StatsOperation::Set) {
        if (kHead + used != input_length)
            return kWrongLength;
        if (ignore_loopback_multicast && EndsWithLoopbackMulticast(path))
            return {NtStatus::Success, 0};
        request.buffer = system_buffer.subspan(kHead, used);
        request.bytes_used = static_cast<std::uint32_t>(used);
        return VpnStatsSetValues(request) == StatsResult::Ok ? StatsControlAnswer{NtStatus::Success, 0}
                                                             : kFailed;
    }
    if (kHead + size != output_length)
        return kWrongLength;
    request.buffer = system_buffer.subspan(kHead, size);
    const auto result =
        operation == StatsOperation::Describe ? VpnStatsDescribe(request) : VpnStatsGetValues(request);
    if (result != StatsResult::Ok)
        return kFailed;
    const wire::le32 bytes_used(request.bytes_used);
    std::memcpy(system_buffer.data() + offsetof(DrvParamReq, bytes_used), &bytes_used, sizeof(bytes_used));
    return {NtStatus::Success, static_cast<std::uint32_t>(kHead + request.bytes_used)};
}

void VpnStatsCountReceived(const VpnPacket& packet) {
    g_receive.sum.add(packet.length);
}
void VpnStatsCountSent(const VpnPacket& packet) {
    g_transmit.sum.add(packet.length);
}

void VpnNoteUnusualPath(UnusualPath bit) {
    g_global.unusual_paths.set_bits(1u << static_cast<std::uint32_t>(bit));
}

void VpnStatsInit() {
    VpnRwLockInit(g_tree.lock);
    g_tree.root.children = nullptr;
    g_tree.alive.store(true, std::memory_order_release);
    g_transmit.last_second = VpnClockNow();
    g_receive.last_second = VpnClockNow();
    for (const auto& section : kSections) {
        for (auto& row : section.rows)
            row.link = nullptr;
        if (auto* node = VpnStatsLookup(section.name, true))
            VpnStatsRegisterTable(*node, section.rows);
    }
    // The write-once row starts writable again in a fresh tree.
    for (auto& row : g_global_rows)
        if (row.value == g_global.firewall_type.address())
            row.flags |= kStatWritable;
    for (const auto& entry : kRowFunctions)
        VpnStatsSetFunction(entry.path, entry.function);
}

void VpnStatsShutdown() {
    WriteGuard guard(g_tree.lock);
    g_tree.alive.store(false, std::memory_order_release);
    // Nodes made on demand are engine blocks: free them depth first. Module rows stay theirs.
    auto free_nodes = [](auto& self, StatRow& node) -> void {
        for (auto* child = node.children; child != nullptr;) {
            auto* next = child->link;
            if (child->type == StatType::Node && child->value == nullptr && child->function == nullptr &&
                child->name == reinterpret_cast<const char*>(child + 1)) {
                self(self, *child);
                child->~StatRow();
                VpnMemFree(child);
            }
            child = next;
        }
        node.children = nullptr;
    };
    free_nodes(free_nodes, g_tree.root);
}

}  // namespace korvell::engine
