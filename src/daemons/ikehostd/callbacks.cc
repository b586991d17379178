#include "daemons/ikehostd/callbacks.h"

#include <cstdarg>
#include <cstdio>

#include "lib/libvpn/report.h"

namespace korvell::ikehostd {

namespace {

namespace arg = user::arg;
namespace event = msg::event;
namespace param = msg::param;
using vpn::report;

constexpr std::uint16_t kLifeType = 1, kLifeDuration = 2, kGroup = 3, kEncapsulation = 4, kAuth = 5,
                        kKeyLength = 6, kKeyRounds = 7;
constexpr std::uint32_t kLifeSeconds = 1;
constexpr std::uint32_t kDefaultAesBits = 128;
constexpr std::string_view kMakerGateway = "Tervane Velamax Server";
constexpr std::size_t kGenericHeader = 4;

std::optional<std::uint32_t> find(const kmp::AttributeList* list, std::uint16_t type) {
    std::uint32_t value = 0;
    if (kmp::IKMPFindAttribute(list, type, &value) != kmp::result::Ok)
        return std::nullopt;
    return value;
}

struct Transform {
    std::uint8_t id = 0;
    const kmp::AttributeList* attributes = nullptr;
};

std::vector<Transform> transforms(const kmp::TransformList* list) {
    std::vector<Transform> out;
    std::uint32_t count = 0;
    if (!list || kmp::IKMPGetTransformListCount(list, &count) != kmp::result::Ok)
        return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        Transform t;
        if (kmp::IKMPGetTransformListItem(list, i, &t.id, &t.attributes) == kmp::result::Ok)
            out.push_back(t);
    }
    return out;
}

}  // namespace

kmp::Result compare_transforms(std::uint8_t protocol, const kmp::TransformList* ours,
                               const kmp::TransformList* peers, kmp::TransformList* out,
                               std::optional<std::uint32_t>& lifetime, PsaRecord& psa) {
    for (const auto& mine : transforms(ours)) {
        for (const auto& theirs : transforms(peers)) {
            if (mine.id != theirs.id)
                continue;
            if (find(mine.attributes, kGroup).value_or(0) != find(theirs.attributes, kGroup).value_or(0))
                continue;
            auto my_mode = find(mine.attributes, kEncapsulation);
            auto their_mode = find(theirs.attributes, kEncapsulation);
            if (my_mode && their_mode && *my_mode != *their_mode)
                continue;
            if (protocol == kmp::protocol::Ah) {
                if (theirs.id != 2 && theirs.id != 3)
                    continue;
                psa.ah_code = theirs.id;
            } else if (protocol == kmp::protocol::Esp) {
                if (theirs.id != 1) {
                    if (theirs.id != 2 && theirs.id != 3 && theirs.id != 11 && theirs.id != 12)
                        continue;
                    const std::uint32_t auth = find(theirs.attributes, kAuth).value_or(0);
                    if (find(mine.attributes, kAuth).value_or(0) != auth)
                        continue;
                    if (theirs.id == 12) {
                        const std::uint32_t bits =
                            find(theirs.attributes, kKeyLength).value_or(kDefaultAesBits);
                        if (find(mine.attributes, kKeyLength).value_or(kDefaultAesBits) != bits)
                            continue;
                        if (find(theirs.attributes, kKeyRounds).value_or(bits / 32 + 6) != bits / 32 + 6)
                            continue;
                        psa.aes_key_bits = bits;
                    }
                    psa.auth_code = auth == 1 || auth == 2 ? static_cast<std::uint8_t>(auth) : 0;
                }
                psa.esp_code = theirs.id;
            } else if (protocol == kmp::protocol::Ipcomp) {
                if (theirs.id != 2 && theirs.id != 3)
                    continue;
                psa.ipcomp_code = theirs.id;
            } else {
                continue;
            }
            if (find(theirs.attributes, kLifeType) == kLifeSeconds)
                if (auto d = find(theirs.attributes, kLifeDuration))
                    lifetime = *d;
            if (out) {
                kmp::IKMPEmptyTransformList(out);
                std::uint32_t index = 0;
                kmp::IKMPAddTransformAttributesToList(out, theirs.id, theirs.attributes, &index);
            }
            return kmp::result::Ok;
        }
    }
    return kCbNoTransform;
}

