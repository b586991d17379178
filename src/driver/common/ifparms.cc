#include "driver/common/ifparms.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "driver/common/counter.h"
#include "driver/common/vpnioctl.h"
#include "driver/common/vpnlog.h"
#include "driver/common/vpnstats.h"

namespace korvell::engine {

namespace {

CounterSite c_set_number{"ifparms", 3440};
CounterSite c_too_many_pairs{"ifparms", 3393};

std::atomic<std::uint32_t> g_syn_flood_interfaces{0};

// The interface that owns the first listed address found in the table.
Interface* owner_of_listed(std::span<const IfAddressPair> pairs) {
    for (const auto& pair : pairs)
        if (Interface* owner = IfByAddress(pair.address))
            return owner;
    return nullptr;
}

void apply_syn_flood(Interface& interface, bool on) {
    const bool was = interface.syn_flood_protection != 0;
    if (on == was)
        return;
    interface.syn_flood_protection = on ? 1 : 0;
    if (on)
        g_syn_flood_interfaces.fetch_add(1);
    else
        g_syn_flood_interfaces.fetch_sub(1);
}

std::uint8_t bit(std::uint32_t switches, std::uint32_t which) {
    return (switches & which) != 0 ? 1 : 0;
}

}  // namespace

IfParmsResult IfApplyParms(const IfParms& parms) {
    Interface* target = owner_of_listed(parms.addresses);
    if (target == nullptr)
        return IfParmsResult::NoInterface;
    if (!IfSetAddresses(*target, parms.addresses)) {
        c_too_many_pairs.hit();
        return IfParmsResult::NoMemory;
    }
    const auto& head = parms.head;
    for (const std::uint32_t set :
         {std::uint32_t{head.input_filter_set}, std::uint32_t{head.output_filter_set},
          std::uint32_t{head.forward_filter_set}}) {
        if (set >= kFilterSetLimit) {
            c_set_number.hit();
            return IfParmsResult::BadSetNumber;
        }
    }
    target->input_filter_set = head.input_filter_set;
    target->output_filter_set = head.output_filter_set;
    g_global.forward_filter_set_id = head.forward_filter_set;

    const std::uint32_t switches = head.switches;
    target->multicast_enabled = bit(switches, if_switch::Multicast);
    target->internal_if = bit(switches, if_switch::InternalIf);
    apply_syn_flood(*target, (switches & if_switch::SynFlood) != 0);
    target->port_scan_detection = bit(switches, if_switch::PortScan);
    target->suppress_reset_and_icmp = bit(switches, if_switch::SuppressResetIcmp);
    target->allow_recent_hosts = bit(switches, if_switch::AllowRecentHosts);
    target->port_control_disabled = bit(switches, if_switch::PortControlDisabled);
    target->ids_enabled = bit(switches, if_switch::IdsEnabled);
    target->high_availability_peer = head.high_availability_peer;
    return IfParmsResult::Done;
}

ControlAnswer VpnSetIfParmsRequest(std::span<const std::uint8_t> input) {
    wire::ByteReader in(input);
    const auto head = in.read<IfParmsHead>();
    if (!head)
        return {NtStatus::InfoLengthMismatch, 0};
    // Counts are caller words: the sum is taken in 64 bits so that no count wraps it small.
    const std::uint64_t pairs = std::uint64_t{head->count1} + std::uint64_t{head->count2};
    if (input.size() != sizeof(IfParmsHead) + pairs * sizeof(IfParmsPair))
        return {NtStatus::InfoLengthMismatch, 0};
    if (head->count1 > kIfAddressMax)
        return {NtStatus::Unsuccessful, 0};

    std::array<IfAddressPair, kIfAddressMax> listed{};
    for (std::uint32_t i = 0; i < head->count1; ++i) {
        const auto pair = in.read<IfParmsPair>();
        listed[i] = {pair->address, pair->mask};
    }
    const std::span<const IfAddressPair> addresses(listed.data(), head->count1);

    // The adapter: a table slot that holds one, else the address it owns, else the first
    // adapter owning a listed address.
    const auto& link = VpnDriverLink();
    Interface* adapter = nullptr;
    std::uint32_t address = 0;
    if (head->selector < kAdapterSlotCount && link.adapter_interface != nullptr)
        adapter = link.adapter_interface(head->selector);
    if (adapter != nullptr) {
        address = addresses.empty() ? 0 : addresses.front().address;
    } else {
        address = head->selector;
        adapter = IfByAddress(address);
        if (adapter == nullptr)
            adapter = owner_of_listed(addresses);
        if (adapter == nullptr)
            return {NtStatus::NoSuchDevice, 0};
    }
    if (link.set_adapter_address != nullptr)
        link.set_adapter_address(*adapter, address);

    if (IfApplyParms({*head, addresses}) != IfParmsResult::Done)
        return {NtStatus::Unsuccessful, 0};
    return {};
}

std::uint32_t IfSynFloodCount() {
    return g_syn_flood_interfaces.load();
}

std::size_t IfAddressesText(const Interface& interface, std::span<char> out) {
    if (out.empty())
        return 0;
    std::size_t used = 0;
    for (const auto& entry : interface.entries()) {
        const std::uint32_t a = entry.address;
        const int written =
            VpnSprintf(out.data() + used, out.size() - used, ", %u.%u.%u.%u/%d", a >> 24, (a >> 16) & 0xFF,
                       (a >> 8) & 0xFF, a & 0xFF, std::popcount(entry.mask));
        if (written <= 0 || used + static_cast<std::size_t>(written) >= out.size())
            break;
        used += static_cast<std::size_t>(written);
    }
    if (used == 0) {
        if (out.size() < 2) {
            out[0] = 0;
            return 0;
        }
        out[0] = ' ';
        out[1] = 0;
        return 1;
    }
    // The leading comma becomes a blank: " 10.1.2.3/24, 10.9.9.9/32".
    std::copy(out.begin() + 1, out.begin() + static_cast<std::ptrdiff_t>(used) + 1, out.begin());
    return used - 1;
}

void IfParmsReset() {
    g_syn_flood_interfaces.store(0);
}

}  // namespace korvell::engine
