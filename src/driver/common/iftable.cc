#include "driver/common/iftable.h"

#include "driver/common/transp_table.h"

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
    VpnTranspDbPurgeInterface(&interface);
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

void IfTableReset() {
    auto& table = g_iftable;
    WriteGuard guard(table.lock);
    while (table.list != nullptr)
        unlink_locked(table, *table.list);
    table.hash.fill(nullptr);
    table.host_bits = 0;
}

}  // namespace korvell::engine
