// Certificates loaded for inspection, and distinguished names as text and back.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "kits/kmpapi32/state.h"

namespace korvell::kmp {
namespace {

constexpr std::size_t kMaxNameText = 1024;

void assign_text(Buffer* out, std::string_view text) {
    out->assign(View(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string string_of(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    std::string text =
        size > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size)) : "";
    OPENSSL_free(utf8);
    return text;
}

// "c=US, o=Korvell, cn=alice": short names in lower case, in the order of the DER.
std::string name_text(const X509_NAME* name) {
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* short_name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        char oid[80];
        if (short_name == nullptr) {
            OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(entry), 1);
            short_name = oid;
        }
        if (!text.empty())
            text += ", ";
        text += lower(short_name) + "=" + string_of(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

Result name_der(const X509_NAME* name, Buffer* out) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(name, &der);
    if (size <= 0)
        return result::BadName;
    out->assign(View(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return result::Ok;
}

bool usable(const Session* session, const Certificate* certificate, const Buffer* out) {
    return session != nullptr && certificate != nullptr && certificate->x509 && out != nullptr;
}

}  // namespace

KMP_EXPORT Result IKMPLoadCertificate(Session* session, const Buffer* der, std::uint32_t,
                                      Certificate** certificate) {
    if (session == nullptr || der == nullptr || certificate == nullptr)
        return result::BadArgument;
    const unsigned char* cursor = der->view().data();
    X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der->length)));
    if (!parsed)
        return result::NoCertificate;
    auto made = std::make_unique<Certificate>();
    made->x509 = std::move(parsed);
    std::lock_guard lock(session->mutex);
    *certificate = made.get();
    session->loaded.push_back(std::move(made));
    return result::Ok;
}

KMP_EXPORT Result IKMPRemoveCertificate(Session* session, Certificate* certificate) {
    if (session == nullptr || certificate == nullptr)
        return result::BadArgument;
    std::lock_guard lock(session->mutex);
    std::erase_if(session->loaded, [&](const auto& item) { return item.get() == certificate; });
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertVersion(Session* session, const Certificate* certificate,
                                     std::int16_t* version) {
    if (session == nullptr || certificate == nullptr || version == nullptr)
        return result::BadArgument;
    *version = static_cast<std::int16_t>(X509_get_version(certificate->x509.get()) + 1);
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertIssuer(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    assign_text(out, name_text(X509_get_issuer_name(certificate->x509.get())));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertSubject(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    assign_text(out, name_text(X509_get_subject_name(certificate->x509.get())));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertSubjectCommonName(Session* session, const Certificate* certificate,
                                               Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    const X509_NAME* name = X509_get_subject_name(certificate->x509.get());
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return result::NotFound;
    assign_text(out, string_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index))));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertEMailAddress(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(certificate->x509.get());
    const bool found = emails != nullptr && sk_OPENSSL_STRING_num(emails) > 0;
    if (found)
        assign_text(out, sk_OPENSSL_STRING_value(emails, 0));
    X509_email_free(emails);
    return found ? result::Ok : result::NotFound;
}

KMP_EXPORT Result IKMPGetCertValidity(Session* session, const Certificate* certificate,
                                      std::time_t* not_before, std::time_t* not_after) {
    if (session == nullptr || certificate == nullptr)
        return result::BadArgument;
    const auto convert = [](const ASN1_TIME* time, std::time_t* out) {
        std::tm parts{};
        if (out == nullptr)
            return true;
        if (ASN1_TIME_to_tm(time, &parts) != 1)
            return false;
        *out = timegm(&parts);
        return true;
    };
    if (!convert(X509_get0_notBefore(certificate->x509.get()), not_before) ||
        !convert(X509_get0_notAfter(certificate->x509.get()), not_after))
        return result::CryptoFailure;
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertDistributionPoint(Session* session, const Certificate* certificate,
                                               Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    auto* points = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(certificate->x509.get(), NID_crl_distribution_points, nullptr, nullptr));
    Result status = result::NotFound;
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points) && failed(status); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names) && failed(status); ++n) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
            if (name->type == GEN_URI) {
                assign_text(out, string_of(name->d.uniformResourceIdentifier));
                status = result::Ok;
            } else if (name->type == GEN_DIRNAME) {
                assign_text(out, name_text(name->d.directoryName));
                status = result::Ok;
            }
        }
    }
    CRL_DIST_POINTS_free(points);
    return status;
}

namespace {
GENERAL_NAMES* alt_names(const Certificate* certificate) {
    return static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate->x509.get(), NID_subject_alt_name, nullptr, nullptr));
}
}  // namespace

