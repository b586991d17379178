// The filter database (numbered sets of allow and deny rules over addresses, groups,
// protocol, ports and ICMP type), the group database of address groups that rules may name,
// the interface filter handlers, and the packet-filter machine that runs capture filters.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/pipeline.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrwlock.h"
#include "platform/wire.h"

namespace korvell::engine {

inline constexpr std::uint32_t kFilterSets = 256;
inline constexpr std::uint32_t kGroups = 256;
inline constexpr std::uint8_t kIcmpAnyType = 18;  // a rule type above this matches every type

// FILTER_ADD's record (little-endian; addresses, masks and ports in host order).
struct FilterRecord {
    wire::le16 set;
    wire::le16 source_kind;  // 0 address and mask, 1 group
    wire::le16 source_group;
    wire::le16 reserved;
    wire::le32 source_address;
    wire::le32 source_mask;
    wire::le16 destination_kind;
    wire::le16 destination_group;
    wire::le32 destination_address;
    wire::le32 destination_mask;
    wire::le16 source_port_first;
    wire::le16 source_port_last;
    wire::le16 destination_port_first;
    wire::le16 destination_port_last;
    wire::le16 extra;  // ICMP type, or for TCP: nonzero matches only segments with ACK
    std::uint8_t protocol;
    std::uint8_t action;  // 1 allow, 0 deny
};
static_assert(sizeof(FilterRecord) == 40);

// GROUP_ADD's record.
struct GroupRecord {
    std::array<std::uint8_t, 8> ignored;
    wire::le32 address;
    wire::le32 mask;
    wire::le16 group;
    wire::le16 unused;
};
static_assert(sizeof(GroupRecord) == 20);

enum class FilterResult : std::uint32_t { Done = 0, Refused = 1, NoMemory = 2 };

// One rule or group entry, in host order, in its list.
struct FilterRule {
    FilterRule* next = nullptr;
    std::uint16_t source_kind, source_group, destination_kind, destination_group;
    std::uint32_t source_address, source_mask, destination_address, destination_mask;
    std::uint16_t source_first, source_last, destination_first, destination_last, extra;
    std::uint8_t protocol, action;
};
struct GroupEntry {
    GroupEntry* next = nullptr;
    std::uint32_t address, mask;
};

struct FilterDb {
    VpnRwLock lock;
    std::array<FilterRule*, kFilterSets> heads{};
    std::array<FilterRule*, kFilterSets> tails{};
    VpnRwLock group_lock;
    std::array<GroupEntry*, kGroups> group_heads{};
    std::array<GroupEntry*, kGroups> group_tails{};
};
FilterDb& VpnFilterDb();

FilterResult FilterAdd(const FilterRecord& record);
void FilterFlush();
FilterResult GroupAdd(const GroupRecord& record);
void GroupFlush();
// The four switch requests.
void FilterSetFragments(bool enabled);
void FilterSetResetMatchesAck(bool enabled);

// A connection without a packet (host order).
struct ConnectionTuple {
    std::uint32_t source, destination;
    std::uint16_t source_port, destination_port;
    std::uint8_t protocol;
};

// The action of the first matching rule of the set: 1 for set 0; 0 when the set is empty, out
// of range, or nothing matches.
std::uint8_t FilterMatchPacket(const VpnPacket& packet, std::uint32_t set);
std::uint8_t FilterMatchTuple(const ConnectionTuple& tuple, std::uint32_t set);
bool GroupContains(std::uint32_t group, std::uint32_t address);

Verdict FilterInputHandler(VpnPacket* packet);
Verdict FilterOutputHandler(VpnPacket* packet);

// The DUMP_REQUEST text of every rule; answers the characters written.
std::size_t FilterDump(std::span<char> out);

void FilterInit();
void FilterShutdown();

// The packet-filter machine: BSD packet filter instructions as the capture library compiles
// them, run over the IP datagram of a packet.
struct BpfInstruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
static_assert(sizeof(BpfInstruction) == 8);

bool BpfValidate(std::span<const BpfInstruction> program);
// 0xFFFFFFFF for an empty program; 0 for a load past the packet, a division by 0 or an
// unknown opcode; else what the program returns.
std::uint32_t BpfRun(std::span<const BpfInstruction> program, const VpnPacket& packet);

}  // namespace korvell::engine
