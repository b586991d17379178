// SET_IF_PARMS: user space gives an adapter its addresses, switches and filter sets. The
// record is a fixed head and two lists of address/mask pairs; the adapter is chosen by table
// slot or address, and the interface that owns a listed address takes the new values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/iftable.h"
#include "driver/common/transp_table.h"
#include "platform/wire.h"

namespace korvell::engine {

struct IfParmsHead {
    wire::le32 selector;  // a table slot below 24, or the adapter's IPv4 address (host order)
    std::array<std::uint8_t, 12> name_rest;
    wire::le32 count1;
    wire::le32 list1;
    wire::le32 count2;
    wire::le32 list2;
    wire::le32 switches;
    wire::le16 input_filter_set;
    wire::le16 output_filter_set;
    wire::le16 forward_filter_set;
    wire::le16 unused1;
    wire::le32 high_availability_peer;
    wire::le32 unused2;
};
static_assert(sizeof(IfParmsHead) == 52);

// One listed pair, network byte order.
struct IfParmsPair {
    wire::be32 address;
    wire::be32 mask;
};
static_assert(sizeof(IfParmsPair) == 8);

inline constexpr std::uint32_t kAdapterSlotCount = 24;
inline constexpr std::uint32_t kFilterSetLimit = 256;

// Bits of the switches word.
namespace if_switch {
inline constexpr std::uint32_t Multicast = 1u << 2;
inline constexpr std::uint32_t InternalIf = 1u << 3;
inline constexpr std::uint32_t SynFlood = 1u << 4;
inline constexpr std::uint32_t PortScan = 1u << 7;
inline constexpr std::uint32_t SuppressResetIcmp = 1u << 8;
inline constexpr std::uint32_t AllowRecentHosts = 1u << 9;
inline constexpr std::uint32_t PortControlDisabled = 1u << 10;
inline constexpr std::uint32_t IdsEnabled = 1u << 11;
}  // namespace if_switch

enum class IfParmsResult : std::uint32_t {
    Done = 0,
    BadSetNumber = 1,  // the addresses stay replaced, later fields are not applied
    NoMemory = 2,      // more pairs than an interface holds
    NoInterface = 6,   // no interface owns any listed address
};

// The parsed record: the head and the first list in host order.
struct IfParms {
    IfParmsHead head;
    std::span<const IfAddressPair> addresses;
};

// The work after the adapter was chosen.
IfParmsResult IfApplyParms(const IfParms& parms);

// The control request: lengths (in 64 bits), adapter choice, then IfApplyParms.
ControlAnswer VpnSetIfParmsRequest(std::span<const std::uint8_t> input);

// Interfaces with Syn Flood Protection Enabled; the protection runs while it is above 0.
std::uint32_t IfSynFloodCount();

// The Addresses text of an interface: " a.b.c.d/n, e.f.g.h/m", a single blank without any;
// the characters written (without the terminating 0, which is always written).
std::size_t IfAddressesText(const Interface& interface, std::span<char> out);

// Forgets the SYN-flood count (engine start; tests start afresh).
void IfParmsReset();

}  // namespace korvell::engine
