// interfaces.cf: the administrator's marks on each network interface (flag words, filter numbers,
// address ranges with their roles), read into a table that the `vpn` tool turns into the driver's
// interface parameters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/libuser/cfgfile.h"

namespace korvell::user {

// Interface flag bits.
enum IfaceFlag : std::uint32_t {
    kIfaceIas = 0x1,
    kIfaceInternal = 0x2,
    kIfaceProtect = 0x4,
    kIfaceMulticast = 0x8,
    kIfaceVpnTransparent = 0x10,
    kIfaceSynProtect = 0x20,
    kIfacePortScan = 0x40,
    kIfaceDhcp = 0x80,
    kIfaceNoDfVpn = 0x100,
    kIfaceAllowRecentHosts = 0x200,
    kIfaceNoPortControl = 0x400,
    kIfaceIntrusionDetect = 0x800,
    kIfaceNoTxErrorPacket = 0x1000,
};

// Roles of an address entry.
enum IfaceSpecFlag : std::uint32_t {
    kSpecServer = 0x1,
    kSpecClient = 0x2,
    kSpecTrust = 0x4,
    kSpecProtect = 0x8,
    kSpecNoClient = 0x12,  // "noclient" sets the client bit with 0x10
};

struct iface_cf_spec {
    std::uint32_t first_address = 0;  // host byte order
    std::uint32_t last_address = 0;
    std::uint16_t low_port = 0;  // network byte order; 0 when no port was given
    std::uint16_t high_port = 0;
    std::uint16_t protocol = 0;  // 6 tcp, 17 udp, 1 icmp, 0 ip or none
    std::uint32_t flags = 0;
    bool operator==(const iface_cf_spec&) const = default;
};

struct iface_cf_record {
    std::uint32_t address = 0;  // network byte order: the key
    std::uint32_t flags = 0;
    std::uint16_t input_filter = 0;
    std::uint16_t output_filter = 0;
    std::uint16_t forward_filter = 0;
    std::vector<iface_cf_spec> entries;  // the entry count is entries.size()
    bool operator==(const iface_cf_record&) const = default;
};

inline constexpr std::size_t kIfaceTableSlots = 64;
inline constexpr std::size_t kIfaceLineSize = 512;

// The live table: 64 slots keyed by address. Records dropped by a later read stay alive as long as a
// caller holds them.
using iface_cf_table = std::array<std::shared_ptr<const iface_cf_record>, kIfaceTableSlots>;
const iface_cf_table& iface_cf_live_table();

// Reads the whole file through the open reader into the live table: records that did not change keep
// their place, the others take their slots.
void interfaces_cf_read(cfg_file* reader);

// "interface.dynamic.<name>": an interface that may be absent without a report.
int iface_dynamic_key(std::string_view name);
// The interface's address: 0 for no text, a dotted address, else the address of the adapter of that
// name; -1 (all ones) when it is none of these.
std::uint32_t iface_cf_resolve(std::string_view text);
// One address specification, address[-address][&bits][/ports[/protocol]], into a zeroed entry: 1, or
// 0 when it does not parse.
int iface_cf_spec_parse(iface_cf_spec& spec, std::string_view text);

}  // namespace korvell::user
