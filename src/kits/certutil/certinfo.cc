// The certificate information record, filled from a certificate that the kit loaded.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kits/certutil/state.h"
#include "platform/address_text.h"

namespace korvell::certutil {

namespace {

constexpr std::uint16_t kLongSerialLow = 0xF08B;
constexpr std::uint32_t kIpAddressType = 7;
constexpr std::size_t kIpv4Size = 4;

// A kit buffer given back on every way out.
struct KitBuffer {
    kmp::Buffer* buffer = nullptr;
    KitBuffer() { kmp::IKMPAllocateBuffer(&buffer); }
    ~KitBuffer() {
        if (buffer != nullptr)
            kmp::IKMPReleaseBuffer(&buffer);
    }
    std::string text() const {
        const auto* data = reinterpret_cast<const char*>(kmp::IKMPBufferData(buffer));
        return std::string(data, kmp::IKMPBufferLength(buffer));
    }
    void clear() { kmp::IKMPCopyBuffer(buffer, nullptr, 0); }
};

std::string hex_text(const std::string& bytes, const char* separator) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned char>(bytes[i]));
        if (i != 0)
            out += separator;
        out += pair;
    }
    return out;
}

// The 24-character date text, cut before the first newline or apostrophe.
std::string date_text(std::time_t when) {
    char text[64] = {};
    if (::ctime_r(&when, text) == nullptr)
        return {};
    return std::string(text, std::strcspn(text, "\n'"));
}

struct AltNameLabel {
    std::uint32_t type;
    const char* label;
};
constexpr AltNameLabel kAltNameLabels[] = {
    {1, "rfc822NameCid"},
    {2, "dNSNameCid"},
    {4, "directoryNameCid"},
    {6, "uniformResourceIdentifierCid"},
    {kIpAddressType, "iPAddressCid"},
    {8, "registeredIDCid"},
};

std::string alt_name_text(std::uint32_t type, const std::string& name) {
    for (const AltNameLabel& entry : kAltNameLabels) {
        if (entry.type != type)
            continue;
        if (type != kIpAddressType)
            return std::string(entry.label) + " = " + name;
        if (name.size() < kIpv4Size)
            return std::string(entry.label) + " = ";
        return std::string(entry.label) + " = " +
               platform::dotted_octets(reinterpret_cast<const std::uint8_t*>(name.data()));
    }
    return "Unknown type = " + std::to_string(type);
}

// An entry goes into a list only while the list stays below its size.
template <std::size_t N>
void append_entry(char (&list)[N], std::uint32_t index, const std::string& text) {
    char entry[N];
    const int size = std::snprintf(entry, sizeof(entry), "%2u:%s  ", index, text.c_str());
    const std::size_t used = std::strlen(list);
    if (size > 0 && used + static_cast<std::size_t>(size) < N)
        std::memcpy(list + used, entry, static_cast<std::size_t>(size) + 1);
}

// A text field of the record from a kit call. A value that the certificate does not carry
// (NotFound) leaves the field empty; any other failure stops the filling.
template <std::size_t N, typename Call>
bool fill_text(char (&field)[N], KitBuffer& buffer, Call call, const char* failure) {
    buffer.clear();
    const kmp::Result result = call(buffer.buffer);
    if (result == kmp::result::NotFound)
        return true;
    if (kmp::failed(result)) {
        set_error("%s", failure);
        return false;
    }
    put_field(field, buffer.text());
    return true;
}

bool fill_required(kmp::Session* session, kmp::Certificate* certificate, CertInfo* info, KitBuffer& buffer) {
    std::int16_t version = 0;
    if (kmp::failed(kmp::IKMPGetCertVersion(session, certificate, &version))) {
        set_error("Failed to extract certificate version");
        return false;
    }
    std::snprintf(info->version, sizeof(info->version), "%d", version);
    const auto with = [&](auto call) {
        return [=](kmp::Buffer* out) { return call(session, certificate, out); };
    };
    if (!fill_text(info->issuer_dn, buffer, with(kmp::IKMPGetCertIssuer),
                   "Failed to extract certificate issuer (root CA) DN") ||
        !fill_text(info->subject_dn, buffer, with(kmp::IKMPGetCertSubject),
                   "Failed to extract certificate subject DN") ||
        !fill_text(info->subject_cn, buffer, with(kmp::IKMPGetCertSubjectCommonName),
                   "Failed to extract subject common_name") ||
        !fill_text(info->subject_email, buffer, with(kmp::IKMPGetCertEMailAddress),
                   "Failed to extract subject email address"))
        return false;
    std::time_t from = 0, to = 0;
    if (kmp::failed(kmp::IKMPGetCertValidity(session, certificate, &from, &to))) {
        set_error("Failed to extract certificate validity dates");
        return false;
    }
    put_field(info->not_valid_before, date_text(from));
    put_field(info->not_valid_after, date_text(to));
    if (!fill_text(info->distr_point, buffer, with(kmp::IKMPGetCertDistributionPoint),
                   "Failed to extract certificate revocation lists distribution point"))
        return false;
    std::uint32_t key_type = 0;
    if (kmp::failed(kmp::IKMPVerificationKeyType(session, &key_type))) {
        set_error("Failed to extract certificate signature algorithm");
        return false;
    }
    put_field(info->sign_algorithm, key_type != 0 ? "DSS" : "RSA");
    std::uint16_t count = 0;
    if (kmp::failed(kmp::IKMPGetNumberCertAltNames(session, certificate, &count))) {
        set_error("Failed to extract number of subject altenate names");
        return false;
    }
    info->num_alt_names = count;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t type = 0;
        buffer.clear();
        if (kmp::failed(kmp::IKMPGetCertAltName(session, certificate, index, &type, buffer.buffer))) {
            set_error("Failed to extract subject altenate name with index==%u", index);
            return false;
        }
        append_entry(info->altnames_list, index, alt_name_text(type, buffer.text()));
    }
    return true;
}

