// What the logon decides: which passwords are good enough, opening a user's database in the
// USERS folder under the logon password, starting the API session, what is remembered of the
// user in the preferences, and removing a user.
#pragma once

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/event_log.h"
#include "mobile/vpnconsole/core/preferences.h"
#include "mobile/vpnconsole/core/strings.h"
#include "mobile/vpnconsole/core/user_file.h"

namespace korvell::console {

// The logon's rule: at least 7 characters, two of them digits and two not.
bool logon_rule_met(std::string_view password);
// The rule of Change Password: at least 7 characters, two letters and two that are not.
bool password_rule_met(std::string_view password);
// With SecurePasswords on, a logon accepts what either rule accepts, so that a password that
// Change Password took can always log on again.
bool logon_password_acceptable(std::string_view password);

// The switches of the Options profile that the logon follows.
struct LogonSwitches {
    bool keep_user_list = false;
    bool allow_save_password = true;
    bool secure_passwords = false;
    bool save_credentials = false;
};

struct OpenOutcome {
    unsigned code = 0;           // 0 opened; 3 a new user (no database yet); else refused
    std::optional<Str> message;  // the box to show when refused
    std::unique_ptr<UserFile> file;
};

// Opens the user's database and registers it with the library. A name that cannot be a file
// name in USERS is refused as an invalid user name.
OpenOutcome open_user_database(Api& api, const std::filesystem::path& users_dir, const std::string& name,
                               const std::string& password, bool secure_passwords);

// Starts the API session: 0, or the code for box 234 (when 5) or 235 with the library's text.
struct InitOutcome {
    unsigned result = 0;
    unsigned code = 0;
};
InitOutcome initialize_session(Api& api, VantaUser& user, EventLog& log);
// The box of a failed start, with the library's text of the code.
QString initialize_failure_text(Api& api, unsigned code);

// The first version text of the About page and System Information.
QString version_text(Api& api);

// What a successful logon keeps: the user is kept, the save flag, and the passwords only when
// the user asked for them to be saved.
void remember_logon(PreferencesRecord& record, bool save_password, const std::string& password,
                    const std::optional<std::string>& cert_password);

// Removes the user's database file and preferences record. False (and nothing removed) for a
// name that is no file name.
bool delete_user(const std::filesystem::path& users_dir, Preferences& preferences, const std::string& name,
                 bool save_credentials_default);

}  // namespace korvell::console
