#include "mobile/vpnconsole/core/strings.h"

#include <algorithm>
#include <iterator>

namespace korvell::console {
namespace {

struct Entry {
    Str id;
    const char* text;
};

// Kept in number order.
constexpr Entry kTexts[] = {
    {Str::PasswordRequired, "Your password is required!"},
    {Str::LogoffQuestion,
     "Are you sure you want to disable all tunnels and logout of the Korvell Client VPN?"},
    {Str::InvalidUserName, "Invalid user name: %1."},
    {Str::InvalidPassword, "Invalid password."},
    {Str::TypeUserName, "Type user name!"},
    {Str::NoInstallValue, "Cannot start vpnconsole.exe: missing registry application directory."},
    {Str::PreferencesUnreadable, "Cannot read Korvell Client VPN preferences file vpnconsole.dat: %1"},
    {Str::CannotInitialize, "Cannot Initialize VANTAAPI.  Please retry."},
    {Str::VersionText, "Korvell Client VPN (TM)\nVersion: %1.%2.%3.%4 %5"},
    {Str::NoInstallFolder, "ERROR: Application directory is missing"},
    {Str::LaunchBusy, "ERROR: Cannot launch shortcut, vpnconsole is busy"},
    {Str::LaunchTimedOut, "ERROR: Cannot launch shortcut - vpnconsole timed out"},
    {Str::LaunchFailed, "ERROR: Cannot launch shortcut - vpnconsole failed to launch"},
    {Str::PasswordNotSecure,
     "The password you have entered is not secure enough.  It should be at least 7 characters long, "
     "including at "
     "least two letters and two digits."},
    {Str::DeleteUserQuestion, "Are you sure you want to completely remove user '%1' including all tunnels?"},
    {Str::NoMemory, "Error allocating memory object"},
    {Str::DesText, "DES"},
    {Str::DeleteGatewayQuestion,
     "Deleting a security gateway removes the gateway definition and all tunnels associated with the "
     "gateway.\n\nDo you want to continue?"},
    {Str::GatewayNotFound, "Gateway not found."},
    {Str::ProductTitle, "Korvell Client VPN"},
    {Str::LogonTitle, "Korvell Client VPN Logon"},
    {Str::DeleteGroupQuestion,
     "Deleting a group removes every security gateway of the group and all their tunnels.\n\nDo you want to "
     "continue?"},
    {Str::RequiredMissing, "Required information is missing."},
    {Str::KeyTooShort, "The shared key must be at least 20 characters long."},
    {Str::GatewayDefined, "Gateway already defined."},
    {Str::DaemonFailed, "IKEHOSTd unable to process request, please view the logfile for more information."},
    {Str::Phase1IdInvalid, "Client Phase 1 ID must exist and must be alphanumeric."},
    {Str::GatewayAddFailed, "Unable to add security gateway."},
    {Str::GatewayDeleteFailed, "Unable to delete security gateway."},
    {Str::OneBlank, " "},
    {Str::DisconnectFailed, "Error disconnecting security gateway."},
    {Str::Connected, "CONNECTED"},
    {Str::Disconnected, "DISCONNECTED"},
    {Str::Disconnecting, "DISCONNECTING"},
    {Str::Connecting, "CONNECTING"},
    {Str::ConnectButton, "&Connect"},
    {Str::DisconnectButton, "Dis&connect"},
    {Str::DriverOpenError, "OPEN ERROR"},
    {Str::AlreadyRunning, "The Korvell Client VPN is already running. %1 Please wait and retry."},
    {Str::InitializationError,
     "Korvell Client VPN initialization error.  %1  Please see logfile for details."},
    {Str::BundleLoadFailed, "Error Loading remote policy %1.  Please view logfile for details."},
    {Str::BundleQuestion, "Do you wish to load the remote policy %1?"},
    {Str::BundleWrongPassword, "Incorrect password.  Please try again."},
    {Str::BundlePasswordPrompt, "Please type your remote policy password."},
    {Str::ClientIdPrompt,
     "Enter your Client ID.  This should be the same as your extended authentication user ID."},
    {Str::HelpButton, "&Help"},
    {Str::LogOffButton, "&Log Off"},
    {Str::TrayConnect, "Connect %1"},
    {Str::StrongPolicy, "STRONG"},
    {Str::TrayDisableSharing, "Disable file and print sharing"},
    {Str::TrayDisconnect, "Disconnect %1"},
    {Str::Disconnecting406, "Disconnecting..."},
    {Str::Cancelling407, "Cancelling pending operation..."},
};

}  // namespace

QString gui_text(Str id) {
    const auto it =
        std::find_if(std::begin(kTexts), std::end(kTexts), [id](const Entry& e) { return e.id == id; });
    return it == std::end(kTexts) ? QString() : QString::fromUtf8(it->text);
}

}  // namespace korvell::console
