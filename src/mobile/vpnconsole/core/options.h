// What the Options page decides: its values and where each is kept (the user's preferences,
// the registry, config.cf and the gateways), MTU discovery, applying a change, and changing
// the logon password.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/preferences.h"
#include "mobile/vpnconsole/core/strings.h"
#include "mobile/vpnconsole/core/user_file.h"

namespace korvell::console {

inline constexpr const char* kMinOnConnectKey = "SOFTWARE\\Korvell\\DudodaVIZ";
inline constexpr const char* kMtuKey = "SYSTEM\\CurrentControlSet\\Services\\plmxvpn\\Parameters";
inline constexpr const char* kUdpEncapKey = "ikehostd.enable_udp_encap";
inline constexpr const char* kSourcePortKey = "ikehostd.isakmp_client_source_port";
inline constexpr unsigned kIsakmpSourcePort = 500;
inline constexpr unsigned kInactivityMax = 999;

struct OptionsValues {
    bool save_passwords = false;
    bool save_credentials = false;
    bool min_on_connect = false;
    unsigned inactivity_minutes = 0;
    QString dial_entry;
    unsigned mtu_adjustment = 0;  // bytes taken off the MTU; 0: none in force
    bool udp_encapsulation = false;
    bool dynamic_source_port = false;

    bool operator==(const OptionsValues&) const = default;
};

// The stored values. XAUTH saving is on when some gateway saves credentials; with no
// gateways it is the preferences' copy.
OptionsValues load_options(Api& api, const PreferencesRecord* record);

// MTU discovery ticked (probe: the path MTU found, nullopt when the probe failed) or unticked.
struct MtuOutcome {
    unsigned adjustment = 0;
    bool ticked = false;
    std::optional<Str> message;
    QString size;  // the %1 of the message
};
inline constexpr unsigned kEthernetMtu = 1500;
inline constexpr unsigned kProbeStartSize = 1492;
MtuOutcome mtu_ticked(std::optional<unsigned> probed);
MtuOutcome mtu_unticked();

// Writes what changed from `before` to `after`, in the order the page promises. Returns
// whether the change needs a restart of the service (message 409).
struct ApplyOutcome {
    bool restart_notice = false;
    std::vector<unsigned> failures;  // results of the library calls that failed
};
ApplyOutcome apply_options(Api& api, Preferences& preferences, const OptionsValues& before,
                           const OptionsValues& after);

// The path MTU towards the probe hosts (the setting console.mtu_probe_hosts), by ICMP echoes
// that must not be fragmented: nullopt when no host answers. Blocks a few seconds at most.
std::optional<unsigned> probe_path_mtu();

// Change Password, after the dialog's own checks: checks the old password against the data
// file's, writes the user's data under the new one, then the preferences' copy.
std::optional<Str> change_logon_password(UserFile& file, Preferences& preferences,
                                         const std::string& old_password, const std::string& new_password,
                                         unsigned& failed_code);

}  // namespace korvell::console
