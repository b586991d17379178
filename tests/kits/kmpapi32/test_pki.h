// A test PKI made with OpenSSL: a CA, certificates that it issues, and PKCS#12 profiles.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace korvell::kmp {

// Test PKI: a CA, certificates issued by it, and PKCS#12 profiles, made with OpenSSL here.
struct Pki {
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    X509* ca = nullptr;
    Pki() { ca = issue("Test CA", ca_key, nullptr, nullptr, 0); }
    ~Pki() {
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }

    // Policy OIDs from a comma-separated list (the configuration form needs a configuration).
    static void add_policies(X509* certificate, const std::string& list) {
        CERTIFICATEPOLICIES* policies = sk_POLICYINFO_new_null();
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(',', start), list.size());
            POLICYINFO* info = POLICYINFO_new();
            ASN1_OBJECT_free(info->policyid);
            info->policyid = OBJ_txt2obj(list.substr(start, end - start).c_str(), 1);
            sk_POLICYINFO_push(policies, info);
            start = end + 1;
        }
        X509_add1_ext_i2d(certificate, NID_certificate_policies, policies, 0, 0);
        CERTIFICATEPOLICIES_free(policies);
    }

    // Extensions as OpenSSL's configuration names them: {NID_subject_alt_name, "DNS:a.test"}.
    using Extensions = std::vector<std::pair<int, std::string>>;

    X509* issue(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long days_from_now,
                const Extensions& extensions = {}, long serial_number = 0) {
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial_number != 0 ? serial_number : serial++);
        X509_gmtime_adj(X509_getm_notBefore(certificate), days_from_now * 86400 - 86400);
        X509_gmtime_adj(X509_getm_notAfter(certificate), days_from_now * 86400 + 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* subject = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"),
                                   -1, -1, 0);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                                   -1, -1, 0);
        X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
        if (issuer == nullptr) {
            X509_EXTENSION* constraints =
                X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
            X509_add_ext(certificate, constraints, -1);
            X509_EXTENSION_free(constraints);
        }
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            if (nid == NID_certificate_policies) {
                add_policies(certificate, value);
                continue;
            }
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
        return certificate;
    }

    // A revocation list of this CA naming the serial numbers, as PEM; `days_from_now` moves it.
    void revocation_list(const std::filesystem::path& path, const std::vector<long>& serials,
                         long days_from_now = 0) {
        X509_CRL* list = X509_CRL_new();
        X509_CRL_set_version(list, 1);
        X509_CRL_set_issuer_name(list, X509_get_subject_name(ca));
        ASN1_TIME* time = ASN1_TIME_new();
        X509_gmtime_adj(time, days_from_now * 86400 - 3600);
        X509_CRL_set1_lastUpdate(list, time);
        X509_gmtime_adj(time, days_from_now * 86400 + 86400);
        X509_CRL_set1_nextUpdate(list, time);
        for (const long serial : serials) {
            X509_REVOKED* entry = X509_REVOKED_new();
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            ASN1_INTEGER_set(number, serial);
            X509_REVOKED_set_serialNumber(entry, number);
            X509_gmtime_adj(time, -60);
            X509_REVOKED_set_revocationDate(entry, time);
            X509_CRL_add0_revoked(list, entry);
            ASN1_INTEGER_free(number);
        }
        ASN1_TIME_free(time);
        X509_CRL_sort(list);
        X509_CRL_sign(list, ca_key, EVP_sha256());
        BIO* out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509_CRL(out, list);
        BIO_free(out);
        X509_CRL_free(list);
    }

    // A profile: a fresh key, its certificate from `issuer` (this CA by default), and this CA.
    std::string profile(const std::filesystem::path& directory, const char* name, long days_from_now = 0,
                        Pki* issuer = nullptr, const Extensions& extensions = {},
                        const char* password = "secret", long serial_number = 0) {
        Pki& from = issuer != nullptr ? *issuer : *this;
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = issue(name, key, from.ca, from.ca_key, days_from_now, extensions, serial_number);
        STACK_OF(X509)* chain = sk_X509_new_null();
        sk_X509_push(chain, ca);
        PKCS12* bundle = PKCS12_create(password, name, key, certificate, chain, 0, 0, 0, 0, 0);
        const std::string path = (directory / (std::string(name) + ".p12")).string();
        unsigned char* der = nullptr;
        const int size = i2d_PKCS12(bundle, &der);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der), size);
        OPENSSL_free(der);
        PKCS12_free(bundle);
        sk_X509_free(chain);
        X509_free(certificate);
        EVP_PKEY_free(key);
        return path;
    }
};

}  // namespace korvell::kmp
