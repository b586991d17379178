// The system resolver, asked for IPv4 only: forward and reverse lookups with the failure told
// apart as temporary (ask again soon) or final.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvell::platform {

enum class LookupStatus { Found, TemporaryFailure, FinalFailure };

struct NameLookup {
    LookupStatus status = LookupStatus::FinalFailure;
    std::vector<std::uint32_t> addresses;  // network byte order, in the resolver's order
};

struct AddressLookup {
    LookupStatus status = LookupStatus::FinalFailure;
    std::string name;
};

NameLookup lookup_name(const std::string& name);
AddressLookup lookup_address(std::uint32_t address_network_order);

}  // namespace korvell::platform
