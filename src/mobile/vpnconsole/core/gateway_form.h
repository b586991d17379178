// What the Security Gateway sheet decides: a new gateway's starting values, the checks of its
// Gateway page (address, phase-1 id, shared secret) and the summary of its IKE policy.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>

#include "mobile/vpnconsole/core/api.h"
#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {

inline constexpr int kAddressTyped = 127;  // what the address field takes
inline constexpr int kPhase1IdTyped = 127;
inline constexpr int kTextSecretLimit = 63;
inline constexpr int kHexSecretLimit = 128;  // "0x" and 63 pairs
inline constexpr std::size_t kMinimumKeyBytes = 20;

// A new gateway: type 1 (downloaded policy), IKE policy "STRONG", the key unset; with a
// certificate logon, certificate use on and the certificate's subject as client id.
VantaSecurityGateway new_gateway_record(const QString& certificate_subject);

// How long the secret field may grow while it holds `text`.
int secret_limit(const QString& text);

// Reads a shared secret into the key field: text as it is, or "0x" and hexadecimal pairs.
// The message of its fault, or nullopt.
std::optional<Str> parse_shared_secret(std::string_view text, char (&key)[vantaapi::kSharedKeySize]);

struct GatewayForm {
    QString address;
    QString phase1_id;
    QString secret;
    bool certificate = false;
    bool download = true;
    bool auto_connect = false;
};

// The page's values in a form, from the record.
GatewayForm gateway_form(const VantaSecurityGateway& record);

// Stores the form into the record. In modify mode the key keeps its bytes: an existing gateway
// keeps its secret. The message to show (the last fault found), or nullopt.
std::optional<Str> save_gateway_form(const GatewayForm& form, bool is_new, VantaSecurityGateway& record);

// Data integrity, data privacy, Diffie-Hellman and time expiration of an IKE policy as the
// Advanced page shows them; a gateway of the own line shows "Any" for the algorithms.
std::array<QString, 4> ike_summary(const VantaIkePolicy& policy, std::uint8_t gateway_type);

}  // namespace korvell::console
