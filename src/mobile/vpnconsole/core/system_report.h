// The System Information report for support: the console's version, the system, the network
// adapters, the routing table and the VPN adapters' status and counters.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {

// What the report shows of one adapter's general status and media.
QString adapter_status_text(std::uint32_t status);
QString media_text(const QString& adapter_name, std::uint32_t media_type);

struct ReportSources {
    QString version_text;
    QString second_text;
    // The routing table as the system's own tool prints it; "" when it cannot be run.
    std::function<QString()> routes;
};

// The whole report, with plain line ends.
QString system_report(Api& api, const ReportSources& sources);
// The routing table from the fixed path of `ip`, run without a shell.
QString route_table();
// Clears the counters of every adapter and of the driver.
void reset_counters(Api& api);

}  // namespace korvell::console
