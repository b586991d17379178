// What the daemon decides when the kit asks it about a peer's offer: which quick-mode transform
// matches ours, what the negotiated codes become, whether the peer's identity stands, and what
// a vendor payload says about the gateway.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/ikehostd/policy.h"
#include "daemons/ikehostd/sadb.h"
#include "kits/kmpapi32/kmpapi32.h"

namespace korvell::ikehostd {

// Results of the callbacks.
inline constexpr kmp::Result kCbMalformedPayload = -3384;
inline constexpr kmp::Result kCbNoTransform = -3386;

// The first matching pair of our transforms and the peer's; the peer's transform goes to `out`
// and the negotiated codes to the record. The peer's lifetime in seconds, when it gives one.
kmp::Result compare_transforms(std::uint8_t protocol, const kmp::TransformList* ours,
                               const kmp::TransformList* peers, kmp::TransformList* out,
                               std::optional<std::uint32_t>& lifetime, PsaRecord& psa);

// Negotiated codes for a template whose codes are all 0, from the first entries of its policy.
int psa_codes_from_policy(PsaRecord& psa);
// The transform codes that the tunnel record's types are made from; 0 for none.
namespace xform_code {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kAhMd5 = 3, kAhSha1 = 4;
inline constexpr std::uint8_t kEspDes = 5, kEspTripleDes = 6, kEspDesMd5 = 7, kEspTripleDesMd5 = 8,
                              kEspDesSha1 = 9, kEspTripleDesSha1 = 10, kEspNullSha1 = 11, kEspNullMd5 = 12,
                              kEspAes = 13, kEspAesSha1 = 14, kEspAesMd5 = 15;
inline constexpr std::uint8_t kIpcompDeflate = 2, kIpcompLzs = 3;
}  // namespace xform_code

// A negotiated transform's code (reported, and -1, for a combination that has none).
int ah_code(std::uint8_t id, std::uint8_t& code);
int esp_code(std::uint8_t id, std::uint8_t auth, std::uint8_t& code);
int ipcomp_code(std::uint8_t id, std::uint8_t& code);

std::string_view transform_name(std::uint8_t protocol, std::uint8_t id);
// The log lines that show a quick-mode offer, a proposal and then each of its transforms.
std::vector<std::string> phase2_proposal_lines(const kmp::ProposalList* list);

// Whether the peer's identity is accepted. With a certificate the configured identity must be
// the one received (and the kit must have found it in the certificate), or be one of the names
// the certificate carries; with a pre-shared key a difference is only logged.
bool accept_identity(kmp::IdentityKind kind, bool matches_certificate, bool enforce_id_in_certificate,
                     const Identity& received, const Identity& configured,
                     std::span<const Identity> certificate_names);

// When a certificate (DER) stops being valid, as the kit reads it; none when it cannot.
std::optional<std::time_t> certificate_end(kmp::Session* session, std::span<const std::uint8_t> der);
// Whether a certificate that ends at `end` stays valid through a phase 1 of `lifetime_s` seconds
// that begins at `now`.
bool outlives_phase1(std::time_t end, std::time_t now, std::uint32_t lifetime_s);

// A vendor payload with its generic header.
struct VendorInfo {
    std::string text;
    bool maker_gateway = false;
    std::uint8_t major = 0, minor = 0;
};
kmp::Result read_vendor_payload(std::span<const std::uint8_t> payload, VendorInfo& info);

}  // namespace korvell::ikehostd
