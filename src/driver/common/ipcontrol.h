// The control requests of the host firewall's tables, as the request dispatcher calls them:
// each checks its input length first and turns a refusal of the engine into a failure status.
#pragma once

#include <cstdint>
#include <span>

#include "driver/common/status.h"

namespace korvell::engine {

// PORT_CONTROL: 0xC0000004 under 12 bytes; 0xC0000001 for any refusal.
NtStatus PortControlControl(std::span<const std::uint8_t> input);
// FILTER_ADD (40 bytes) and GROUP_ADD (20 bytes): 0xC0000004 for another length.
NtStatus FilterAddControl(std::span<const std::uint8_t> input);
NtStatus GroupAddControl(std::span<const std::uint8_t> input);
// FILTER_FLUSH, GROUP_FLUSH and the four switches take no input.
enum class FilterSwitch : std::uint8_t {
    FlushFilters,
    FlushGroups,
    EnableFrag,
    DisableFrag,
    EnableRst,
    DisableRst
};
NtStatus FilterSwitchControl(FilterSwitch request);

}  // namespace korvell::engine