int ah_code(std::uint8_t id, std::uint8_t& code) {
    switch (id) {
        case 0:
            code = xform_code::kNone;
            return 0;
        case 2:
            code = xform_code::kAhMd5;
            return 0;
        case 3:
            code = xform_code::kAhSha1;
            return 0;
        default:
            report(event::IkeAhCodeUnknown, {arg::integer(param::Slot1, id)});
            return -1;
    }
}

int ipcomp_code(std::uint8_t id, std::uint8_t& code) {
    // The codes are the transform ids.
    if (id != xform_code::kNone && id != xform_code::kIpcompDeflate && id != xform_code::kIpcompLzs) {
        report(event::IkeIpcompCodeUnknown, {arg::integer(param::Slot1, id)});
        return -1;
    }
    code = id;
    return 0;
}

int esp_code(std::uint8_t id, std::uint8_t auth, std::uint8_t& code) {
    using namespace xform_code;
    constexpr int kNo = -1;
    // By transform id, the codes without authentication, with HMAC-MD5 and with HMAC-SHA1.
    static constexpr struct {
        std::uint8_t id;
        int codes[3];
    } kTable[] = {{0, {kNone, kNone, kNone}},
                  {2, {kEspDes, kEspDesMd5, kEspDesSha1}},
                  {3, {kEspTripleDes, kEspTripleDesMd5, kEspTripleDesSha1}},
                  {11, {kNo, kEspNullMd5, kEspNullSha1}},
                  {12, {kEspAes, kEspAesMd5, kEspAesSha1}}};
    for (const auto& row : kTable)
        if (row.id == id && auth <= 2 && row.codes[auth] != kNo) {
            code = static_cast<std::uint8_t>(row.codes[auth]);
            return 0;
        }
    report(event::IkeEspCodeUnknown, {arg::integer(param::Slot1, id), arg::integer(param::Slot2, auth)});
    return -1;
}

int psa_codes_from_policy(PsaRecord& psa) {
    const VpnPolicy* vpn = psa.vpn.get();
    if (!vpn)
        return -1;
    auto first = [](const AlgList& l) -> std::uint8_t { return l.count ? l.codes[0] : 0; };
    auto refuse = [vpn](msg::Id id, std::uint8_t code) {
        report(id, {arg::text(param::Slot1, vpn->name), arg::integer(param::Slot2, code)});
        return -1;
    };
    psa.ah_code = psa.esp_code = psa.auth_code = psa.ipcomp_code = 0;
    if (vpn->ah) {
        std::uint8_t h = first(vpn->hashes);
        if (h != alg::Md5 && h != alg::Sha1)
            return refuse(event::IkePolicyAhHash, h);
        psa.ah_code = h == alg::Md5 ? 2 : 3;
    }
    if (vpn->esp) {
        switch (first(vpn->ciphers)) {
            case alg::Des:
                psa.esp_code = 2;
                break;
            case alg::TripleDes:
                psa.esp_code = 3;
                break;
            case alg::Aes128:
                psa.esp_code = 12, psa.aes_key_bits = 128;
                break;
            case alg::Aes192:
                psa.esp_code = 12, psa.aes_key_bits = 192;
                break;
            case alg::Aes256:
                psa.esp_code = 12, psa.aes_key_bits = 256;
                break;
            case alg::None:
                psa.esp_code = 11;
                break;
            default:
                return refuse(event::IkePolicyEspCipher, first(vpn->ciphers));
        }
        psa.auth_code = first(vpn->hashes);
        if (psa.esp_code == 11 && psa.auth_code == 0)
            return refuse(event::IkePolicyEspNothing, 0);
    }
    if (vpn->compression)
        psa.ipcomp_code = first(vpn->compressions);
    return 0;
}

