// The session with its PKCS#12 profile, the peer contexts, the protected pre-shared-key file and
// the negotiated SAs kept for the caller.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>

#include "kits/kmpapi32/files.h"
#include "kits/kmpapi32/log.h"
#include "kits/kmpapi32/state.h"
#include "platform/address_text.h"

namespace korvell::kmp {
namespace {

// The key file: one line an identity, "identity salt nonce sealed" in hexadecimal, the key
// sealed with AES-256-GCM under a key drawn from the protection password by PBKDF2.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealKeySize = 32;
constexpr int kPbkdf2Rounds = 20000;
constexpr std::size_t kMaxLine = 4096;

std::string to_hex(View data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : data) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (const char c : text.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

SecretBytes seal_key(View password, View salt) {
    SecretBytes key(kSealKeySize);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                      salt.data(), static_cast<int>(salt.size()), kPbkdf2Rounds, EVP_sha256(),
                      static_cast<int>(key.size()), key.data());
    return key;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<Bytes> gcm(bool encrypt, View key, View nonce, View identity, View input, Bytes& tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int size = 0;
    Bytes out(input.size() + kTagSize);
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt) !=
            1 ||
        EVP_CipherUpdate(context.get(), nullptr, &size, identity.data(), static_cast<int>(identity.size())) !=
            1 ||
        EVP_CipherUpdate(context.get(), out.data(), &size, input.data(), static_cast<int>(input.size())) != 1)
        return std::nullopt;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        return std::nullopt;
    int final_size = 0;
    if (EVP_CipherFinal_ex(context.get(), out.data() + size, &final_size) != 1)
        return std::nullopt;
    if (encrypt) {
        tag.resize(kTagSize);
        if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
            return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(size) + static_cast<std::size_t>(final_size));
    return out;
}

View as_view(std::string_view text) {
    return View(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Identities are stored in hexadecimal, so a name with blanks or newlines cannot break a line.
std::vector<std::string> read_lines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_regular_file(file).value_or(std::string()));
    std::string line;
    while (lines.size() < kMaxLine && std::getline(in, line))
        if (!line.empty() && line.size() < kMaxLine)
            lines.push_back(line);
    return lines;
}

Bytes der_of(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    Bytes out;
    if (size > 0)
        out.assign(der, der + size);
    OPENSSL_free(der);
    return out;
}

void drop_notifications() {
    ERR_clear_error();
}

}  // namespace

std::string identity_text(std::uint8_t type, View data) {
    if (type == id_type::Ipv4Address && data.size() == 4)
        return platform::dotted_octets(data.data());
    if (type == id_type::Fqdn || type == id_type::UserFqdn || type == id_type::KeyId) {
        std::string text(data.begin(), data.end());
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        return text;
    }
    return to_hex(data);
}

Result write_protected_key(const std::string& file, std::string_view identity, View password, View key) {
    const std::string name = to_hex(as_view(identity));
    std::vector<std::string> kept;
    for (const std::string& line : read_lines(file))
        if (line.substr(0, line.find(' ')) != name)
            kept.push_back(line);
    Bytes salt, nonce;
    if (!random_bytes(salt, kSaltSize) || !random_bytes(nonce, kNonceSize))
        return result::CryptoFailure;
    const SecretBytes seal = seal_key(password, salt);
    Bytes tag;
    auto sealed = gcm(true, seal, nonce, as_view(identity), key, tag);
    if (!sealed)
        return result::CryptoFailure;
    append(*sealed, tag);
    kept.push_back(name + " " + to_hex(salt) + " " + to_hex(nonce) + " " + to_hex(*sealed));
    std::string text;
    for (const std::string& line : kept)
        text += line + '\n';
    return replace_owner_only_file(file, text) ? result::Ok : result::KeyFileError;
}

Result read_protected_key(const std::string& file, std::string_view identity, View password,
                          SecretBytes& key) {
    if (file.empty())
        return result::NoPresharedKey;
    const std::string name = to_hex(as_view(identity));
    for (const std::string& line : read_lines(file)) {
        std::istringstream fields(line);
        std::string id, salt_text, nonce_text, sealed_text;
        if (!(fields >> id >> salt_text >> nonce_text >> sealed_text) || id != name)
            continue;
        auto salt = from_hex(salt_text);
        auto nonce = from_hex(nonce_text);
        auto sealed = from_hex(sealed_text);
        if (!salt || !nonce || !sealed || nonce->size() != kNonceSize || sealed->size() < kTagSize)
            return result::KeyFileError;
        Bytes tag(sealed->end() - kTagSize, sealed->end());
        sealed->resize(sealed->size() - kTagSize);
        const SecretBytes seal = seal_key(password, *salt);
        auto plain = gcm(false, seal, *nonce, as_view(identity), *sealed, tag);
        if (!plain)
            return result::KeyFileError;
        key.assign(plain->begin(), plain->end());
        OPENSSL_cleanse(plain->data(), plain->size());
        return result::Ok;
    }
    return result::NoPresharedKey;
}

