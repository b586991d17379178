#include "driver/common/iftable.h"

#include "driver/common/cluster.h"
#include "driver/common/counter.h"
#include "driver/common/fastpath.h"
#include "driver/common/host.h"
#include "driver/common/spoofdb.h"
#include "driver/common/textout.h"
#include "driver/common/transp_table.h"
#include "driver/common/vpnpacket.h"
#include "driver/common/vpnrawpacket.h"
#include "platform/wire.h"

namespace korvell::engine {

namespace {

IfTable g_iftable;

std::size_t bucket_of(std::uint32_t address) {
    return address % kIfHashBuckets;
}

// Caller holds the lock exclusively.
void unlink_locked(IfTable& table, Interface& interface) {
    if (!interface.in_table)
        return;
    for (auto& entry : std::span(interface.addresses.data(), interface.address_count)) {
        for (IfAddress** at = &table.hash[bucket_of(entry.address)]; *at != nullptr; at = &(*at)->hash_next) {
            if (*at == &entry) {
                *at = entry.hash_next;
                break;
            }
        }
        entry.hash_next = nullptr;
    }
    for (Interface** at = &table.list; *at != nullptr; at = &(*at)->next) {
        if (*at == &interface) {
            *at = interface.next;
            break;
        }
    }
    interface.next = nullptr;
    interface.in_table = false;
}

void recompute_host_bits(IfTable& table) {
    std::uint32_t masks = 0;
    for (const Interface* interface = table.list; interface != nullptr; interface = interface->next)
        for (const auto& entry : interface->entries())
            masks |= entry.mask;
    table.host_bits = ~masks;
}

}  // namespace

IfTable& VpnIfTable() {
    return g_iftable;
}

bool IfSetAddresses(Interface& interface, std::span<const IfAddressPair> pairs) {
    if (pairs.size() > kIfAddressMax)
        return false;
    auto& table = g_iftable;
    WriteGuard guard(table.lock);
    unlink_locked(table, interface);
    interface.address_count = static_cast<std::uint32_t>(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto& entry = interface.addresses[i];
        entry = IfAddress{nullptr, pairs[i].address, pairs[i].mask,
                          (pairs[i].address & pairs[i].mask) | ~pairs[i].mask, &interface};
        auto& head = table.hash[bucket_of(entry.address)];
        entry.hash_next = head;
        head = &entry;
    }
    if (!pairs.empty()) {
        interface.next = table.list;
        table.list = &interface;
        interface.in_table = true;
    }
    recompute_host_bits(table);
    return true;
}

void IfRemove(Interface& interface) {
    auto& table = g_iftable;
    WriteGuard guard(table.lock);
    unlink_locked(table, interface);
    recompute_host_bits(table);
}

void IfRelease(Interface& interface) {
    IfRemove(interface);
    VpnFastPathPurgeConnections(&interface);
    VpnFastPathPurgeRules();
    VpnTranspDbPurgeInterface(&interface);
    // The record goes with its adapter: no table may keep pointing at it.
    SpoofForgetInterface(interface);
    CaptureForgetInterface(interface);
    WriteGuard guard(interface.port_lock);
    interface.ports.tcp.clear();
    interface.ports.udp.clear();
    interface.ports.ip.fill(0);
}

Interface* IfByAddress(std::uint32_t address) {
    auto& table = g_iftable;
    ReadGuard guard(table.lock);
    for (const IfAddress* entry = table.hash[bucket_of(address)]; entry != nullptr; entry = entry->hash_next)
        if (entry->address == address)
            return entry->owner;
    return nullptr;
}

Interface* IfByBroadcast(std::uint32_t address) {
    auto& table = g_iftable;
    ReadGuard guard(table.lock);
    if (table.list == nullptr || (address & table.host_bits) != table.host_bits)
        return nullptr;
    for (Interface* interface = table.list; interface != nullptr; interface = interface->next)
        for (const auto& entry : interface->entries())
            if (entry.broadcast == address)
                return interface;
    return nullptr;
}

bool IfOwnsAddress(const Interface& interface, std::uint32_t address) {
    ReadGuard guard(g_iftable.lock);
    for (const auto& entry : interface.entries())
        if (entry.address == address)
            return true;
    return false;
}

bool IfOwnsBroadcast(const Interface& interface, std::uint32_t address) {
    ReadGuard guard(g_iftable.lock);
    for (const auto& entry : interface.entries())
        if (entry.broadcast == address)
            return true;
    return false;
}

bool IfIsNetworkBroadcast(const Interface& interface, std::uint32_t address) {
    ReadGuard guard(g_iftable.lock);
    for (const auto& entry : interface.entries())
        if ((address & ~entry.mask) == ~entry.mask && (address & entry.mask) == (entry.address & entry.mask))
            return true;
    return false;
}

namespace {

// An ARP packet for IPv4 over Ethernet (RFC 826).
struct ArpPacket {
    wire::be16 hardware_type;
    wire::be16 protocol_type;
    std::uint8_t hardware_length;
    std::uint8_t protocol_length;
    wire::be16 opcode;
    std::array<std::uint8_t, 6> sender_hardware;
    wire::be32 sender_address;
    std::array<std::uint8_t, 6> target_hardware;
    wire::be32 target_address;
};
static_assert(sizeof(ArpPacket) == 28);

// The Ethernet header a made-up request carries, so that its sender is found where a real
// frame has it.
struct EthernetHeader {
    std::array<std::uint8_t, 6> destination;
    std::array<std::uint8_t, 6> source;
    wire::be16 ether_type;
};
static_assert(sizeof(EthernetHeader) == 14);

constexpr std::uint16_t kArpHardwareEthernet = 1;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::uint32_t kHostMask = 0xFFFFFFFF;

CounterSite c_arp_short{"iftable", 1510};
CounterSite c_arp_learned{"iftable", 1560};

}  // namespace

Verdict ArpAddressLearn(VpnPacket* packet) {
    const auto arp = wire::load<ArpPacket>(packet->bytes(), 0);
    if (!arp) {
        c_arp_short.hit();
        return Verdict::Pass;
    }
    Interface* interface = packet->interface;
    const std::uint32_t sender = arp->sender_address;
    if (interface == nullptr || arp->opcode != kArpRequest || arp->protocol_type != kEtherTypeIp ||
        sender == 0 || IfOwnsAddress(*interface, sender))
        return Verdict::Pass;
    const auto hardware = SysHost().PacketSourceAddress(*packet);
    if (!hardware)
        return Verdict::Pass;
    c_arp_learned.hit();
    const bool known = interface->address_count != 0 && interface->hardware_length == hardware->size() &&
                       std::equal(hardware->begin(), hardware->end(), interface->hardware_address.begin());
    std::array<IfAddressPair, kIfAddressMax> pairs{};
    std::size_t count = 0;
    if (known) {
        for (const auto& entry : interface->entries())
            if (count + 1 < pairs.size())
                pairs[count++] = {entry.address, entry.mask};
    } else {
        std::copy(hardware->begin(), hardware->end(), interface->hardware_address.begin());
        interface->hardware_length = static_cast<std::uint8_t>(hardware->size());
    }
    pairs[count++] = {sender, kHostMask};
    if (IfSetAddresses(*interface, std::span(pairs.data(), count)) && count == 1)
        ClusterInterfaceChanged(*interface, InterfaceChange::SingleAddress);
    return Verdict::Pass;
}

void IfLearnAddress(Interface& interface, std::uint32_t address,
                    const std::array<std::uint8_t, 6>& hardware) {
    ArpPacket request{};
    request.hardware_type = kArpHardwareEthernet;
    request.protocol_type = kEtherTypeIp;
    request.hardware_length = 6;
    request.protocol_length = 4;
    request.opcode = kArpRequest;
    request.sender_hardware = hardware;
    request.sender_address = address;
    request.target_address = address;
    std::array<std::uint8_t, sizeof(ArpPacket)> bytes{};
    wire::store(std::span(bytes), 0, request);
    VpnPacket* packet = SysPacketFromBuffer(bytes);
    if (packet == nullptr)
        return;
    packet->ether_type = kEtherTypeArp;
    packet->interface = &interface;
    EthernetHeader frame{};
    frame.destination.fill(0xFF);
    frame.source = hardware;
    frame.ether_type = kEtherTypeArp;
    std::array<std::uint8_t, sizeof(EthernetHeader)> header{};
    wire::store(std::span(header), 0, frame);
    SysPacketSaveLinkHeader(*packet, header);
    ArpAddressLearn(packet);
    SysPacketFree(packet);
}

std::size_t IfDump(std::span<char> out) {
    TextOut text(out);
    ReadGuard guard(VpnIfTable().lock);
    for (const Interface* i = VpnIfTable().list; i != nullptr; i = i->next) {
        text.add("\nInterface %.32s: MTU %u, Filters In %u Out %u, Internal %u, SYN %u, Scan %u\n",
                 i->name.data(), i->mtu.get(), i->input_filter_set.get(), i->output_filter_set.get(),
                 static_cast<unsigned>(i->internal_if.get()),
                 static_cast<unsigned>(i->syn_flood_protection.get()),
                 static_cast<unsigned>(i->port_scan_detection.get()));
        for (const IfAddress& entry : i->entries())
            text.add("  Address %08x, Mask %08x, Broadcast %08x\n", entry.address, entry.mask,
                     entry.broadcast);
    }
    return text.used();
}

void IfTableReset() {
    auto& table = g_iftable;
    WriteGuard guard(table.lock);
    while (table.list != nullptr)
        unlink_locked(table, *table.list);
    table.hash.fill(nullptr);
    table.host_bits = 0;
}

}  // namespace korvell::engine