std::string_view transform_name(std::uint8_t protocol, std::uint8_t id) {
    static constexpr std::string_view kAh[] = {"Unknown", "AH_MD5", "AH_MD5", "AH_SHA1"};
    static constexpr std::string_view kEsp[] = {
        "Unknown",      "ESP_DES_IV64", "ESP_DES",      "ESP_3DES", "ESP_RC5",  "ESP_IDEA", "ESP_CAST128",
        "ESP_BLOWFISH", "ESP_3IDEA",    "ESP_DES_IV32", "Unknown",  "ESP_NULL", "ESP_AES"};
    static constexpr std::string_view kIpcomp[] = {"Unknown", "OUI", "DEFLATE", "LZS", "V.42bis"};
    auto pick = [id](std::span<const std::string_view> names) {
        return id < names.size() ? names[id] : std::string_view("Unknown");
    };
    switch (protocol) {
        case kmp::protocol::Ah:
            return pick(kAh);
        case kmp::protocol::Esp:
            return pick(kEsp);
        case kmp::protocol::Ipcomp:
            return pick(kIpcomp);
        default:
            return "Unknown";
    }
}

namespace {

constexpr std::uint8_t kAhKpdk = 1;
constexpr std::uint32_t kModeTunnel = 1, kModeTransport = 2;
constexpr std::uint8_t kConjunctionAnd = 255;

std::string protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case kmp::protocol::Ah:
            return "IPSEC/AH";
        case kmp::protocol::Esp:
            return "IPSEC/ESP";
        case kmp::protocol::Ipcomp:
            return "IPCOMP";
        default:
            return "Unknown protocol of value=" + std::to_string(protocol);
    }
}

std::string_view auth_name(std::uint8_t protocol, std::uint8_t id, std::uint32_t auth) {
    if (protocol == kmp::protocol::Ah && id == kAhKpdk)
        return "Auth(KPDK)";
    switch (auth) {
        case 0:
            return "";
        case 1:
            return "Auth(HMAC-MD5)";
        case 2:
            return "Auth(HMAC-SHA1)";
        default:
            return "Unknown";
    }
}

constexpr std::size_t kLogLine = 256;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char line[kLogLine];
    va_list values;
    va_start(values, pattern);
    std::vsnprintf(line, sizeof line, pattern, values);
    va_end(values);
    return line;
}

std::string transform_line(std::uint8_t protocol, std::uint8_t number, std::uint32_t index, std::uint8_t id,
                           const kmp::AttributeList* attributes) {
    const auto auth = auth_name(protocol, id, find(attributes, kAuth).value_or(0));
    std::string line =
        format("120 ikehostd Info: proposal #%d:            transform #%u: ", number, index + 1);
    line += "transform_id=" + std::string(transform_name(protocol, id));
    if (!auth.empty())
        line += ", " + std::string(auth);
    const std::uint32_t group = find(attributes, kGroup).value_or(0);
    line += group ? format(", PFS(DHgroup=%u)", group) : ", no PFS";
    if (auto mode = find(attributes, kEncapsulation)) {
        if (*mode == kModeTunnel)
            line += ", mode=tunnel";
        else if (*mode == kModeTransport)
            line += ", mode=transport";
        else
            line += format(", unknown encapsulation mode [%u]", *mode);
    }
    return line;
}

}  // namespace