namespace {

// The revocation list that a certificate's distribution point names, when that is a local file
// ("file:" URI or absolute path, PEM or DER): the kit opens no connections of its own.
X509_CRL* local_revocation_list(X509* certificate) {
    constexpr std::string_view kFileScheme = "file://";
    auto* points = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    X509_CRL* found = nullptr;
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points) && found == nullptr; ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point->distpoint == nullptr || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names) && found == nullptr; ++n) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string_view path(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                  static_cast<std::size_t>(ASN1_STRING_length(uri)));
            if (path.substr(0, kFileScheme.size()) == kFileScheme)
                path.remove_prefix(kFileScheme.size());
            if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
                continue;
            std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(std::string(path).c_str(), "rb"),
                                                         BIO_free);
            if (!in)
                continue;
            found = PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr);
            if (found == nullptr && BIO_reset(in.get()) == 0)
                found = d2i_X509_CRL_bio(in.get(), nullptr);
        }
    }
    CRL_DIST_POINTS_free(points);
    drop_notifications();
    return found;
}

Result verification_result(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return result::CertificateExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return result::CertificateNotYetValid;
        case X509_V_ERR_CERT_REVOKED:
            return result::CertificateRevoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
            return result::RevocationListMissing;
        default:
            return result::CertificateUntrusted;
    }
}

}  // namespace

Result verify_certificate(Session& session, View der, Pkey& key) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate)
        return result::NoCertificate;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    if (!store || !context)
        return result::NoMemory;
    if (!session.ca)
        return result::CertificateUntrusted;
    X509_STORE_add_cert(store.get(), session.ca.get());
    bool require_crl = false;
    {
        std::lock_guard lock(session.mutex);
        require_crl = session.require_crl;
    }
    if (require_crl) {
        X509_CRL* list = local_revocation_list(certificate.get());
        if (list == nullptr)
            return result::RevocationListMissing;
        X509_STORE_add_crl(store.get(), list);
        X509_CRL_free(list);
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1)
        return result::CryptoFailure;
    if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        drop_notifications();
        return verification_result(error);
    }
    key.reset(X509_get_pubkey(certificate.get()));
    return key ? result::Ok : result::CryptoFailure;
}

namespace {
Result open_profile(Session** session, std::string_view profile_path, std::string_view password) {
    if (session == nullptr)
        return result::BadArgument;
    *session = nullptr;
    const std::string path(profile_path);
    const std::optional<std::string> contents = read_regular_file(path);
    if (!contents)
        return result::FileNotFound;
    const Bytes file(contents->begin(), contents->end());
    const unsigned char* cursor = file.data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())), PKCS12_free);
    if (!bundle) {
        drop_notifications();
        return result::ProfileUnreadable;
    }
    // The password may come with its terminating NUL; it changes nothing.
    std::string secret(password);
    while (!secret.empty() && secret.back() == '\0')
        secret.pop_back();
    if (PKCS12_verify_mac(bundle.get(), secret.data(), static_cast<int>(secret.size())) != 1) {
        OPENSSL_cleanse(secret.data(), secret.size());
        drop_notifications();
        return result::WrongPassword;
    }
    EVP_PKEY* key = nullptr;
    X509* own = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const int parsed = PKCS12_parse(bundle.get(), secret.c_str(), &key, &own, &chain);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (parsed != 1) {
        drop_notifications();
        return result::ProfileUnreadable;
    }
    auto made = std::make_unique<Session>();
    made->profile_path = path;
    made->key.reset(key);
    made->own.reset(own);
    if (chain != nullptr && sk_X509_num(chain) > 0)
        made->ca.reset(X509_dup(sk_X509_value(chain, sk_X509_num(chain) - 1)));
    sk_X509_pop_free(chain, X509_free);
    Result status = result::Ok;
    if (made->own && (X509_cmp_current_time(X509_get0_notBefore(made->own.get())) > 0 ||
                      X509_cmp_current_time(X509_get0_notAfter(made->own.get())) < 0))
        status = result::OwnCertificateNotValidNow;
    *session = made.release();
    return status;
}
}  // namespace

