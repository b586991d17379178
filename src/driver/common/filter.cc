#include "driver/common/filter.h"

#include <new>

#include "driver/common/counter.h"
#include "driver/common/iftable.h"
#include "driver/common/ipview.h"
#include "driver/common/stagedrop.h"
#include "driver/common/textout.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnmem.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine {

namespace {

FilterDb g_filter;

constexpr const char* kFile = "filter";
CounterSite c_group_number{kFile, 62};
CounterSite c_set_number{kFile, 63};
CounterSite c_group_lookup{kFile, 210};
CounterSite c_match_set{kFile, 278};
CounterSite c_match_short{kFile, 300};
CounterSite c_match_fragment{kFile, 316};
CounterSite c_match_offset_one{kFile, 324};
CounterSite c_match_transport{kFile, 341};
CounterSite c_tuple_set{kFile, 489};
CounterSite c_output_refused{kFile, 633};
CounterSite c_input_refused{kFile, 720};
CounterSite c_wrong_interface{kFile, 640};

constexpr std::uint8_t kGroupKind = 1;
constexpr std::uint8_t kIpProtocolEsp = 50;
constexpr std::uint8_t kIpProtocolAh = 51;
constexpr std::uint8_t kIpProtocolSwipe = 94;
constexpr std::uint16_t kEncapsulationPort = 786;

bool group_contains_locked(std::uint32_t group, std::uint32_t address) {
    for (const GroupEntry* entry = g_filter.group_heads[group]; entry != nullptr; entry = entry->next)
        if (((address ^ entry->address) & entry->mask) == 0)
            return true;
    return false;
}

bool address_matches(std::uint16_t kind, std::uint16_t group, std::uint32_t rule_address, std::uint32_t mask,
                     std::uint32_t address) {
    if (kind == kGroupKind)
        return group < kGroups && group_contains_locked(group, address);
    return rule_address == 0 || (address & mask) == (rule_address & mask);
}

bool ports_match(const FilterRule& rule, std::uint16_t source_port, std::uint16_t destination_port) {
    if (rule.source_last != 0 && (source_port < rule.source_first || source_port > rule.source_last))
        return false;
    if (rule.destination_last == 0)
        return true;
    return destination_port >= rule.destination_first && destination_port <= rule.destination_last;
}

// What a rule looks at of a packet or tuple.
struct MatchKey {
    std::uint32_t source, destination;
    std::uint16_t source_port, destination_port;
    std::uint8_t protocol;
    std::uint8_t icmp_type;
    std::uint8_t tcp_flags;
    bool later_fragment;
};

std::uint8_t match_set(std::uint32_t set, const MatchKey& key) {
    ReadGuard rules(g_filter.lock);
    ReadGuard groups(g_filter.group_lock);
    for (const FilterRule* rule = g_filter.heads[set]; rule != nullptr; rule = rule->next) {
        if (!address_matches(rule->source_kind, rule->source_group, rule->source_address, rule->source_mask,
                             key.source) ||
            !address_matches(rule->destination_kind, rule->destination_group, rule->destination_address,
                             rule->destination_mask, key.destination))
            continue;
        if (rule->protocol == 0)
            return rule->action;
        if (rule->protocol != key.protocol)
            continue;
        if (key.later_fragment) {
            if (rule->action == 1)
                return 1;
            continue;
        }
        bool matches = true;
        switch (key.protocol) {
            case kIpProtocolIcmp:
                matches = rule->extra > kIcmpAnyType || rule->extra == key.icmp_type;
                break;
            case kIpProtocolTcp:
                if (rule->extra != 0 &&
                    !((key.tcp_flags & tcp::kAck) != 0 ||
                      ((key.tcp_flags & tcp::kRst) != 0 && g_global.filter_tcprst_enabled == 1)))
                    matches = false;
                else
                    matches = ports_match(*rule, key.source_port, key.destination_port);
                break;
            case kIpProtocolUdp:
                matches = ports_match(*rule, key.source_port, key.destination_port);
                break;
            default:
                break;
        }
        if (matches)
            return rule->action;
    }
    return 0;
}

bool tunnel_traffic(VpnPacket& packet, const IpInfo& ip) {
    if (ip.protocol == kIpProtocolEsp || ip.protocol == kIpProtocolAh || ip.protocol == kIpProtocolSwipe)
        return true;
    if (ip.protocol != kIpProtocolUdp)
        return false;
    const auto udp = transport_view(packet, ip);
    if (udp.size() < kUdpHeaderSize + 4)
        return false;
    const bool port = udp.u16(l4off::kSourcePort) == kEncapsulationPort ||
                      udp.u16(l4off::kDestinationPort) == kEncapsulationPort;
    return port && udp.u32(kUdpHeaderSize) == 0;
}

}  // namespace