// Serial number, policies, public key and fingerprint: a failure leaves the field empty.
void fill_optional(kmp::Session* session, kmp::Certificate* certificate, CertInfo* info, KitBuffer& buffer) {
    std::uint32_t serial = 0;
    const kmp::Result serial_result = kmp::IKMPGetCertSerialNumber(session, certificate, &serial);
    if (!kmp::failed(serial_result)) {
        std::snprintf(info->serial_number, sizeof(info->serial_number), "0X%0x", serial);
    } else if ((static_cast<std::uint32_t>(serial_result) & 0xFFFF) == kLongSerialLow) {
        buffer.clear();
        if (!kmp::failed(kmp::IKMPGetCertLongSerialNumber(session, certificate, buffer.buffer)))
            put_field(info->serial_number, hex_text(buffer.text(), ""));
    }
    std::uint32_t policies = 0;
    if (!kmp::failed(kmp::IKMPGetCertNumberOfPolicyOIDs(session, certificate, &policies))) {
        info->num_OIDs = policies;
        for (std::uint32_t index = 0; index < policies; ++index) {
            buffer.clear();
            if (!kmp::failed(kmp::IKMPGetCertPolicyOID(session, certificate, index, buffer.buffer)))
                append_entry(info->OIDs_list, index, buffer.text());
        }
    }
    buffer.clear();
    if (!kmp::failed(kmp::IKMPGetPublicKey(session, certificate, buffer.buffer)))
        put_field(info->public_key, hex_text(buffer.text(), ""));
    buffer.clear();
    if (!kmp::failed(kmp::IKMPGetCertFingerprint(session, certificate, buffer.buffer)))
        put_field(info->fingerprint, hex_text(buffer.text(), ":"));
}

enum class Which { Mine, Ca };

int get_certificate(Which which, CertInfo* info) {
    kmp::Session* session = state().session;
    if (session == nullptr) {
        set_error("You must call function util_login_entrust() first");
        return -1;
    }
    KitBuffer der;
    const char* failure =
        which == Which::Mine ? "Error during IKMPLoadCertificate." : "Error loading my CA certificate.";
    if (der.buffer == nullptr) {
        set_error("%s %s.", failure, kmp::IKMPGetErrString(kmp::result::NoMemory));
        return -1;
    }
    kmp::Certificate* certificate = nullptr;
    kmp::Result result = which == Which::Mine
                             ? kmp::IKMPGetMyVerifyCertificate(session, 1, der.buffer, nullptr, 0)
                             : kmp::IKMPGetCACertificate(session, der.buffer);
    if (!kmp::failed(result))
        result = kmp::IKMPLoadCertificate(session, der.buffer, 0, &certificate);
    if (!kmp::failed(result) && which == Which::Mine) {
        const char* name = nullptr;
        result = kmp::IKMPGetEPFName(session, &name);
    }
    if (kmp::failed(result)) {
        if (certificate != nullptr)
            kmp::IKMPRemoveCertificate(session, certificate);
        set_error("%s %s.", failure, kmp::IKMPGetErrString(result));
        return -1;
    }
    util_get_cert_info(session, certificate, info);
    kmp::IKMPRemoveCertificate(session, certificate);
    return 0;
}

}  // namespace

int util_get_cert_info(kmp::Session* session, kmp::Certificate* certificate, CertInfo* info) {
    std::memset(info, 0, sizeof(*info));
    KitBuffer buffer;
    if (buffer.buffer == nullptr)
        return -1;
    if (fill_required(session, certificate, info, buffer))
        fill_optional(session, certificate, info, buffer);
    return 0;
}

int util_get_my_certificate(CertInfo* info) {
    return get_certificate(Which::Mine, info);
}

int util_get_ca_certificate(CertInfo* info) {
    return get_certificate(Which::Ca, info);
}

}  // namespace korvell::certutil