KMP_EXPORT Result IKMPLogin(Session** session, std::string_view profile_path, std::string_view password,
                            std::string_view /*ini_path*/, std::uint32_t /*flags*/, std::uint32_t /*mask*/,
                            std::uint32_t /*reserved*/) {
    const Result status = open_profile(session, profile_path, password);
    if (logging_enabled())
        log_line("IKMPLogin: profile %.*s, result %d (%s)", static_cast<int>(profile_path.size()),
                 profile_path.data(), status, IKMPGetErrString(status));
    return status;
}

KMP_EXPORT Result IKMPLogout(Session** session) {
    if (session == nullptr)
        return result::BadArgument;
    delete *session;
    *session = nullptr;
    return result::Ok;
}

KMP_EXPORT Result IKMPRequireCRL(Session* session, int required) {
    if (session == nullptr)
        return result::NotLoggedIn;
    std::lock_guard lock(session->mutex);
    session->require_crl = required != 0;
    return result::Ok;
}

KMP_EXPORT Result IKMPCreatePeerCtxList(PeerContextList** list) {
    if (list == nullptr)
        return result::BadArgument;
    *list = new (std::nothrow) PeerContextList();
    return *list == nullptr ? result::NoMemory : result::Ok;
}

KMP_EXPORT Result IKMPDestroyPeerCtxList(PeerContextList** list) {
    if (list == nullptr)
        return result::BadArgument;
    delete *list;
    *list = nullptr;
    return result::Ok;
}

KMP_EXPORT Result IKMPPutProtectedKey(std::string_view key_file, std::string_view identity,
                                      std::string_view protection_password, std::uint32_t /*flags*/,
                                      const Buffer* key) {
    if (key_file.empty() || identity.empty() || key == nullptr || key->length == 0)
        return result::BadArgument;
    std::string_view password = protection_password;
    while (!password.empty() && password.back() == '\0')
        password.remove_suffix(1);
    View secret = key->view();
    while (!secret.empty() && secret.back() == 0)
        secret = secret.first(secret.size() - 1);
    static std::mutex file_lock;
    std::lock_guard lock(file_lock);
    return write_protected_key(std::string(key_file), identity, as_view(password), secret);
}

KMP_EXPORT Result IKMPCreatePeerCxt(PeerContext** context, Session* session, const Identity* local,
                                    const Identity* remote, std::string_view key_file,
                                    std::string_view protection_password, IdCallback id_callback,
                                    ProposalCallback proposal_callback) {
    if (context == nullptr || local == nullptr || remote == nullptr)
        return result::BadArgument;
    if (session == nullptr)
        return result::NotLoggedIn;
    auto made = std::make_unique<PeerContext>();
    made->session = session;
    made->local.type = local->type;
    made->local.protocol = local->protocol;
    made->local.port = local->port;
    if (local->data != nullptr)
        made->local.data.assign(local->data->view().begin(), local->data->view().end());
    made->remote.type = remote->type;
    made->remote.protocol = remote->protocol;
    made->remote.port = remote->port;
    if (remote->data != nullptr)
        made->remote.data.assign(remote->data->view().begin(), remote->data->view().end());
    made->key_file = std::string(key_file);
    std::string_view password = protection_password;
    while (!password.empty() && password.back() == '\0')
        password.remove_suffix(1);
    made->protection_password.assign(password.begin(), password.end());
    made->id_callback = id_callback;
    made->proposal_callback = proposal_callback;
    *context = made.release();
    return result::Ok;
}