FilterDb& VpnFilterDb() {
    return g_filter;
}

FilterResult FilterAdd(const FilterRecord& record) {
    if (record.set >= kFilterSets) {
        c_set_number.hit();
        return FilterResult::Refused;
    }
    void* memory = VpnMemAllocSmall(sizeof(FilterRule), PoolType::FilterDb);
    if (memory == nullptr)
        return FilterResult::NoMemory;
    auto* rule = new (memory) FilterRule{nullptr,
                                         record.source_kind,
                                         record.source_group,
                                         record.destination_kind,
                                         record.destination_group,
                                         record.source_address,
                                         record.source_mask,
                                         record.destination_address,
                                         record.destination_mask,
                                         record.source_port_first,
                                         record.source_port_last,
                                         record.destination_port_first,
                                         record.destination_port_last,
                                         record.extra,
                                         record.protocol,
                                         record.action};
    WriteGuard guard(g_filter.lock);
    const auto set = record.set.get();
    if (g_filter.tails[set] == nullptr)
        g_filter.heads[set] = rule;
    else
        g_filter.tails[set]->next = rule;
    g_filter.tails[set] = rule;
    return FilterResult::Done;
}

void FilterFlush() {
    WriteGuard guard(g_filter.lock);
    for (std::uint32_t set = 0; set < kFilterSets; ++set) {
        while (FilterRule* rule = g_filter.heads[set]) {
            g_filter.heads[set] = rule->next;
            VpnMemFreeSmall(rule);
        }
        g_filter.tails[set] = nullptr;
    }
}

FilterResult GroupAdd(const GroupRecord& record) {
    if (record.group >= kGroups) {
        c_group_number.hit();
        return FilterResult::Refused;
    }
    void* memory = VpnMemAllocSmall(sizeof(GroupEntry), PoolType::GroupDb);
    if (memory == nullptr)
        return FilterResult::NoMemory;
    auto* entry = new (memory) GroupEntry{nullptr, record.address, record.mask};
    WriteGuard guard(g_filter.group_lock);
    const auto group = record.group.get();
    if (g_filter.group_tails[group] == nullptr)
        g_filter.group_heads[group] = entry;
    else
        g_filter.group_tails[group]->next = entry;
    g_filter.group_tails[group] = entry;
    return FilterResult::Done;
}

void GroupFlush() {
    WriteGuard guard(g_filter.group_lock);
    for (std::uint32_t group = 0; group < kGroups; ++group) {
        while (GroupEntry* entry = g_filter.group_heads[group]) {
            g_filter.group_heads[group] = entry->next;
            VpnMemFreeSmall(entry);
        }
        g_filter.group_tails[group] = nullptr;
    }
}

void FilterSetFragments(bool enabled) {
    WriteGuard guard(g_filter.lock);
    g_global.filter_frag_enabled = enabled ? 1 : 0;
}

void FilterSetResetMatchesAck(bool enabled) {
    WriteGuard guard(g_filter.lock);
    g_global.filter_tcprst_enabled = enabled ? 1 : 0;
}

