// The key-exchange daemon's four policy files, written from the user's database just before the
// daemon reloads them and deleted when the library starts and stops.
#pragma once

#include <functional>
#include <string>

#include "mobile/vantaapi/database.h"

namespace korvell::vantaapi {

struct PolicyContext {
    // Fills a gateway's local address and adapter index when they are not known yet.
    std::function<void(GatewayEntry&)> locate;
    // The adapter name of a local address.
    std::function<std::string(std::uint32_t)> adapter_name;
    // The shared key under the key store's master key, in upper-case hexadecimal.
    std::function<std::string(const char* key)> seal;
};

// The four files' texts, in their order.
struct PolicyTexts {
    std::string netent, ikephase1, vpnpolicy, vpnsp;
};
PolicyTexts policy_texts(Database& database, const PolicyContext& context);

// Writes them into `directory` (the caller holds the database's writer side): 0, 240 or 241.
unsigned write_policy_files(Database& database, const PolicyContext& context, const std::string& directory);
// 0 or 243.
unsigned delete_policy_files(const std::string& directory);

}  // namespace korvell::vantaapi