KMP_EXPORT Result IKMPSetNPPayloadCallback(PeerContext* context, NPPayloadCallback callback, void* area) {
    if (context == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    context->np_callback = callback;
    context->np_area = area;
    return result::Ok;
}

KMP_EXPORT Result IKMPSetMakePayloadCallback(PeerContext* context, MakePayloadCallback callback) {
    if (context == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    context->make_payload_callback = callback;
    return result::Ok;
}

KMP_EXPORT Result IKMPSetConfigModeCallback(PeerContext* context, ConfigModeCallback callback) {
    if (context == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    context->config_callback = callback;
    return result::Ok;
}

KMP_EXPORT Result IKMPReleasePeerCxt(Session*, PeerContext** context) {
    if (context == nullptr)
        return result::BadArgument;
    delete *context;
    *context = nullptr;
    return result::Ok;
}

namespace {
ProtocolSa* find_protocol_sa(PeerContext& context, std::uint32_t direction, std::uint8_t protocol_id,
                             const std::uint32_t* spi) {
    for (ProtocolSa& sa : context.protocol_sas)
        if (sa.protocol == protocol_id && sa.direction == direction && (spi == nullptr || sa.spi == *spi))
            return &sa;
    return nullptr;
}

void put_identity(const IdPayload& id, Identity* out) {
    if (out == nullptr)
        return;
    out->type = id.type;
    out->protocol = id.protocol;
    out->port = id.port;
    if (out->data != nullptr)
        out->data->assign(id.data);
}
}  // namespace

KMP_EXPORT Result IKMPGetProxyIDs(PeerContext* context, std::uint32_t direction, std::uint8_t protocol_id,
                                  const std::uint32_t* spi, Identity* local, Identity* remote) {
    if (context == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    const ProtocolSa* sa = find_protocol_sa(*context, direction, protocol_id, spi);
    if (sa == nullptr)
        return result::NotFound;
    put_identity(sa->local, local);
    put_identity(sa->remote, remote);
    return result::Ok;
}

KMP_EXPORT Result IKMPGetAttribute(PeerContext* context, std::uint32_t direction, std::uint8_t protocol_id,
                                   std::uint32_t selector, const std::uint32_t* spi, Buffer* out) {
    if (context == nullptr || out == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    const ProtocolSa* sa = find_protocol_sa(*context, direction, protocol_id, spi);
    if (sa == nullptr)
        return result::NotFound;
    if (selector == kSelectorKeyBytes) {
        SecretBytes keys = sa->cipher_key;
        append(keys, sa->auth_key);
        out->assign(keys);
        return result::Ok;
    }
    if (selector == kSelectorSummary) {
        // What is negotiated, never the keys: this text is logged.
        char text[128];
        const int size = std::snprintf(
            text, sizeof(text), "protocol %u transform %u spi %08x direction %u key bytes %zu", sa->protocol,
            sa->transform_id, sa->spi, sa->direction, sa->cipher_key.size() + sa->auth_key.size());
        out->assign(
            View(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(std::max(size, 0))));
        return result::Ok;
    }
    const auto value = sa->attributes.number(static_cast<std::uint16_t>(selector));
    if (!value)
        return result::NotFound;
    const std::uint8_t raw[4] = {static_cast<std::uint8_t>(*value >> 24),
                                 static_cast<std::uint8_t>(*value >> 16),
                                 static_cast<std::uint8_t>(*value >> 8), static_cast<std::uint8_t>(*value)};
    out->assign(raw);
    return result::Ok;
}

KMP_EXPORT Result IKMPRemoveSA(PeerContext* context, const std::uint32_t* id, std::uint32_t direction,
                               std::uint8_t protocol_id) {
    if (context == nullptr || id == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    if (protocol_id == protocol::Isakmp) {
        std::uint8_t cookies[16];
        std::memcpy(cookies, id, sizeof(cookies));
        std::erase_if(context->sas, [&](const auto& sa) {
            return std::equal(sa->initiator_cookie.begin(), sa->initiator_cookie.end(), cookies) &&
                   std::equal(sa->responder_cookie.begin(), sa->responder_cookie.end(), cookies + 8);
        });
        return result::Ok;
    }
    std::erase_if(context->protocol_sas, [&](const ProtocolSa& sa) {
        return sa.protocol == protocol_id && sa.direction == direction && sa.spi == id[0];
    });
    return result::Ok;
}

// Certificates of the profile.
KMP_EXPORT Result IKMPGetMyVerifyCertificate(Session* session, std::uint32_t, Buffer* out, void*,
                                             std::uint32_t) {
    if (session == nullptr || out == nullptr)
        return result::BadArgument;
    std::lock_guard lock(session->mutex);
    if (!session->own)
        return result::NoCertificate;
    out->assign(der_of(session->own.get()));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetCACertificate(Session* session, Buffer* out) {
    if (session == nullptr || out == nullptr)
        return result::BadArgument;
    std::lock_guard lock(session->mutex);
    if (!session->ca)
        return result::NoCertificate;
    out->assign(der_of(session->ca.get()));
    return result::Ok;
}

KMP_EXPORT Result IKMPGetEPFName(Session* session, const char** name) {
    if (session == nullptr || name == nullptr)
        return result::BadArgument;
    *name = session->profile_path.c_str();
    return result::Ok;
}

KMP_EXPORT Result IKMPVerificationKeyType(Session* session, std::uint32_t* type) {
    if (session == nullptr || type == nullptr)
        return result::BadArgument;
    if (!session->key)
        return result::NoCertificate;
    *type = EVP_PKEY_is_a(session->key.get(), "RSA") ? kVerificationKeyRsa : kVerificationKeyDss;
    return result::Ok;
}

}  // namespace korvell::kmp