bool GroupContains(std::uint32_t group, std::uint32_t address) {
    if (group >= kGroups) {
        c_group_lookup.hit();
        return false;
    }
    ReadGuard guard(g_filter.group_lock);
    return group_contains_locked(group, address);
}

std::uint8_t FilterMatchPacket(const VpnPacket& packet, std::uint32_t set) {
    if (set == 0)
        return 1;
    if (set >= kFilterSets) {
        c_match_set.hit();
        return 0;
    }
    {
        ReadGuard guard(g_filter.lock);
        if (g_filter.heads[set] == nullptr)
            return 0;
    }
    auto& mutable_packet = const_cast<VpnPacket&>(packet);
    const auto ip = ip_info(packet.bytes());
    if (!ip || ip->header_length < kIpHeaderMin || packet.length < ip->header_length + 1) {
        c_match_short.hit();
        return 0;
    }
    MatchKey key{ip->source, ip->destination, 0, 0, ip->protocol, 0, 0, false};
    const auto offset = ip->flags_offset & kIpOffsetMask;
    if (ip->fragment()) {
        if (g_global.filter_frag_enabled == 0) {
            c_match_fragment.hit();
            return 0;
        }
        if (offset == 1) {
            c_match_offset_one.hit();
            return 0;
        }
    }
    if (offset != 0) {
        key.later_fragment = true;
    } else {
        const std::uint32_t needed = ip->protocol == kIpProtocolTcp ? kTcpHeaderMin
                                     : ip->protocol == kIpProtocolUdp || ip->protocol == kIpProtocolIcmp ? 8u
                                                                                                         : 1u;
        if (packet.length < ip->header_length + needed) {
            c_match_transport.hit();
            return 0;
        }
        const auto transport = transport_view(mutable_packet, *ip);
        if (ip->protocol == kIpProtocolTcp || ip->protocol == kIpProtocolUdp) {
            key.source_port = transport.u16(l4off::kSourcePort);
            key.destination_port = transport.u16(l4off::kDestinationPort);
            key.tcp_flags = transport.u8(l4off::kTcpFlags);
        } else if (ip->protocol == kIpProtocolIcmp) {
            key.icmp_type = transport.u8(l4off::kIcmpType);
        }
    }
    return match_set(set, key);
}

std::uint8_t FilterMatchTuple(const ConnectionTuple& tuple, std::uint32_t set) {
    if (set == 0)
        return 1;
    if (set >= kFilterSets) {
        c_tuple_set.hit();
        return 0;
    }
    constexpr std::uint8_t kEchoRequest = 8;
    const MatchKey key{tuple.source,   tuple.destination, tuple.source_port, tuple.destination_port,
                       tuple.protocol, kEchoRequest,      tcp::kAck,         false};
    return match_set(set, key);
}

Verdict FilterInputHandler(VpnPacket* packet) {
    if (g_global.log_all_inbound_packets != 0)
        VpnLogPacketSimple(DropReason::PacketReceive, packet);
    Interface* interface = packet->interface;
    if (g_callout.interface_filter == 0 || interface == nullptr)
        return Verdict::Pass;
    interface->packets_received.add(1);
    interface->bytes_received.add(packet->length);
    const auto ip = ip_info(packet->bytes());
    if (ip && tunnel_traffic(*packet, *ip)) {
        interface->tunnel_packets_received.add(1);
        interface->tunnel_bytes_received.add(packet->length);
    }
    if (FilterMatchPacket(*packet, interface->input_filter_set) == 1)
        return Verdict::Pass;
    if (interface->suppress_input_filter_log == 0)
        VpnLogPacketSimple(DropReason::FilterInput, packet);
    return stage_drop_silently(packet, c_input_refused);
}

