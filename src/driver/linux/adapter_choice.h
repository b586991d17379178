// Which links a driver binding interposes on: Ethernet links as they come, never loopback or
// the driver's own TAP devices, and no bridge or bridge port unless asked for; or, when the
// Adapters setting names some, exactly those of them that are Ethernet links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/linux/rtnl.h"

namespace korvell::linuxdrv {

struct AdapterChoice {
    std::vector<std::string> named;  // the Adapters setting; empty: every Ethernet adapter
    bool bridges = false;            // bridges and bridge ports too
};

bool should_interpose(const LinkInfo& link, const AdapterChoice& choice);

// The Adapters setting: names separated by blanks or commas.
std::vector<std::string> adapter_names(std::string_view setting);

}  // namespace korvell::linuxdrv
