// Importing the configuration bundles (*.rm7) that lie in the install folder at logon: each
// becomes gateways of the user's database, its attached files go to DOWNLOADED, and the bundle
// itself moves to oldpolicies.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/event_log.h"

namespace korvell::console {

// What the import asks the user; the windows answer.
struct BundleQuestions {
    std::function<bool(const QString& file)> load;  // "Do you wish to load the remote policy %1?"
    // The bundle's password; `again` after a wrong one. nullopt: cancelled.
    std::function<std::optional<QString>(bool again)> password;
    std::function<QString()> client_id;          // for a gateway that leaves it to the user
    std::function<void(const QString&)> notice;  // a box without a question
};

// The bundle files waiting in the folder, in the order the file system lists them.
std::vector<std::string> waiting_bundles(const std::filesystem::path& install_dir);

// 0 imported; 1 declined, not decrypted, or some gateway failed.
int import_bundle(Api& api, EventLog& log, const std::filesystem::path& install_dir, const std::string& file,
                  const std::string& default_password, const BundleQuestions& ask);

}  // namespace korvell::console