Verdict FilterOutputHandler(VpnPacket* packet) {
    if (g_global.log_all_outbound_packets != 0)
        VpnLogPacketSimple(DropReason::PacketTransmit, packet);
    Interface* interface = packet->interface;
    if (g_callout.interface_filter == 0 || interface == nullptr)
        return Verdict::Pass;
    if (g_global.dont_check_same_interface == 0 && packet->required_interface != nullptr &&
        packet->required_interface != interface)
        return stage_drop(packet, c_wrong_interface, DropReason::WrongIf);
    if (FilterMatchPacket(*packet, interface->output_filter_set) == 1) {
        interface->packets_sent.add(1);
        interface->bytes_sent.add(packet->length);
        const auto ip = ip_info(packet->bytes());
        if (ip && tunnel_traffic(*packet, *ip)) {
            interface->tunnel_packets_sent.add(1);
            interface->tunnel_bytes_sent.add(packet->length);
        }
        return Verdict::Pass;
    }
    if (interface->suppress_output_filter_log == 0)
        VpnLogPacketSimple(DropReason::FilterOutput, packet);
    return stage_drop_silently(packet, c_output_refused);
}

std::size_t FilterDump(std::span<char> out) {
    TextOut text(out);
    ReadGuard guard(g_filter.lock);
    text.add("\nNormal Filter:");
    for (std::uint32_t set = 0; set < kFilterSets; ++set) {
        for (const FilterRule* rule = g_filter.heads[set]; rule != nullptr; rule = rule->next) {
            text.add("\n  Filter ID: %d", static_cast<int>(set));
            text.add("  Source: Entity %d, Group %d, Addr %08x, Mask %08x", rule->source_kind,
                     rule->source_group, rule->source_address, rule->source_mask);
            text.add("  Source Port: From %04x, To %04x", rule->source_first, rule->source_last);
            text.add("  Destination: Entity %d, Group %d, Addr %08x, Mask %08x", rule->destination_kind,
                     rule->destination_group, rule->destination_address, rule->destination_mask);
            text.add("  Destination Port: From %04x, To %04x", rule->destination_first,
                     rule->destination_last);
            text.add("  Misc: Action %d, Protocol %d, Extra %04x", rule->action, rule->protocol, rule->extra);
        }
    }
    return text.used();
}

void FilterInit() {
    static bool cleared = false;
    VpnRwLockInit(g_filter.lock);
    VpnRwLockInit(g_filter.group_lock);
    g_global.filter_frag_enabled = 1;
    g_global.filter_tcprst_enabled = 1;
    if (!cleared) {
        g_filter.heads.fill(nullptr);
        g_filter.tails.fill(nullptr);
        g_filter.group_heads.fill(nullptr);
        g_filter.group_tails.fill(nullptr);
        cleared = true;
    }
    VpnPipelineSetHandler(HandlerSlot::FilterInput, FilterInputHandler);
    VpnPipelineSetHandler(HandlerSlot::FilterOutput, FilterOutputHandler);
}

void FilterShutdown() {
    VpnPipelineSetHandler(HandlerSlot::FilterInput, nullptr);
    VpnPipelineSetHandler(HandlerSlot::FilterOutput, nullptr);
    FilterFlush();
    GroupFlush();
    VpnRwLockDestroy(g_filter.lock);
    VpnRwLockDestroy(g_filter.group_lock);
}

// --- the packet-filter machine -----------------------------------------------------------

