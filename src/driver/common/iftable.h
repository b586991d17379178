// The interface record of a bound adapter and the table that answers, per packet and in
// constant time, which interface owns an address and whether an address is a broadcast of one.
// One engine lock guards the table; lookups take it shared for one question.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/common/param.h"
#include "driver/common/pipeline.h"
#include "driver/common/portctl_table.h"
#include "driver/common/vpnrwlock.h"

namespace korvell::engine {

struct Interface;

// One IPv4 address of an interface (host byte order).
struct IfAddress {
    IfAddress* hash_next = nullptr;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t broadcast = 0;  // (address AND mask) OR NOT mask
    Interface* owner = nullptr;
};

// Where a frame header carries its source hardware address.
enum class LinkMedium : std::uint8_t {
    Ethernet = 1,   // 802.3 and WAN: byte 6
    TokenRing = 2,  // byte 8
    Fddi = 3,       // byte 7
};

inline constexpr std::size_t kIfAddressMax = 52;

struct Interface {
    Interface* next = nullptr;  // the table's list
    bool in_table = false;
    std::array<IfAddress, kIfAddressMax> addresses{};
    std::uint32_t address_count = 0;
    std::array<char, 32> name{};

    LinkMedium medium = LinkMedium::Ethernet;
    std::array<std::uint8_t, 6> hardware_address{};
    std::uint8_t hardware_length = 0;

    Param32 mtu{1500};
    Param32 high_availability_peer;  // host order
    Param32 input_filter_set;
    Param32 output_filter_set;

    Param8 port_scan_detection;
    Param8 syn_flood_protection;
    Param8 ids_enabled;
    Param8 internal_if;
    Param8 multicast_enabled;
    Param8 allow_mac_unicast_and_ip_multicast;
    Param8 loopback_mac_multicast;
    Param8 suppress_reset_and_icmp;
    Param8 suppress_input_filter_log;
    Param8 suppress_output_filter_log;
    Param8 allow_recent_hosts;
    Param8 port_control_disabled;

    Param64 packets_received;
    Param64 packets_sent;
    Param64 bytes_received;
    Param64 bytes_sent;
    Param64 tunnel_packets_received;
    Param64 tunnel_packets_sent;
    Param64 tunnel_bytes_received;
    Param64 tunnel_bytes_sent;
    Param32 resource_failures;
    Param32 tcp_establishment_failures;

    // Port control of this interface's scope and the time of its last echo request.
    VpnRwLock port_lock;
    PortScopeTables ports;
    Param32 echo_time;

    // The first address, 0 when it has none.
    std::uint32_t primary_address() const { return address_count == 0 ? 0 : addresses[0].address; }
    std::span<const IfAddress> entries() const { return {addresses.data(), address_count}; }
};

inline constexpr std::size_t kIfHashBuckets = 1023;

struct IfTable {
    VpnRwLock lock;
    Interface* list = nullptr;
    std::array<IfAddress*, kIfHashBuckets> hash{};
    std::uint32_t host_bits = 0;  // set in every address that can be a directed broadcast
};
IfTable& VpnIfTable();

// An address and mask pair of SET_IF_PARMS or of address learning (host order).
struct IfAddressPair {
    std::uint32_t address;
    std::uint32_t mask;
};

// Replaces an interface's entries and puts it (back) at the front of the table; false when
// more than kIfAddressMax pairs are given. Takes the table lock exclusively.
bool IfSetAddresses(Interface& interface, std::span<const IfAddressPair> pairs);
// Takes an interface out of the table (its entries stay with it).
void IfRemove(Interface& interface);
// Before an interface goes away: out of the table; its fast-path connections, the fast-path
// rules that are not one-shot, its transparency records and its port-control pages freed; the
// spoof table and the capture entries no longer name it.
void IfRelease(Interface& interface);

// Lookups; each takes the table lock shared for its length.
Interface* IfByAddress(std::uint32_t address);
Interface* IfByBroadcast(std::uint32_t address);
bool IfOwnsAddress(const Interface& interface, std::uint32_t address);
bool IfOwnsBroadcast(const Interface& interface, std::uint32_t address);
// The address has all host bits of one entry's mask set and lies in that entry's network.
bool IfIsNetworkBroadcast(const Interface& interface, std::uint32_t address);

// The ARP handler of the transmit pipeline: learns the interface's addresses from the host's
// own ARP requests (a new address with the known hardware address is added; one with another
// hardware address replaces the list). Always passes.
Verdict ArpAddressLearn(VpnPacket* packet);
// Teaches the interface an address as if the host had sent an ARP request from it with the
// adapter's hardware address: for a bind or a new address while the host's neighbour cache is
// warm and it sends no request.
void IfLearnAddress(Interface& interface, std::uint32_t address, const std::array<std::uint8_t, 6>& hardware);

// The interfaces for DUMP_REQUEST: per interface its name, MTU, filter sets and switches, and
// one line per address.
std::size_t IfDump(std::span<char> out);

// Empties the table (engine start; tests start afresh).
void IfTableReset();

}  // namespace korvell::engine
