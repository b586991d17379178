// What the Port Control page decides: the names of ports and IP protocols (from the shipped
// known-applications file `pkapps`, else the system's databases), the rows of its list, the
// File/Print Sharing state, and the checks of a new entry.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mobile/vpnconsole/core/api.h"

namespace korvell::console {

// One entry of pkapps a line: `app NAME proto TCP|UDP port NUMBER` for a port,
// `app NAME ip - protocol - NUMBER` for an IP protocol. A field in braces may hold blanks.
class KnownApps {
  public:
    void load(const std::string& path);  // a missing file gives no names
    void add_line(std::string_view line);
    std::optional<std::string> port_name(std::uint32_t port, std::string_view protocol) const;
    std::optional<std::string> protocol_name(std::uint32_t number) const;

  private:
    std::vector<std::vector<std::string>> lines_;
};

// The fields of one pkapps line.
std::vector<std::string> pkapps_fields(std::string_view line);

inline constexpr std::uint32_t kIsakmpPort = 500;
// The library's result for a port that VPN needs.
inline constexpr unsigned kPortRequired = 23;

enum class Sharing { Off = 0, On = 1, Partly = 2 };
extern const VantaPortControl kSharingEntries[6];

struct PortRow {
    VantaPortControl entry;
    QString text;
};

QString port_protocol_text(std::uint32_t protocol);
std::vector<PortRow> port_rows(const std::vector<VantaPortControl>& entries, const KnownApps& apps);
Sharing sharing_state(const std::vector<VantaPortControl>& entries);

// The tray's icon: "open" while ports are wide open or any file sharing is on, else "protected";
// each with a connected form.
QString tray_icon_resource(VantaPortControlType type, Sharing sharing, bool connected);

// Adds a new entry: an IP protocol (0 < number < 255) or a port (0 < number < 65536) for TCP,
// UDP or both. 0, or the first failure.
unsigned add_port_control(Api& api, bool ip_protocol, std::uint32_t number, bool tcp, bool udp);

// The type list's rows: Wide Open, Restricted, Restricted + Recent Calls.
int port_type_row(VantaPortControlType type);
VantaPortControlType port_type_of_row(int row);

}  // namespace korvell::console