namespace {

namespace bpf {
inline constexpr std::uint16_t kClass = 0x07, kLd = 0x00, kLdx = 0x01, kSt = 0x02, kStx = 0x03, kAlu = 0x04,
                               kJmp = 0x05, kRet = 0x06, kMisc = 0x07;
inline constexpr std::uint16_t kSize = 0x18, kW = 0x00, kH = 0x08, kB = 0x10;
inline constexpr std::uint16_t kMode = 0xE0, kImm = 0x00, kAbs = 0x20, kInd = 0x40, kMem = 0x60, kLen = 0x80,
                               kMsh = 0xA0;
inline constexpr std::uint16_t kOp = 0xF0, kAdd = 0x00, kSub = 0x10, kMul = 0x20, kDiv = 0x30, kOr = 0x40,
                               kAnd = 0x50, kLsh = 0x60, kRsh = 0x70, kNeg = 0x80, kMod = 0x90, kXor = 0xA0;
inline constexpr std::uint16_t kJa = 0x00, kJeq = 0x10, kJgt = 0x20, kJge = 0x30, kJset = 0x40;
inline constexpr std::uint16_t kSrc = 0x08, kK = 0x00, kX = 0x08;
inline constexpr std::uint16_t kRval = 0x18, kRetA = 0x10, kRetX = 0x08;
inline constexpr std::uint16_t kMiscOp = 0xF8, kTax = 0x00, kTxa = 0x80;
inline constexpr std::uint32_t kMemWords = 16;
}  // namespace bpf

bool known_alu(std::uint16_t op) {
    return op <= bpf::kXor && op != 0xB0;
}

std::optional<std::uint32_t> load(wire::Bytes packet, std::uint64_t at, std::uint16_t size) {
    const std::uint64_t width = size == bpf::kW ? 4 : size == bpf::kH ? 2 : 1;
    if (at + width > packet.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i)
        value = value << 8 | packet[at + i];
    return value;
}

}  // namespace

bool BpfValidate(std::span<const BpfInstruction> program) {
    if (program.empty())
        return false;
    const std::uint64_t count = program.size();
    for (std::uint64_t pc = 0; pc < count; ++pc) {
        const auto& in = program[pc];
        const auto cls = in.code & bpf::kClass;
        switch (cls) {
            case bpf::kLd:
            case bpf::kLdx: {
                const auto mode = in.code & bpf::kMode;
                if (mode == bpf::kMem && in.k >= bpf::kMemWords)
                    return false;
                if (mode > bpf::kMsh)
                    return false;
                break;
            }
            case bpf::kSt:
            case bpf::kStx:
                if (in.k >= bpf::kMemWords)
                    return false;
                break;
            case bpf::kAlu: {
                const auto op = in.code & bpf::kOp;
                if (!known_alu(op))
                    return false;
                if ((op == bpf::kDiv || op == bpf::kMod) && (in.code & bpf::kSrc) == bpf::kK && in.k == 0)
                    return false;
                break;
            }
            case bpf::kJmp: {
                const auto op = in.code & bpf::kOp;
                // Targets are computed in 64 bits: a huge offset must not wrap back inside.
                if (op == bpf::kJa) {
                    if (pc + 1 + std::uint64_t{in.k} >= count)
                        return false;
                } else if (op <= bpf::kJset) {
                    if (pc + 1 + in.jt >= count || pc + 1 + in.jf >= count)
                        return false;
                } else {
                    return false;
                }
                break;
            }
            case bpf::kRet:
            case bpf::kMisc:
                break;
        }
    }
    return (program.back().code & bpf::kClass) == bpf::kRet;
}