KMP_EXPORT Result IKMPGetNumberCertAltNames(Session* session, const Certificate* certificate,
                                            std::uint16_t* count) {
    if (session == nullptr || certificate == nullptr || count == nullptr)
        return result::BadArgument;
    GENERAL_NAMES* names = alt_names(certificate);
    *count = names == nullptr ? 0 : static_cast<std::uint16_t>(sk_GENERAL_NAME_num(names));
    GENERAL_NAMES_free(names);
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertAltName(Session* session, const Certificate* certificate, std::uint32_t index,
                                     std::uint32_t* type, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    GENERAL_NAMES* names = alt_names(certificate);
    Result status = result::NotFound;
    if (names != nullptr && index < static_cast<std::uint32_t>(sk_GENERAL_NAME_num(names))) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, static_cast<int>(index));
        if (type != nullptr)
            *type = static_cast<std::uint32_t>(name->type);
        switch (name->type) {
            case GEN_EMAIL:
            case GEN_DNS:
            case GEN_URI:
                assign_text(out, string_of(name->d.ia5));
                break;
            case GEN_IPADD:
                out->assign(
                    View(name->d.iPAddress->data, static_cast<std::size_t>(name->d.iPAddress->length)));
                break;
            case GEN_DIRNAME:
                assign_text(out, name_text(name->d.directoryName));
                break;
            default:
                out->clear();
        }
        status = result::Ok;
    }
    GENERAL_NAMES_free(names);
    return status;
}

KMP_EXPORT Result IKMPGetCertSerialNumber(Session* session, const Certificate* certificate,
                                          std::uint32_t* serial) {
    if (session == nullptr || certificate == nullptr || serial == nullptr)
        return result::BadArgument;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate->x509.get()), nullptr), BN_free);
    if (!number)
        return result::CryptoFailure;
    if (BN_num_bits(number.get()) > 32)
        return result::SerialNumberTooLong;
    *serial = static_cast<std::uint32_t>(BN_get_word(number.get()));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertLongSerialNumber(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate->x509.get());
    out->assign(View(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial))));
    return result::Ok;
}

namespace {
CERTIFICATEPOLICIES* policies(const Certificate* certificate) {
    return static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(certificate->x509.get(), NID_certificate_policies, nullptr, nullptr));
}
}  // namespace

KMP_EXPORT Result IKMPGetCertNumberOfPolicyOIDs(Session* session, const Certificate* certificate,
                                                std::uint32_t* count) {
    if (session == nullptr || certificate == nullptr || count == nullptr)
        return result::BadArgument;
    CERTIFICATEPOLICIES* list = policies(certificate);
    *count = list == nullptr ? 0 : static_cast<std::uint32_t>(sk_POLICYINFO_num(list));
    CERTIFICATEPOLICIES_free(list);
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertPolicyOID(Session* session, const Certificate* certificate, std::uint32_t index,
                                       Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    CERTIFICATEPOLICIES* list = policies(certificate);
    Result status = result::NotFound;
    if (list != nullptr && index < static_cast<std::uint32_t>(sk_POLICYINFO_num(list))) {
        char text[128];
        const int size =
            OBJ_obj2txt(text, sizeof(text), sk_POLICYINFO_value(list, static_cast<int>(index))->policyid, 1);
        if (size > 0 && static_cast<std::size_t>(size) < sizeof(text)) {
            assign_text(out, text);
            status = result::Ok;
        }
    }
    CERTIFICATEPOLICIES_free(list);
    return status;
}

KMP_EXPORT Result IKMPGetPublicKey(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(X509_get0_pubkey(certificate->x509.get()), &der);
    if (size <= 0)
        return result::CryptoFailure;
    out->assign(View(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCertFingerprint(Session* session, const Certificate* certificate, Buffer* out) {
    if (!usable(session, certificate, out))
        return result::BadArgument;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate->x509.get(), EVP_sha1(), digest, &size) != 1)
        return result::CryptoFailure;
    out->assign(View(digest, size));
    return result::Ok;
}

KMP_EXPORT Result IKMPASNDNToString(const Buffer* der, Buffer* text) {
    if (der == nullptr || text == nullptr)
        return result::BadArgument;
    const unsigned char* cursor = der->view().data();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
        d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der->length)), X509_NAME_free);
    if (!name)
        return result::BadName;
    assign_text(text, name_text(name.get()));
    return result::Ok;
}

KMP_EXPORT Result IKMPDNStringToASN(std::string_view text, Buffer* der) {
    if (der == nullptr || text.size() > kMaxNameText)
        return result::BadArgument;
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    if (!name)
        return result::NoMemory;
    // "key=value" parts split at commas; a backslash keeps the next character in the value.
    std::string key, value;
    bool in_value = false;
    const auto flush = [&]() -> bool {
        const auto trim = [](std::string& part) {
            while (!part.empty() && part.front() == ' ')
                part.erase(part.begin());
            while (!part.empty() && part.back() == ' ')
                part.pop_back();
        };
        trim(key);
        trim(value);
        if (key.empty() || value.empty())
            return false;
        const int nid = OBJ_txt2nid(key.c_str());
        std::string upper = key;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const int chosen = nid != NID_undef ? nid : OBJ_txt2nid(upper.c_str());
        if (chosen == NID_undef)
            return false;
        const bool added = X509_NAME_add_entry_by_NID(name.get(), chosen, MBSTRING_UTF8,
                                                      reinterpret_cast<const unsigned char*>(value.data()),
                                                      static_cast<int>(value.size()), -1, 0) == 1;
        key.clear();
        value.clear();
        in_value = false;
        return added;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            (in_value ? value : key) += text[++i];
        } else if (c == '=' && !in_value) {
            in_value = true;
        } else if (c == ',') {
            if (!flush())
                return result::BadName;
        } else {
            (in_value ? value : key) += c;
        }
    }
    if (!flush())
        return result::BadName;
    return name_der(name.get(), der);
}

}  // namespace korvell::kmp