std::vector<std::string> phase2_proposal_lines(const kmp::ProposalList* list) {
    std::vector<std::string> lines;
    std::uint32_t count = 0;
    kmp::IKMPGetRequestProposalListCount(list, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t protocol = 0, number = 0, conjunction = 0;
        std::uint32_t spi = 0;
        const kmp::TransformList* transforms = nullptr;
        if (auto r = kmp::IKMPGetRequestProposalListItem(list, i, &protocol, &spi, &number, &transforms,
                                                         &conjunction);
            r != kmp::result::Ok) {
            lines.push_back(format("unable to decode proposal #%u: %s", i + 1, kmp::IKMPGetErrString(r)));
            continue;
        }
        std::uint32_t n = 0;
        if (auto r = kmp::IKMPGetTransformListCount(transforms, &n); r != kmp::result::Ok) {
            lines.push_back(format("proposal #%d: unable to determine number of transforms: %s", number,
                                   kmp::IKMPGetErrString(r)));
            continue;
        }
        lines.push_back(format("proposal #%d: %s protocol=%s, Num of transforms=%u ", number,
                               conjunction == kConjunctionAnd ? "AND:" : "    ",
                               protocol_name(protocol).c_str(), n));
        for (std::uint32_t t = 0; t < n; ++t) {
            std::uint8_t id = 0;
            const kmp::AttributeList* attributes = nullptr;
            if (auto r = kmp::IKMPGetTransformListItem(transforms, t, &id, &attributes); r != kmp::result::Ok)
                lines.push_back(format("proposal #%d: unable to decode transform #%u: %s", number, t + 1,
                                       kmp::IKMPGetErrString(r)));
            else
                lines.push_back(transform_line(protocol, number, t, id, attributes));
        }
    }
    return lines;
}

bool accept_identity(kmp::IdentityKind kind, bool matches_certificate, bool enforce_id_in_certificate,
                     const Identity& received, const Identity& configured,
                     std::span<const Identity> certificate_names) {
    const bool same = received.type == configured.type && received.data == configured.data;
    if (kind != kmp::IdentityKind::Certificate)
        return true;  // a pre-shared key already proves the peer; a different identity is logged by the
                      // caller
    if (enforce_id_in_certificate && !matches_certificate)
        return false;
    // The identity sent proves nothing unless the certificate carries it: with the check off, any
    // certificate of the CA could otherwise pose as the gateway by sending the configured identity.
    if (same && matches_certificate)
        return true;
    for (const auto& name : certificate_names)
        if (name.type == configured.type && name.data == configured.data)
            return true;
    return false;
}

std::optional<std::time_t> certificate_end(kmp::Session* session, std::span<const std::uint8_t> der) {
    if (!session || der.empty())
        return std::nullopt;
    kmp::Buffer* in = nullptr;
    kmp::IKMPAllocateBuffer(&in);
    kmp::IKMPCopyBuffer(in, der.data(), static_cast<std::uint32_t>(der.size()));
    std::optional<std::time_t> end;
    kmp::Certificate* cert = nullptr;
    if (kmp::IKMPLoadCertificate(session, in, 0, &cert) == kmp::result::Ok) {
        std::time_t not_before = 0, not_after = 0;
        if (kmp::IKMPGetCertValidity(session, cert, &not_before, &not_after) == kmp::result::Ok)
            end = not_after;
        kmp::IKMPRemoveCertificate(session, cert);
    }
    kmp::IKMPReleaseBuffer(&in);
    return end;
}

bool outlives_phase1(std::time_t end, std::time_t now, std::uint32_t lifetime_s) {
    return end >= now + static_cast<std::time_t>(lifetime_s);
}

kmp::Result read_vendor_payload(std::span<const std::uint8_t> payload, VendorInfo& info) {
    if (payload.size() < kGenericHeader)
        return kCbMalformedPayload;
    const std::size_t length = static_cast<std::size_t>(payload[2]) << 8 | payload[3];
    // A length below the header's own would make the text's size negative.
    if (length > payload.size() || length < kGenericHeader)
        return kCbMalformedPayload;
    info.text.assign(reinterpret_cast<const char*>(payload.data() + kGenericHeader), length - kGenericHeader);
    if (auto nul = info.text.find('\0'); nul != std::string::npos)
        info.text.resize(nul);
    info.maker_gateway = info.text.starts_with(kMakerGateway);
    if (info.maker_gateway) {
        if (auto bracket = info.text.find('['); bracket != std::string::npos) {
            unsigned major = 0, minor = 0;
            if (std::sscanf(info.text.c_str() + bracket + 1, "V%u.%u", &major, &minor) == 2) {
                info.major = static_cast<std::uint8_t>(major);
                info.minor = static_cast<std::uint8_t>(minor);
            }
        }
    }
    return kmp::result::Ok;
}

}  // namespace korvell::ikehostd