std::uint32_t BpfRun(std::span<const BpfInstruction> program, const VpnPacket& packet) {
    if (program.empty())
        return 0xFFFFFFFF;
    const auto bytes = packet.bytes();  // bounded by the packet's length
    std::uint32_t a = packet.ether_type;
    std::uint32_t x = 0;
    std::array<std::uint32_t, bpf::kMemWords> mem{};
    std::size_t pc = 0;
    while (pc < program.size()) {
        const auto& in = program[pc++];
        switch (in.code & bpf::kClass) {
            case bpf::kLd: {
                const auto size = static_cast<std::uint16_t>(in.code & bpf::kSize);
                switch (in.code & bpf::kMode) {
                    case bpf::kImm:
                        a = in.k;
                        break;
                    case bpf::kLen:
                        a = packet.length;
                        break;
                    case bpf::kMem:
                        if (in.k >= bpf::kMemWords)
                            return 0;
                        a = mem[in.k];
                        break;
                    case bpf::kAbs:
                    case bpf::kInd: {
                        const std::uint64_t at =
                            std::uint64_t{in.k} + ((in.code & bpf::kMode) == bpf::kInd ? x : 0);
                        const auto value = load(bytes, at, size);
                        if (!value)
                            return 0;
                        a = *value;
                        break;
                    }
                    default:
                        return 0;
                }
                break;
            }
            case bpf::kLdx:
                switch (in.code & bpf::kMode) {
                    case bpf::kImm:
                        x = in.k;
                        break;
                    case bpf::kLen:
                        x = packet.length;
                        break;
                    case bpf::kMem:
                        if (in.k >= bpf::kMemWords)
                            return 0;
                        x = mem[in.k];
                        break;
                    case bpf::kMsh: {
                        const auto value = load(bytes, in.k, bpf::kB);
                        if (!value)
                            return 0;
                        x = (*value & 0x0F) * 4;
                        break;
                    }
                    default:
                        return 0;
                }
                break;
            case bpf::kSt:
                if (in.k >= bpf::kMemWords)
                    return 0;
                mem[in.k] = a;
                break;
            case bpf::kStx:
                if (in.k >= bpf::kMemWords)
                    return 0;
                mem[in.k] = x;
                break;
            case bpf::kAlu: {
                const std::uint32_t operand = (in.code & bpf::kSrc) == bpf::kX ? x : in.k;
                switch (in.code & bpf::kOp) {
                    case bpf::kAdd:
                        a += operand;
                        break;
                    case bpf::kSub:
                        a -= operand;
                        break;
                    case bpf::kMul:
                        a *= operand;
                        break;
                    case bpf::kDiv:
                        if (operand == 0)
                            return 0;
                        a /= operand;
                        break;
                    case bpf::kMod:
                        if (operand == 0)
                            return 0;
                        a %= operand;
                        break;
                    case bpf::kOr:
                        a |= operand;
                        break;
                    case bpf::kAnd:
                        a &= operand;
                        break;
                    case bpf::kXor:
                        a ^= operand;
                        break;
                    case bpf::kLsh:
                        a = operand < 32 ? a << operand : 0;
                        break;
                    case bpf::kRsh:
                        a = operand < 32 ? a >> operand : 0;
                        break;
                    case bpf::kNeg:
                        a = 0u - a;
                        break;
                    default:
                        return 0;
                }
                break;
            }
            case bpf::kJmp: {
                const std::uint32_t operand = (in.code & bpf::kSrc) == bpf::kX ? x : in.k;
                std::uint64_t skip = 0;
                switch (in.code & bpf::kOp) {
                    case bpf::kJa:
                        skip = in.k;
                        break;
                    case bpf::kJeq:
                        skip = a == operand ? in.jt : in.jf;
                        break;
                    case bpf::kJgt:
                        skip = a > operand ? in.jt : in.jf;
                        break;
                    case bpf::kJge:
                        skip = a >= operand ? in.jt : in.jf;
                        break;
                    case bpf::kJset:
                        skip = (a & operand) != 0 ? in.jt : in.jf;
                        break;
                    default:
                        return 0;
                }
                if (skip >= program.size() - pc)
                    return 0;
                pc += static_cast<std::size_t>(skip);
                break;
            }
            case bpf::kRet:
                switch (in.code & bpf::kRval) {
                    case bpf::kRetA:
                        return a;
                    case bpf::kRetX:
                        return x;
                    default:
                        return in.k;
                }
            case bpf::kMisc:
                switch (in.code & bpf::kMiscOp) {
                    case bpf::kTax:
                        x = a;
                        break;
                    case bpf::kTxa:
                        a = x;
                        break;
                    default:
                        return 0;
                }
                break;
            default:
                return 0;
        }
    }
    return 0;
}

}  // namespace korvell::engine
