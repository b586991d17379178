// The tool's link to the running driver, through the runtime library's device layer.
#pragma once

#include <memory>

#include "tools/drvutil/vpn_tool.h"

namespace korvell::drvutil {

// Opens the control device; `stats` leaves the driver's client mode unset. Null when it does not open.
std::unique_ptr<DriverLink> open_driver_link(bool stats);

}  // namespace korvell::drvutil
