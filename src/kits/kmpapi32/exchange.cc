// The exchanges: phase 1 (main and aggressive mode), quick mode, informational and transaction
// exchanges, each in both roles.
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kits/kmpapi32/log.h"
#include "kits/kmpapi32/state.h"

namespace korvell::kmp {
namespace {

// Phase-1 attributes (RFC 2409 appendix A) and their values.
namespace p1 {
constexpr std::uint16_t Encryption = 1;
constexpr std::uint16_t Hash = 2;
constexpr std::uint16_t AuthMethod = 3;
constexpr std::uint16_t Group = 4;
constexpr std::uint32_t PresharedKey = 1;
constexpr std::uint32_t RsaSignature = 3;
}  // namespace p1

// Phase-2 attributes (RFC 2407 4.5) and transform ids.
namespace p2 {
constexpr std::uint16_t Group = 3;
constexpr std::uint16_t AuthAlgorithm = 5;
constexpr std::uint16_t KeyLength = 6;
constexpr std::uint32_t HmacMd5 = 1;
constexpr std::uint32_t HmacSha1 = 2;
constexpr std::uint8_t EspDes = 2;
constexpr std::uint8_t Esp3Des = 3;
constexpr std::uint8_t EspAes = 12;
constexpr std::uint8_t AhMd5 = 2;
constexpr std::uint8_t AhSha1 = 3;
constexpr std::uint32_t DefaultAesBits = 128;
}  // namespace p2

// Notification types (RFC 2408 3.14.1).
constexpr std::uint16_t kNotifyErrorLimit = 16384;  // below: errors; above: status
constexpr std::uint8_t kAttributeReply = 2;
constexpr std::uint8_t kAttributeAck = 4;
constexpr std::size_t kNonceSize = 20;
constexpr std::size_t kCookieSize = 8;
constexpr std::size_t kSpiSize = 4;
constexpr std::size_t kCpiSize = 2;

struct Outcome {
    Result result = result::Ok;
    Status status = Status::IsakmpDelete;
};
constexpr Outcome kIgnored{result::Ok, Status::IsakmpDelete};

Bytes digest_of(View datagram) {
    return hash(HashAlgorithm::Sha1, datagram);
}

Bytes be32_bytes(std::uint32_t value) {
    return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

IsakmpHeader make_header(const IsakmpSa& sa, ExchangeType type, std::uint32_t message_id,
                         std::uint8_t flags) {
    IsakmpHeader header{};
    header.initiator_cookie = sa.initiator_cookie;
    header.responder_cookie = sa.responder_cookie;
    header.version = kIsakmpVersion;
    header.exchange_type = static_cast<std::uint8_t>(type);
    header.flags = flags;
    header.message_id = message_id;
    return header;
}

Bytes plain_message(const IsakmpSa& sa, ExchangeType type, std::uint32_t message_id,
                    const MessageBuilder& parts) {
    IsakmpHeader header = make_header(sa, type, message_id, 0);
    const SecretBytes body = parts.chain();
    header.next_payload = parts.first_type();
    header.length = static_cast<std::uint32_t>(sizeof(header) + body.size());
    Bytes out = encode_header(header);
    append(out, body);
    return out;
}

// Encrypts the payload chain under the SA's key with `iv`, which then holds the last block.
std::optional<Bytes> encrypted_message(const IsakmpSa& sa, ExchangeType type, std::uint32_t message_id,
                                       const MessageBuilder& parts, Bytes& iv) {
    SecretBytes body = parts.chain();
    body.resize((body.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
    auto cipher_text = cbc_encrypt(sa.cipher, sa.keys.cipher_key, iv, body);
    if (!cipher_text)
        return std::nullopt;
    IsakmpHeader header = make_header(sa, type, message_id, kFlagEncrypted);
    header.next_payload = parts.first_type();
    header.length = static_cast<std::uint32_t>(sizeof(header) + cipher_text->size());
    Bytes out = encode_header(header);
    append(out, *cipher_text);
    return out;
}

// Parses a datagram; encrypted ones are decrypted with `iv` (updated only when the result parses).
std::optional<Message> open_message(const IsakmpSa* sa, View datagram, Bytes* iv) {
    auto header = read_header(datagram);
    if (!header)
        return std::nullopt;
    Message message;
    message.header = *header;
    const View body = datagram.subspan(sizeof(IsakmpHeader));
    if ((header->flags & kFlagEncrypted) != 0) {
        if (sa == nullptr || iv == nullptr || sa->keys.cipher_key.empty() || body.empty() ||
            body.size() % kBlockSize != 0)
            return std::nullopt;
        Bytes trial = *iv;
        auto plain = cbc_decrypt(sa->cipher, sa->keys.cipher_key, trial, body);
        if (!plain)
            return std::nullopt;
        message.body.assign(plain->begin(), plain->end());
        OPENSSL_cleanse(plain->data(), plain->size());
        if (!split_payloads(message, header->next_payload))
            return std::nullopt;
        *iv = trial;
    } else {
        message.body.assign(body.begin(), body.end());
        if (!split_payloads(message, header->next_payload))
            return std::nullopt;
    }
    return message;
}

void hand_notifies(PeerContext& context, const Message& message) {
    context.notifies.clear();
    for (const auto& span : message.payloads)
        if (span.type == payload::Notify) {
            const View whole = message.whole(span);
            context.notifies.emplace_back(whole.begin(), whole.end());
        }
}

void hand_vendor_payloads(PeerContext& context, const Message& message, int stage) {
    if (context.np_callback == nullptr)
        return;
    for (const auto& span : message.payloads)
        if (span.type == payload::VendorId) {
            Buffer whole;
            whole.assign(message.whole(span));
            context.np_callback(&context, stage, context.np_area, span.type, &whole);
        }
}

void ask_extra_payload(PeerContext& context, ExchangeType type, int stage, MessageBuilder& parts) {
    if (context.make_payload_callback == nullptr)
        return;
    std::uint8_t payload_type = 0;
    Buffer extra;
    if (!failed(context.make_payload_callback(&context, type, stage, &payload_type, &extra)) &&
        payload_type != 0 && extra.length != 0)
        parts.add(payload_type, extra.view());
}

Identity as_identity(const IdPayload& id, Buffer* data) {
    Identity identity;
    identity.type = id.type;
    identity.protocol = id.protocol;
    identity.port = id.port;
    identity.data = data;
    if (data != nullptr)
        data->assign(id.data);
    return identity;
}

IdPayload from_identity(const Identity& identity) {
    IdPayload id;
    id.type = identity.type;
    id.protocol = identity.protocol;
    id.port = identity.port;
    if (identity.data != nullptr)
        id.data.assign(identity.data->view().begin(), identity.data->view().end());
    return id;
}

Result call_proposals(PeerContext& context, Role role, ExchangeType type, std::uint32_t message_id,
                      ProposalList& offered, ProposalList& answer, const IdPayload* initiator,
                      const IdPayload* responder) {
    if (context.proposal_callback == nullptr)
        return result::Ok;
    Buffer initiator_data, responder_data;
    Identity initiator_id, responder_id;
    if (initiator != nullptr)
        initiator_id = as_identity(*initiator, &initiator_data);
    if (responder != nullptr)
        responder_id = as_identity(*responder, &responder_data);
    return context.proposal_callback(&context, role, type, message_id, &offered, &answer,
                                     initiator != nullptr ? &initiator_id : nullptr,
                                     responder != nullptr ? &responder_id : nullptr);
}

// Takes the phase-1 algorithms of the chosen transform.
Result adopt_phase1(IsakmpSa& sa, const ProposalList& chosen) {
    if (chosen.items.size() != 1 || chosen.items[0].protocol != protocol::Isakmp ||
        chosen.items[0].transforms.items.size() != 1)
        return result::NoAcceptableProposal;
    const AttributeList& attributes = chosen.items[0].transforms.items[0].attributes;
    const auto cipher = attributes.number(p1::Encryption);
    const auto hash_value = attributes.number(p1::Hash);
    const auto group = attributes.number(p1::Group);
    const auto method = attributes.number(p1::AuthMethod);
    if (!cipher || !hash_value || !group || !method)
        return result::NoAcceptableProposal;
    sa.cipher = static_cast<CipherAlgorithm>(*cipher);
    sa.hash = static_cast<HashAlgorithm>(*hash_value);
    sa.group = static_cast<DhGroup>(*group);
    if (!known(sa.cipher) || !known(sa.hash) || !known(sa.group))
        return result::UnsupportedTransform;
    if (*method == p1::RsaSignature)
        sa.authenticated_by_signature = true;
    else if (*method == p1::PresharedKey)
        sa.authenticated_by_signature = false;
    else
        return result::UnsupportedTransform;
    return result::Ok;
}

// The first proposal of an offer whose transform the kit can run, cut to that transform.
ProposalList first_runnable(const ProposalList& offer) {
    for (const Proposal& proposal : offer.items) {
        if (proposal.protocol != protocol::Isakmp)
            continue;
        for (const Transform& transform : proposal.transforms.items) {
            ProposalList trial;
            Proposal cut = proposal;
            cut.transforms.items = {transform};
            trial.items.push_back(cut);
            IsakmpSa probe;
            if (!failed(adopt_phase1(probe, trial)))
                return trial;
        }
    }
    return {};
}

Result preshared_key(PeerContext& context, SecretBytes& key) {
    const std::string identity = identity_text(context.remote.type, context.remote.data);
    return read_protected_key(context.key_file, identity, context.protection_password, key);
}

Result derive_keys(PeerContext& context, IsakmpSa& sa) {
    if (sa.dh == nullptr)
        return result::CryptoFailure;
    const View peer_public =
        sa.role == Role::Initiator ? View(sa.responder_public) : View(sa.initiator_public);
    if (const Result status = sa.dh->shared_secret(peer_public, sa.shared); failed(status))
        return status;
    SecretBytes skeyid;
    if (sa.authenticated_by_signature) {
        skeyid = skeyid_signature(sa.hash, sa.initiator_nonce, sa.responder_nonce, sa.shared);
    } else {
        SecretBytes key;
        if (const Result status = preshared_key(context, key); failed(status))
            return status;
        skeyid = skeyid_preshared(sa.hash, key, sa.initiator_nonce, sa.responder_nonce);
    }
    sa.keys = derive_phase1(sa.hash, sa.cipher, std::move(skeyid), sa.shared, sa.initiator_cookie,
                            sa.responder_cookie);
    sa.iv = phase1_iv(sa.hash, sa.initiator_public, sa.responder_public);
    return result::Ok;
}

SecretBytes hash_of(const IsakmpSa& sa, bool initiator) {
    if (initiator)
        return phase1_hash(sa.hash, sa.keys.skeyid, sa.initiator_public, sa.responder_public,
                           sa.initiator_cookie, sa.responder_cookie, sa.sa_offer, sa.id_initiator);
    return phase1_hash(sa.hash, sa.keys.skeyid, sa.responder_public, sa.initiator_public, sa.responder_cookie,
                       sa.initiator_cookie, sa.sa_offer, sa.id_responder);
}

// Adds our proof to a phase-1 message: HASH, or CERT and SIG.
Result add_proof(PeerContext& context, IsakmpSa& sa, MessageBuilder& parts) {
    const SecretBytes own = hash_of(sa, sa.role == Role::Initiator);
    if (!sa.authenticated_by_signature) {
        parts.add(payload::Hash, own);
        return result::Ok;
    }
    Session& session = *context.session;
    if (!session.key || !session.own)
        return result::NoCertificate;
    if (sa.peer_wants_certificate) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(session.own.get(), &der);
        if (size <= 0)
            return result::CryptoFailure;
        Bytes cert{kCertX509Signature};
        cert.insert(cert.end(), der, der + size);
        OPENSSL_free(der);
        parts.add(payload::Cert, cert);
    }
    auto signature = rsa_sign(session.key.get(), own);
    if (!signature)
        return result::CryptoFailure;
    parts.add(payload::Signature, *signature);
    return result::Ok;
}

// Checks the peer's proof in a phase-1 message (its ID payload already taken).
Result check_proof(PeerContext& context, IsakmpSa& sa, const Message& message) {
    const bool peer_is_initiator = sa.role == Role::Responder;
    const SecretBytes expected = hash_of(sa, peer_is_initiator);
    const auto id = decode_id(peer_is_initiator ? View(sa.id_initiator) : View(sa.id_responder));
    if (!id)
        return result::MalformedPayload;
    Buffer id_data;
    const Identity received = as_identity(*id, &id_data);
    if (!sa.authenticated_by_signature) {
        const PayloadSpan* hash_span = message.find(payload::Hash);
        if (hash_span == nullptr)
            return result::MalformedPayload;
        const View got = message.content(*hash_span);
        if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
            return result::HashCheckFailed;
        if (context.id_callback != nullptr &&
            context.id_callback(&context, IdentityKind::PresharedKey, 1, &received, nullptr, 0) == 0)
            return result::IdentityRejected;
        return result::Ok;
    }
    const PayloadSpan* cert_span = message.find(payload::Cert);
    const PayloadSpan* signature_span = message.find(payload::Signature);
    if (signature_span == nullptr)
        return result::MalformedPayload;
    if (cert_span != nullptr) {
        const View cert = message.content(*cert_span);
        if (cert.empty() || cert[0] != kCertX509Signature)
            return result::NoCertificate;
        sa.peer_certificate.assign(cert.begin() + 1, cert.end());
    }
    if (sa.peer_certificate.empty())
        return result::NoCertificate;
    Pkey key;
    if (const Result status = verify_certificate(*context.session, sa.peer_certificate, key); failed(status))
        return status;
    if (!rsa_verify(key.get(), expected, message.content(*signature_span)))
        return result::SignatureInvalid;
    // The identity matches when it is the certificate's subject name or one of its alternative names.
    int matches = 0;
    const unsigned char* cursor = sa.peer_certificate.data();
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(sa.peer_certificate.size())));
    if (x509 && id->type == id_type::DerAsn1Dn) {
        unsigned char* der = nullptr;
        const int size = i2d_X509_NAME(X509_get_subject_name(x509.get()), &der);
        matches = size > 0 && static_cast<std::size_t>(size) == id->data.size() &&
                  std::memcmp(der, id->data.data(), id->data.size()) == 0;
        OPENSSL_free(der);
    } else if (x509) {
        const std::string text = identity_text(id->type, id->data);
        matches = X509_check_host(x509.get(), text.data(), text.size(), 0, nullptr) == 1 ||
                  X509_check_email(x509.get(), text.data(), text.size(), 0) == 1 ||
                  X509_check_ip_asc(x509.get(), text.c_str(), 0) == 1;
    }
    if (context.id_callback != nullptr &&
        context.id_callback(&context, IdentityKind::Certificate, matches, &received,
                            sa.peer_certificate.data(),
                            static_cast<std::uint32_t>(sa.peer_certificate.size())) == 0)
        return result::IdentityRejected;
    return result::Ok;
}

Bytes local_id_body(const PeerContext& context, const IsakmpSa& sa, Session& session) {
    IdPayload id = context.local;
    if (sa.authenticated_by_signature && id.type == id_type::DerAsn1Dn && id.data.empty() && session.own) {
        unsigned char* der = nullptr;
        const int size = i2d_X509_NAME(X509_get_subject_name(session.own.get()), &der);
        if (size > 0)
            id.data.assign(der, der + size);
        OPENSSL_free(der);
    }
    return encode_id(id);
}

void finish_phase1(IsakmpSa& sa) {
    sa.established = true;
    sa.dh.reset();
}

// The encrypted phase 1 message that proves this side: its identity first when `id` is given,
// then the hash or signature.
Result send_proof(PeerContext& context, IsakmpSa& sa, ExchangeType type, const Bytes* id, Buffer& packet) {
    MessageBuilder parts;
    if (id != nullptr)
        parts.add(payload::Id, *id);
    if (const Result status = add_proof(context, sa, parts); failed(status))
        return status;
    auto out = encrypted_message(sa, type, 0, parts, sa.iv);
    if (!out)
        return result::CryptoFailure;
    packet.assign(*out);
    return result::Ok;
}

// Phase 1 as initiator: the answers of the responder.
Outcome initiator_phase1(PeerContext& context, IsakmpSa& sa, View datagram, Buffer& packet) {
    const bool aggressive = sa.mode == ExchangeMode::Aggressive;
    const ExchangeType type = aggressive ? ExchangeType::Aggressive : ExchangeType::Main;
    const bool encrypted_stage = !aggressive && sa.stage == 5;
    Bytes iv = sa.iv;
    auto message = open_message(&sa, datagram, encrypted_stage ? &iv : nullptr);
    if (!message || message->header.exchange_type != static_cast<std::uint8_t>(type))
        return kIgnored;
    if (encrypted_stage != ((message->header.flags & kFlagEncrypted) != 0))
        return kIgnored;
    hand_vendor_payloads(context, *message, sa.stage);
    if (sa.stage == 1) {
        // The answer to our offer: main mode SA; aggressive mode SA, KE, Nr, IDir, proof.
        sa.responder_cookie = message->header.responder_cookie;
        const PayloadSpan* sa_span = message->find(payload::Sa);
        if (sa_span == nullptr)
            return {result::MalformedPayload, Status::IsakmpError};
        auto chosen = decode_sa(message->content(*sa_span));
        if (!chosen)
            return {result::MalformedPayload, Status::IsakmpError};
        if (const Result status = adopt_phase1(sa, *chosen); failed(status))
            return {status, Status::IsakmpError};
        ProposalList scratch;
        if (const Result status =
                call_proposals(context, Role::Initiator, type, 0, *chosen, scratch, nullptr, nullptr);
            failed(status))
            return {status, Status::IsakmpError};
        sa.chosen = std::move(*chosen);
        if (!aggressive) {
            sa.dh = std::make_unique<DiffieHellman>(sa.group);
            if (!sa.dh->ok())
                return {result::CryptoFailure, Status::IsakmpError};
            sa.initiator_public = sa.dh->public_value();
            if (!random_bytes(sa.initiator_nonce, kNonceSize))
                return {result::CryptoFailure, Status::IsakmpError};
            MessageBuilder parts;
            parts.add(payload::KeyExchange, sa.initiator_public);
            parts.add(payload::Nonce, sa.initiator_nonce);
            if (sa.authenticated_by_signature && context.session->ca) {
                Bytes request{kCertX509Signature};
                unsigned char* der = nullptr;
                const int size = i2d_X509_NAME(X509_get_subject_name(context.session->ca.get()), &der);
                if (size > 0)
                    request.insert(request.end(), der, der + size);
                OPENSSL_free(der);
                parts.add(payload::CertRequest, request);
            }
            ask_extra_payload(context, type, 2, parts);
            packet.assign(plain_message(sa, type, 0, parts));
            sa.stage = 3;
            return {result::Ok, Status::Phase1Continue};
        }
        // Aggressive mode: the proof comes now. Our public value was sent in message 1.
        const PayloadSpan* ke = message->find(payload::KeyExchange);
        const PayloadSpan* nonce = message->find(payload::Nonce);
        const PayloadSpan* id = message->find(payload::Id);
        if (ke == nullptr || nonce == nullptr || id == nullptr)
            return {result::MalformedPayload, Status::IsakmpError};
        if (sa.chosen.items[0].transforms.items[0].attributes.number(p1::Group) !=
            sa.request.items[0].transforms.items[0].attributes.number(p1::Group))
            return {result::NoAcceptableProposal, Status::IsakmpError};
        sa.responder_public.assign(message->content(*ke).begin(), message->content(*ke).end());
        sa.responder_nonce.assign(message->content(*nonce).begin(), message->content(*nonce).end());
        sa.id_responder.assign(message->content(*id).begin(), message->content(*id).end());
        if (const Result status = derive_keys(context, sa); failed(status))
            return {status, Status::IsakmpError};
        sa.peer_wants_certificate = message->find(payload::CertRequest) != nullptr;
        if (const Result status = check_proof(context, sa, *message); failed(status))
            return {status, Status::IsakmpError};
        if (const Result status = send_proof(context, sa, type, nullptr, packet); failed(status))
            return {status, Status::IsakmpError};
        finish_phase1(sa);
        return {result::Ok, Status::Phase1Done};
    }
    if (sa.stage == 3) {
        // Main mode message 4: KE, Nr, [CERTREQ]; then message 5 goes out encrypted.
        const PayloadSpan* ke = message->find(payload::KeyExchange);
        const PayloadSpan* nonce = message->find(payload::Nonce);
        if (ke == nullptr || nonce == nullptr)
            return {result::MalformedPayload, Status::IsakmpError};
        sa.responder_public.assign(message->content(*ke).begin(), message->content(*ke).end());
        sa.responder_nonce.assign(message->content(*nonce).begin(), message->content(*nonce).end());
        sa.peer_wants_certificate = message->find(payload::CertRequest) != nullptr;
        if (const Result status = derive_keys(context, sa); failed(status))
            return {status, Status::IsakmpError};
        sa.id_initiator = local_id_body(context, sa, *context.session);
        if (const Result status = send_proof(context, sa, type, &sa.id_initiator, packet); failed(status))
            return {status, Status::IsakmpError};
        sa.stage = 5;
        return {result::Ok, Status::Phase1Continue};
    }
    // Main mode message 6: IDir, proof.
    const PayloadSpan* id = message->find(payload::Id);
    if (id == nullptr)
        return {result::HashCheckFailed, Status::IsakmpError};
    sa.id_responder.assign(message->content(*id).begin(), message->content(*id).end());
    if (const Result status = check_proof(context, sa, *message); failed(status))
        return {status, Status::IsakmpError};
    sa.iv = iv;
    packet.clear();
    finish_phase1(sa);
    return {result::Ok, Status::Phase1Done};
}

// Phase 1 as responder.
Outcome responder_phase1(PeerContext& context, IsakmpSa& sa, View datagram, Buffer& packet) {
    const bool aggressive = sa.mode == ExchangeMode::Aggressive;
    const ExchangeType type = aggressive ? ExchangeType::Aggressive : ExchangeType::Main;
    const bool encrypted_stage = aggressive ? sa.stage == 2 : sa.stage == 4;
    Bytes iv = sa.iv;
    auto message = open_message(&sa, datagram, encrypted_stage ? &iv : nullptr);
    if (!message || message->header.exchange_type != static_cast<std::uint8_t>(type))
        return kIgnored;
    if (encrypted_stage && (message->header.flags & kFlagEncrypted) == 0 && !aggressive)
        return kIgnored;
    hand_vendor_payloads(context, *message, sa.stage);
    if (sa.stage == 0) {
        const PayloadSpan* sa_span = message->find(payload::Sa);
        if (sa_span == nullptr)
            return {result::MalformedPayload, Status::IsakmpError};
        sa.sa_offer.assign(message->content(*sa_span).begin(), message->content(*sa_span).end());
        auto offer = decode_sa(sa.sa_offer);
        if (!offer)
            return {result::MalformedPayload, Status::IsakmpError};
        ProposalList answer;
        if (const Result status =
                call_proposals(context, Role::Responder, type, 0, *offer, answer, nullptr, nullptr);
            failed(status))
            return {status, Status::IsakmpError};
        if (answer.items.empty())
            answer = first_runnable(*offer);
        if (const Result status = adopt_phase1(sa, answer); failed(status))
            return {status, Status::IsakmpError};
        sa.chosen = answer;
        sa.dh = std::make_unique<DiffieHellman>(sa.group);
        if (!sa.dh->ok())
            return {result::CryptoFailure, Status::IsakmpError};
        sa.responder_cookie = Cookie{};
        Bytes cookie;
        if (!random_bytes(cookie, kCookieSize))
            return {result::CryptoFailure, Status::IsakmpError};
        std::copy(cookie.begin(), cookie.end(), sa.responder_cookie.begin());
        MessageBuilder parts;
        parts.add(payload::Sa, encode_sa(sa.chosen));
        if (aggressive) {
            const PayloadSpan* ke = message->find(payload::KeyExchange);
            const PayloadSpan* nonce = message->find(payload::Nonce);
            const PayloadSpan* id = message->find(payload::Id);
            if (ke == nullptr || nonce == nullptr || id == nullptr)
                return {result::MalformedPayload, Status::IsakmpError};
            sa.initiator_public.assign(message->content(*ke).begin(), message->content(*ke).end());
            sa.initiator_nonce.assign(message->content(*nonce).begin(), message->content(*nonce).end());
            sa.id_initiator.assign(message->content(*id).begin(), message->content(*id).end());
            sa.responder_public = sa.dh->public_value();
            if (!random_bytes(sa.responder_nonce, kNonceSize))
                return {result::CryptoFailure, Status::IsakmpError};
            sa.peer_wants_certificate = message->find(payload::CertRequest) != nullptr;
            if (const Result status = derive_keys(context, sa); failed(status))
                return {status, Status::IsakmpError};
            sa.id_responder = local_id_body(context, sa, *context.session);
            parts.add(payload::KeyExchange, sa.responder_public);
            parts.add(payload::Nonce, sa.responder_nonce);
            parts.add(payload::Id, sa.id_responder);
            if (const Result status = add_proof(context, sa, parts); failed(status))
                return {status, Status::IsakmpError};
        }
        ask_extra_payload(context, type, 1, parts);
        packet.assign(plain_message(sa, type, 0, parts));
        sa.stage = 2;
        return {result::Ok, Status::Phase1Continue};
    }
    if (!aggressive && sa.stage == 2) {
        const PayloadSpan* ke = message->find(payload::KeyExchange);
        const PayloadSpan* nonce = message->find(payload::Nonce);
        if (ke == nullptr || nonce == nullptr)
            return {result::MalformedPayload, Status::IsakmpError};
        sa.initiator_public.assign(message->content(*ke).begin(), message->content(*ke).end());
        sa.initiator_nonce.assign(message->content(*nonce).begin(), message->content(*nonce).end());
        sa.peer_wants_certificate = message->find(payload::CertRequest) != nullptr;
        sa.responder_public = sa.dh->public_value();
        if (!random_bytes(sa.responder_nonce, kNonceSize))
            return {result::CryptoFailure, Status::IsakmpError};
        if (const Result status = derive_keys(context, sa); failed(status))
            return {status, Status::IsakmpError};
        MessageBuilder parts;
        parts.add(payload::KeyExchange, sa.responder_public);
        parts.add(payload::Nonce, sa.responder_nonce);
        if (sa.authenticated_by_signature && context.session->ca)
            parts.add(payload::CertRequest, Bytes{kCertX509Signature});
        packet.assign(plain_message(sa, type, 0, parts));
        sa.stage = 4;
        // Message 5 is decrypted with the first IV.
        return {result::Ok, Status::Phase1Continue};
    }
    // Main mode message 5 (IDii, proof) or aggressive mode message 3 (proof).
    if (!aggressive) {
        const PayloadSpan* id = message->find(payload::Id);
        if (id == nullptr)
            return {result::HashCheckFailed, Status::IsakmpError};
        sa.id_initiator.assign(message->content(*id).begin(), message->content(*id).end());
    }
    if (const Result status = check_proof(context, sa, *message); failed(status))
        return {status, Status::IsakmpError};
    if ((message->header.flags & kFlagEncrypted) != 0)
        sa.iv = iv;
    if (aggressive) {
        packet.clear();
        finish_phase1(sa);
        return {result::Ok, Status::Phase1DoneResponder};
    }
    sa.id_responder = local_id_body(context, sa, *context.session);
    if (const Result status = send_proof(context, sa, type, &sa.id_responder, packet); failed(status))
        return {status, Status::IsakmpError};
    finish_phase1(sa);
    return {result::Ok, Status::Phase1DoneResponder};
}

std::size_t cipher_key_bytes(std::uint8_t transform_id, const AttributeList& attributes) {
    switch (transform_id) {
        case p2::EspDes:
            return 8;
        case p2::Esp3Des:
            return 24;
        case p2::EspAes:
            return attributes.number(p2::KeyLength).value_or(p2::DefaultAesBits) / 8;
        default:
            return 0;
    }
}

std::size_t auth_key_bytes(std::uint8_t protocol, std::uint8_t transform_id,
                           const AttributeList& attributes) {
    std::uint32_t algorithm = attributes.number(p2::AuthAlgorithm).value_or(0);
    if (protocol == protocol::Ah)
        algorithm = transform_id == p2::AhMd5 ? p2::HmacMd5 : transform_id == p2::AhSha1 ? p2::HmacSha1 : 0;
    return algorithm == p2::HmacMd5 ? 16 : algorithm == p2::HmacSha1 ? 20 : 0;
}

std::uint32_t spi_word(View spi) {
    std::uint8_t raw[kSpiSize] = {};
    const std::size_t size = std::min(spi.size(), kSpiSize);
    std::memcpy(raw + kSpiSize - size, spi.data(), size);
    std::uint32_t word = 0;
    std::memcpy(&word, raw, sizeof(word));
    return word;
}

// The caller's SPI in the kit's size. A longer field holds it in its first four bytes in network
// order, a CPI in the low half of those.
void take_spi_from_field(Proposal& proposal, std::size_t size) {
    if (proposal.spi.size() <= size || proposal.spi.size() < kSpiSize)
        return;
    const auto word_end = proposal.spi.begin() + static_cast<std::ptrdiff_t>(kSpiSize);
    Bytes spi(word_end - static_cast<std::ptrdiff_t>(size), word_end);
    proposal.spi.swap(spi);
}

// Our SPI (a CPI for IPComp): the caller's when it gave a usable one, else a fresh random one.
// False when no random one could be made.
[[nodiscard]] bool assign_spi(Proposal& proposal) {
    const bool compression = proposal.protocol == protocol::Ipcomp;
    const std::size_t size = compression ? kCpiSize : kSpiSize;
    take_spi_from_field(proposal, size);
    // SPIs 1 to 255 are reserved (RFC 2406) and CPIs up to 255 well known (RFC 3173): the upper
    // bytes must not all be zero, but for a well-known CPI that names the one algorithm offered.
    const auto negotiated = [&] {
        return proposal.spi.size() == size && std::any_of(proposal.spi.begin(), proposal.spi.end() - 1,
                                                          [](std::uint8_t b) { return b != 0; });
    };
    const auto well_known = [&] {
        const auto& transforms = proposal.transforms.items;
        return compression && proposal.spi.size() == size && proposal.spi[0] == 0 && proposal.spi[1] != 0 &&
               !transforms.empty() &&
               std::all_of(transforms.begin(), transforms.end(),
                           [&](const Transform& t) { return t.id == proposal.spi[1]; });
    };
    if (well_known())
        return true;
    while (!negotiated())
        if (!random_bytes(proposal.spi, size))
            return false;
    return true;
}

// Records both directions of every proposal of the answer and lists them.
void harvest(PeerContext& context, IsakmpSa& sa, Phase2& exchange, NegotiatedList* negotiated) {
    if (negotiated != nullptr)
        negotiated->items.clear();
    for (std::size_t index = 0; index < exchange.answer.items.size(); ++index) {
        const Proposal& answered = exchange.answer.items[index];
        const Proposal* offered = nullptr;
        for (const Proposal& candidate : exchange.offer.items)
            if (candidate.protocol == answered.protocol && candidate.number == answered.number)
                offered = &candidate;
        if (offered == nullptr || answered.transforms.items.empty())
            continue;
        const Transform& transform = answered.transforms.items[0];
        const View initiator_spi = offered->spi;
        const View responder_spi = answered.spi;
        const View own_spi = exchange.role == Role::Initiator ? initiator_spi : responder_spi;
        const View peer_spi = exchange.role == Role::Initiator ? responder_spi : initiator_spi;
        for (const std::uint32_t direction : {kDirectionOutbound, kDirectionInbound}) {
            const View spi = direction == kDirectionOutbound ? peer_spi : own_spi;
            ProtocolSa record;
            record.protocol = answered.protocol;
            record.spi = spi_word(spi);
            record.direction = direction;
            record.transform_id = transform.id;
            record.attributes = transform.attributes;
            const std::size_t cipher_size =
                answered.protocol == protocol::Esp ? cipher_key_bytes(transform.id, transform.attributes) : 0;
            const std::size_t auth_size =
                answered.protocol == protocol::Ipcomp
                    ? 0
                    : auth_key_bytes(answered.protocol, transform.id, transform.attributes);
            if (answered.protocol != protocol::Ipcomp) {
                const SecretBytes material =
                    keymat(sa.hash, sa.keys.skeyid_d, exchange.pfs_shared, answered.protocol, spi,
                           exchange.initiator_nonce, exchange.responder_nonce, cipher_size + auth_size);
                record.cipher_key.assign(material.begin(),
                                         material.begin() + static_cast<std::ptrdiff_t>(cipher_size));
                record.auth_key.assign(material.begin() + static_cast<std::ptrdiff_t>(cipher_size),
                                       material.end());
            }
            const bool we_initiated = exchange.role == Role::Initiator;
            record.local = we_initiated ? exchange.proxy_initiator.value_or(context.local)
                                        : exchange.proxy_responder.value_or(context.local);
            record.remote = we_initiated ? exchange.proxy_responder.value_or(context.remote)
                                         : exchange.proxy_initiator.value_or(context.remote);
            if (negotiated != nullptr) {
                NegotiatedItem item;
                item.protocol = answered.protocol;
                item.spi = record.spi;
                item.direction = direction;
                item.id = {record.spi, exchange.message_id, answered.protocol, direction};
                negotiated->items.push_back(item);
            }
            context.protocol_sas.push_back(std::move(record));
        }
    }
}

// The payload chain after the first payload (HASH) of a decrypted message.
View after_hash(const Message& message) {
    return message.after(message.payloads.front());
}

bool hash_matches(const Message& message, const SecretBytes& expected) {
    if (message.payloads.empty() || message.payloads.front().type != payload::Hash)
        return false;
    const View got = message.content(message.payloads.front());
    return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

SecretBytes hash_with_id(const IsakmpSa& sa, std::uint32_t message_id, std::initializer_list<View> parts,
                         bool leading_zero = false) {
    SecretBytes data;
    if (leading_zero)
        data.push_back(0);
    append(data, be32_bytes(message_id));
    for (const View part : parts)
        append(data, part);
    return prf(sa.hash, sa.keys.skeyid_a, data);
}

// A protected message of a phase-2 exchange: HASH first, computed over the rest by `make_hash`.
template <typename MakeHash>
std::optional<Bytes> protected_message(const IsakmpSa& sa, ExchangeType type, Phase2& exchange,
                                       const MessageBuilder& rest, MakeHash make_hash) {
    const SecretBytes chain = rest.chain();
    const SecretBytes hash_value = make_hash(View(chain));
    MessageBuilder parts;
    parts.add(payload::Hash, hash_value);
    // Re-adding keeps the chain's own order after HASH.
    wire::ByteReader in(chain);
    std::uint8_t next = rest.first_type();
    while (next != payload::None) {
        const auto generic = in.read<GenericHeader>();
        const auto content = in.take(generic->length - sizeof(GenericHeader));
        parts.add(next, *content);
        next = generic->next_payload;
    }
    return encrypted_message(sa, type, exchange.message_id, parts, exchange.iv);
}

Outcome quick_failure(IsakmpSa& sa, std::uint32_t message_id, Result result) {
    sa.exchanges.erase(message_id);
    return {result, Status::ProtocolError};
}

// Quick mode: the responder's answer (as initiator), or the offer and HASH(3) (as responder).
Outcome quick_mode(PeerContext& context, IsakmpSa& sa, Phase2& exchange, const Message& message,
                   Buffer& packet, NegotiatedList* negotiated) {
    const std::uint32_t id = exchange.message_id;
    if (exchange.role == Role::Initiator) {
        const View nonce_span = [&] {
            const PayloadSpan* nonce = message.find(payload::Nonce);
            return nonce ? message.content(*nonce) : View();
        }();
        if (message.payloads.empty() || message.payloads.front().type != payload::Hash || nonce_span.empty())
            return kIgnored;
        if (!hash_matches(message, hash_with_id(sa, id, {exchange.initiator_nonce, after_hash(message)})))
            return kIgnored;
        exchange.responder_nonce.assign(nonce_span.begin(), nonce_span.end());
        const PayloadSpan* sa_span = message.find(payload::Sa);
        if (sa_span == nullptr)
            return quick_failure(sa, id, result::MalformedPayload);
        auto answer = decode_sa(message.content(*sa_span));
        if (!answer)
            return quick_failure(sa, id, result::MalformedPayload);
        exchange.answer = std::move(*answer);
        if (exchange.dh) {
            const PayloadSpan* ke = message.find(payload::KeyExchange);
            if (ke == nullptr)
                return quick_failure(sa, id, result::NoAcceptableProposal);
            if (const Result status = exchange.dh->shared_secret(message.content(*ke), exchange.pfs_shared);
                failed(status))
                return quick_failure(sa, id, status);
        }
        // IPComp answers may carry no group: the negotiated one is copied in.
        for (Proposal& proposal : exchange.answer.items)
            if (proposal.protocol == protocol::Ipcomp)
                for (Transform& transform : proposal.transforms.items)
                    if (!transform.attributes.find(p2::Group))
                        for (const Proposal& other : exchange.answer.items)
                            if (other.protocol != protocol::Ipcomp && !other.transforms.items.empty())
                                if (auto group = other.transforms.items[0].attributes.number(p2::Group))
                                    transform.attributes.set(p2::Group, *group);
        // A spare proposal (another number after the first) is dropped.
        if (!exchange.answer.items.empty()) {
            const std::uint8_t first = exchange.answer.items[0].number;
            std::erase_if(exchange.answer.items, [&](const Proposal& item) { return item.number != first; });
        }
        ProposalList ours = exchange.offer;
        if (const Result status =
                call_proposals(context, Role::Initiator, ExchangeType::Quick, id, exchange.answer, ours,
                               exchange.proxy_initiator ? &*exchange.proxy_initiator : &context.local,
                               exchange.proxy_responder ? &*exchange.proxy_responder : &context.remote);
            failed(status))
            return quick_failure(sa, id, status);
        harvest(context, sa, exchange, negotiated);
        const SecretBytes hash3 =
            hash_with_id(sa, id, {exchange.initiator_nonce, exchange.responder_nonce}, true);
        MessageBuilder parts;
        parts.add(payload::Hash, hash3);
        auto out = encrypted_message(sa, ExchangeType::Quick, id, parts, exchange.iv);
        if (!out)
            return quick_failure(sa, id, result::CryptoFailure);
        packet.assign(*out);
        exchange.last_sent = *out;
        exchange.done = true;
        exchange.dh.reset();
        SecretBytes().swap(exchange.pfs_shared);  // its keys are made: the secret goes
        return {result::Ok, Status::QuickDone};
    }
    if (exchange.responder_nonce.empty()) {
        // The offer: HASH(1), SA, Ni, [KE], [IDci, IDcr].
        if (!hash_matches(message, hash_with_id(sa, id, {after_hash(message)})))
            return kIgnored;
        const PayloadSpan* sa_span = message.find(payload::Sa);
        const PayloadSpan* nonce = message.find(payload::Nonce);
        if (sa_span == nullptr || nonce == nullptr)
            return quick_failure(sa, id, result::MalformedPayload);
        auto offer = decode_sa(message.content(*sa_span));
        if (!offer)
            return quick_failure(sa, id, result::MalformedPayload);
        exchange.offer = std::move(*offer);
        exchange.initiator_nonce.assign(message.content(*nonce).begin(), message.content(*nonce).end());
        if (const PayloadSpan* first_id = message.find(payload::Id)) {
            const auto index = static_cast<std::size_t>(first_id - message.payloads.data());
            const PayloadSpan* second_id = message.find(payload::Id, index + 1);
            exchange.proxy_initiator = decode_id(message.content(*first_id));
            if (second_id != nullptr)
                exchange.proxy_responder = decode_id(message.content(*second_id));
            if (!exchange.proxy_initiator || !exchange.proxy_responder)
                return quick_failure(sa, id, result::BadProxyIdentity);
        }
        ProposalList answer;
        if (const Result status =
                call_proposals(context, Role::Responder, ExchangeType::Quick, id, exchange.offer, answer,
                               exchange.proxy_initiator ? &*exchange.proxy_initiator : &context.remote,
                               exchange.proxy_responder ? &*exchange.proxy_responder : &context.local);
            failed(status))
            return quick_failure(sa, id, status);
        if (answer.items.empty())
            return quick_failure(sa, id, result::NoAcceptableProposal);
        // Our SPIs: the callback's when it gave them, else fresh ones.
        for (Proposal& proposal : answer.items)
            if (!assign_spi(proposal))
                return quick_failure(sa, id, result::CryptoFailure);
        exchange.answer = answer;
        std::optional<std::uint32_t> group;
        for (const Proposal& proposal : answer.items)
            if (!proposal.transforms.items.empty())
                if (auto value = proposal.transforms.items[0].attributes.number(p2::Group))
                    group = value;
        const PayloadSpan* ke = message.find(payload::KeyExchange);
        if (group.has_value() != (ke != nullptr))
            return quick_failure(sa, id, result::NoAcceptableProposal);
        if (!random_bytes(exchange.responder_nonce, kNonceSize))
            return quick_failure(sa, id, result::CryptoFailure);
        MessageBuilder rest;
        rest.add(payload::Sa, encode_sa(answer));
        rest.add(payload::Nonce, exchange.responder_nonce);
        if (group) {
            const auto dh_group = static_cast<DhGroup>(*group);
            if (!known(dh_group))
                return quick_failure(sa, id, result::UnsupportedTransform);
            exchange.dh = std::make_unique<DiffieHellman>(dh_group);
            if (const Result status = exchange.dh->shared_secret(message.content(*ke), exchange.pfs_shared);
                failed(status))
                return quick_failure(sa, id, status);
            rest.add(payload::KeyExchange, exchange.dh->public_value());
        }
        if (exchange.proxy_initiator) {
            rest.add(payload::Id, encode_id(*exchange.proxy_initiator));
            rest.add(payload::Id, encode_id(*exchange.proxy_responder));
        }
        auto out = protected_message(sa, ExchangeType::Quick, exchange, rest, [&](View chain) {
            return hash_with_id(sa, id, {exchange.initiator_nonce, chain});
        });
        if (!out)
            return quick_failure(sa, id, result::CryptoFailure);
        packet.assign(*out);
        exchange.last_sent = *out;
        return {result::Ok, Status::QuickContinue};
    }
    // HASH(3).
    if (!hash_matches(message,
                      hash_with_id(sa, id, {exchange.initiator_nonce, exchange.responder_nonce}, true)))
        return kIgnored;
    harvest(context, sa, exchange, negotiated);
    exchange.done = true;
    exchange.dh.reset();
    SecretBytes().swap(exchange.pfs_shared);  // its keys are made: the secret goes
    exchange.last_sent.clear();
    packet.clear();
    return {result::Ok, Status::QuickDoneResponder};
}

Outcome informational(PeerContext& context, IsakmpSa& sa, const Message& message, NegotiatedList* negotiated,
                      Buffer& packet) {
    if (!hash_matches(message, hash_with_id(sa, message.header.message_id, {after_hash(message)})))
        return kIgnored;
    packet.clear();
    hand_notifies(context, message);
    if (negotiated != nullptr)
        negotiated->items.clear();
    Outcome outcome = kIgnored;
    for (const auto& span : message.payloads) {
        if (span.type == payload::Delete) {
            auto deleted = decode_delete(message.content(span));
            if (!deleted)
                continue;
            if (deleted->protocol == protocol::Isakmp) {
                for (const Bytes& spi : deleted->spis)
                    if (spi.size() == 2 * kCookieSize &&
                        std::equal(sa.initiator_cookie.begin(), sa.initiator_cookie.end(), spi.begin()) &&
                        std::equal(sa.responder_cookie.begin(), sa.responder_cookie.end(),
                                   spi.begin() + kCookieSize)) {
                        outcome = {result::Ok, Status::IsakmpDelete};
                        if (negotiated != nullptr) {
                            NegotiatedItem item;
                            item.protocol = protocol::Isakmp;
                            std::memcpy(item.id.data(), spi.data(), 2 * kCookieSize);
                            negotiated->items.push_back(item);
                        }
                    }
                continue;
            }
            for (const Bytes& spi : deleted->spis) {
                if (negotiated != nullptr) {
                    NegotiatedItem item;
                    item.protocol = deleted->protocol;
                    item.spi = spi_word(spi);
                    item.direction = kDirectionOutbound;
                    item.id = {item.spi, 0, deleted->protocol, kDirectionOutbound};
                    negotiated->items.push_back(item);
                }
                outcome = {result::Ok, Status::ProtocolDelete};
            }
        } else if (span.type == payload::Notify && outcome.status == Status::IsakmpDelete &&
                   (negotiated == nullptr || negotiated->items.empty())) {
            auto notify = decode_notify(message.content(span));
            if (!notify)
                continue;
            const bool error = notify->type < kNotifyErrorLimit;
            const bool phase1 = notify->protocol == protocol::Isakmp || notify->protocol == 0;
            if (error)
                outcome = {result::PeerReportedError, phase1 ? Status::IsakmpError : Status::ProtocolError};
            else
                outcome = {result::Ok, phase1 ? Status::IsakmpNotify : Status::ProtocolNotify};
        }
    }
    if (outcome.status == Status::IsakmpDelete && (negotiated == nullptr || negotiated->items.empty()))
        return kIgnored;
    return outcome;
}

Outcome transaction(PeerContext& context, IsakmpSa& sa, Phase2& exchange, const Message& message,
                    Buffer& packet) {
    const std::uint32_t id = exchange.message_id;
    if (!hash_matches(message, hash_with_id(sa, id, {after_hash(message)})))
        return kIgnored;
    const PayloadSpan* attributes = message.find(payload::Attributes);
    if (attributes == nullptr || message.content(*attributes).empty())
        return {result::MalformedPayload, Status::TransactionFailed};
    const std::uint8_t kind = message.content(*attributes)[0];
    Buffer whole;
    whole.assign(message.whole(*attributes));
    Buffer answer;
    if (context.config_callback != nullptr) {
        const Result status = context.config_callback(&context, id, kind, &whole, &answer);
        if (failed(status)) {
            sa.exchanges.erase(id);
            return {status, Status::TransactionFailed};
        }
    }
    packet.clear();
    const bool finished = kind == kAttributeReply || kind == kAttributeAck;
    if (answer.length > sizeof(GenericHeader)) {
        MessageBuilder rest;
        rest.add(payload::Attributes, answer.view().subspan(sizeof(GenericHeader)));
        auto out = protected_message(sa, ExchangeType::Transaction, exchange, rest,
                                     [&](View chain) { return hash_with_id(sa, id, {chain}); });
        if (!out)
            return {result::CryptoFailure, Status::TransactionFailed};
        packet.assign(*out);
        exchange.last_sent = *out;
    }
    exchange.done = finished || packet.length == 0 || kind == 3;  // SET answered with ACK ends it
    return {result::Ok, exchange.done ? Status::TransactionDone : Status::TransactionContinue};
}

IsakmpSa* find_sa(PeerContext& context, const Cookie& initiator, const Cookie& responder) {
    // A repeated first message still has no responder cookie; an answer to our first one brings it.
    const Cookie none{};
    for (auto& sa : context.sas)
        if (sa->initiator_cookie == initiator &&
            (sa->responder_cookie == responder || (responder == none && sa->role == Role::Responder) ||
             (sa->stage == 1 && sa->role == Role::Initiator)))
            return sa.get();
    return nullptr;
}

IsakmpSa* find_sa(PeerContext& context, const Exchange& exchange) {
    Cookie initiator{}, responder{};
    std::copy(exchange.initiator_cookie.begin(), exchange.initiator_cookie.end(), initiator.begin());
    std::copy(exchange.responder_cookie.begin(), exchange.responder_cookie.end(), responder.begin());
    if (IsakmpSa* sa = find_sa(context, initiator, responder); sa != nullptr && sa->established)
        return sa;
    // The newest established SA serves when the record names none that is alive.
    for (auto it = context.sas.rbegin(); it != context.sas.rend(); ++it)
        if ((*it)->established)
            return it->get();
    return nullptr;
}

void fill_exchange(const IsakmpSa& sa, std::uint32_t message_id, std::uint8_t type, Role role,
                   Exchange* exchange) {
    if (exchange == nullptr)
        return;
    std::copy(sa.initiator_cookie.begin(), sa.initiator_cookie.end(), exchange->initiator_cookie.begin());
    std::copy(sa.responder_cookie.begin(), sa.responder_cookie.end(), exchange->responder_cookie.begin());
    exchange->message_id = message_id;
    exchange->exchange_type = type;
    exchange->role = static_cast<std::uint8_t>(role);
    exchange->state = static_cast<std::uint32_t>(sa.stage);
}

// A message id that no exchange of the SA uses; nothing when no random one could be made.
std::optional<std::uint32_t> fresh_message_id(const IsakmpSa& sa) {
    while (true) {
        Bytes raw;
        if (!random_bytes(raw, 4))
            return std::nullopt;
        const std::uint32_t id = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                 (std::uint32_t{raw[2]} << 8) | raw[3];
        if (id != 0 && !sa.exchanges.contains(id))
            return id;
    }
}

Outcome receive(PeerContext& context, Buffer& packet, NegotiatedList* negotiated, Exchange* record) {
    const Bytes datagram(packet.view().begin(), packet.view().end());
    context.notifies.clear();
    auto header = read_header(datagram);
    if (!header)
        return kIgnored;
    const Bytes digest = digest_of(datagram);
    IsakmpSa* sa = find_sa(context, header->initiator_cookie, header->responder_cookie);
    const auto type = static_cast<ExchangeType>(header->exchange_type);
    const bool phase1_type = type == ExchangeType::Main || type == ExchangeType::Aggressive;
    if (sa == nullptr) {
        const Cookie zero{};
        if (!phase1_type || header->message_id != 0 || header->responder_cookie != zero ||
            (header->flags & kFlagEncrypted) != 0)
            return kIgnored;
        auto created = std::make_unique<IsakmpSa>();
        created->role = Role::Responder;
        created->mode = type == ExchangeType::Aggressive ? ExchangeMode::Aggressive : ExchangeMode::Main;
        created->initiator_cookie = header->initiator_cookie;
        IsakmpSa& fresh = *created;
        Outcome outcome = responder_phase1(context, fresh, datagram, packet);
        if (failed(outcome.result) || outcome.status != Status::Phase1Continue)
            return outcome;
        fresh.last_received = digest;
        fresh.last_sent.assign(packet.view().begin(), packet.view().end());
        context.sas.push_back(std::move(created));
        fill_exchange(fresh, 0, header->exchange_type, Role::Responder, record);
        return outcome;
    }
    if (header->message_id == 0 && phase1_type) {
        if (digest == sa->last_received) {
            packet.assign(sa->last_sent);
            fill_exchange(*sa, 0, header->exchange_type, sa->role, record);
            return {result::Ok, sa->established ? Status::Duplicate : Status::Phase1Continue};
        }
        if (sa->established)
            return kIgnored;
        Outcome outcome = sa->role == Role::Initiator ? initiator_phase1(context, *sa, datagram, packet)
                                                      : responder_phase1(context, *sa, datagram, packet);
        if (outcome.status == Status::IsakmpDelete && !failed(outcome.result))
            return outcome;
        fill_exchange(*sa, 0, header->exchange_type, sa->role, record);
        if (failed(outcome.result)) {
            // A failed phase 1 is over; its SA goes.
            std::erase_if(context.sas, [&](const auto& item) { return item.get() == sa; });
            packet.clear();
            return outcome;
        }
        sa->last_received = digest;
        sa->last_sent.assign(packet.view().begin(), packet.view().end());
        return outcome;
    }
    if (type == ExchangeType::Informational && (header->flags & kFlagEncrypted) == 0) {
        // Unprotected notifications count only while phase 1 is being negotiated.
        if (sa->established)
            return kIgnored;
        auto message = open_message(sa, datagram, nullptr);
        if (!message)
            return kIgnored;
        hand_notifies(context, *message);
        for (const auto& span : message->payloads)
            if (span.type == payload::Notify)
                if (auto notify = decode_notify(message->content(span));
                    notify && notify->type < kNotifyErrorLimit) {
                    std::erase_if(context.sas, [&](const auto& item) { return item.get() == sa; });
                    packet.clear();
                    return {result::PeerReportedError, Status::IsakmpError};
                }
        return kIgnored;
    }
    if (!sa->established || (header->flags & kFlagEncrypted) == 0 || header->message_id == 0)
        return kIgnored;
    const std::uint32_t message_id = header->message_id;
    auto existing = sa->exchanges.find(message_id);
    if (existing != sa->exchanges.end() && existing->second.last_received == digest) {
        packet.assign(existing->second.last_sent);
        fill_exchange(*sa, message_id, header->exchange_type, existing->second.role, record);
        if (existing->second.done)
            return {result::Ok, Status::Duplicate};
        return {result::Ok,
                type == ExchangeType::Transaction ? Status::TransactionContinue : Status::QuickContinue};
    }
    if (existing != sa->exchanges.end() && existing->second.done)
        return kIgnored;
    Phase2 scratch;
    Phase2& exchange = existing != sa->exchanges.end() ? existing->second : scratch;
    if (existing == sa->exchanges.end()) {
        exchange.message_id = message_id;
        exchange.type = header->exchange_type;
        exchange.role = Role::Responder;
        exchange.iv = phase2_iv(sa->hash, sa->iv, message_id);
    }
    if (exchange.type != header->exchange_type)
        return kIgnored;
    Bytes iv = exchange.iv;
    auto message = open_message(sa, datagram, &iv);
    if (!message || message->payloads.empty())
        return kIgnored;
    Outcome outcome = kIgnored;
    const Bytes saved_iv = exchange.iv;
    exchange.iv = iv;
    switch (type) {
        case ExchangeType::Quick: {
            if (existing == sa->exchanges.end()) {
                auto [it, inserted] = sa->exchanges.emplace(message_id, std::move(scratch));
                outcome = quick_mode(context, *sa, it->second, *message, packet, negotiated);
                if (outcome.status == Status::IsakmpDelete && !failed(outcome.result))
                    sa->exchanges.erase(message_id);
                else if (auto kept = sa->exchanges.find(message_id); kept != sa->exchanges.end())
                    kept->second.last_received = digest;
            } else {
                outcome = quick_mode(context, *sa, exchange, *message, packet, negotiated);
                if (outcome.status == Status::IsakmpDelete && !failed(outcome.result))
                    exchange.iv = saved_iv;
                else if (auto kept = sa->exchanges.find(message_id); kept != sa->exchanges.end())
                    kept->second.last_received = digest;
            }
            break;
        }
        case ExchangeType::Informational:
            outcome = informational(context, *sa, *message, negotiated, packet);
            fill_exchange(*sa, message_id, header->exchange_type, Role::Responder, record);
            if (outcome.status == Status::IsakmpDelete && negotiated != nullptr &&
                !negotiated->items.empty() && negotiated->items[0].protocol == protocol::Isakmp)
                std::erase_if(context.sas, [&](const auto& item) { return item.get() == sa; });
            return outcome;
        case ExchangeType::Transaction: {
            Phase2* target = &exchange;
            if (existing == sa->exchanges.end())
                target = &sa->exchanges.emplace(message_id, std::move(scratch)).first->second;
            outcome = transaction(context, *sa, *target, *message, packet);
            if (outcome.status == Status::IsakmpDelete && !failed(outcome.result)) {
                if (existing == sa->exchanges.end())
                    sa->exchanges.erase(message_id);
                else
                    exchange.iv = saved_iv;
            } else if (auto kept = sa->exchanges.find(message_id); kept != sa->exchanges.end()) {
                kept->second.last_received = digest;
            }
            break;
        }
        default:
            return kIgnored;
    }
    if (auto kept = sa->exchanges.find(message_id); kept != sa->exchanges.end())
        fill_exchange(*sa, message_id, header->exchange_type, kept->second.role, record);
    else
        fill_exchange(*sa, message_id, header->exchange_type, Role::Responder, record);
    return outcome;
}

// The payload content of a buffer that may hold the payload with its generic header.
View strip_generic(View data) {
    if (data.size() >= sizeof(GenericHeader) && data[0] == 0 &&
        ((std::size_t{data[2]} << 8) | data[3]) == data.size())
        return data.subspan(sizeof(GenericHeader));
    return data;
}

}  // namespace

KMP_EXPORT Result IKMPInitiateISAKMPSA(PeerContext* context, const ProposalList* request, ExchangeMode mode,
                                       Buffer* packet, Status* status, Exchange* exchange) {
    if (context == nullptr || request == nullptr || packet == nullptr || status == nullptr ||
        request->items.empty())
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    auto sa = std::make_unique<IsakmpSa>();
    sa->role = Role::Initiator;
    sa->mode = mode;
    sa->request = *request;
    Bytes cookie;
    if (!random_bytes(cookie, kCookieSize))
        return result::CryptoFailure;
    std::copy(cookie.begin(), cookie.end(), sa->initiator_cookie.begin());
    sa->sa_offer = encode_sa(*request);
    const ExchangeType type =
        mode == ExchangeMode::Aggressive ? ExchangeType::Aggressive : ExchangeType::Main;
    MessageBuilder parts;
    parts.add(payload::Sa, sa->sa_offer);
    if (mode == ExchangeMode::Aggressive) {
        // The group and method are fixed by the first transform: aggressive mode sends KE at once.
        if (const Result adopted = adopt_phase1(*sa, ProposalList{{[&] {
                Proposal first = request->items[0];
                first.transforms.items.resize(1);
                return first;
            }()}});
            failed(adopted))
            return adopted;
        sa->dh = std::make_unique<DiffieHellman>(sa->group);
        if (!sa->dh->ok())
            return result::CryptoFailure;
        sa->initiator_public = sa->dh->public_value();
        if (!random_bytes(sa->initiator_nonce, kNonceSize))
            return result::CryptoFailure;
        sa->id_initiator = local_id_body(*context, *sa, *context->session);
        parts.add(payload::KeyExchange, sa->initiator_public);
        parts.add(payload::Nonce, sa->initiator_nonce);
        parts.add(payload::Id, sa->id_initiator);
    }
    ask_extra_payload(*context, type, 0, parts);
    packet->assign(plain_message(*sa, type, 0, parts));
    sa->stage = 1;
    sa->last_sent.assign(packet->view().begin(), packet->view().end());
    fill_exchange(*sa, 0, static_cast<std::uint8_t>(type), Role::Initiator, exchange);
    context->sas.push_back(std::move(sa));
    *status = Status::Phase1Continue;
    log_outcome(mode == ExchangeMode::Aggressive ? "IKMPInitiateISAKMPSA (aggressive)"
                                                 : "IKMPInitiateISAKMPSA (main)",
                exchange, *status, result::Ok);
    return result::Ok;
}

KMP_EXPORT Result IKMPInitiateProtocolSA(PeerContext* context, const ProposalList* request,
                                         Exchange* exchange, const Identity* local_proxy,
                                         const Identity* remote_proxy, Buffer* packet, Status* status,
                                         NegotiatedList* negotiated) {
    if (context == nullptr || request == nullptr || exchange == nullptr || packet == nullptr ||
        status == nullptr)
        return result::BadArgument;
    if (request->items.empty())
        return result::EmptyOffer;
    std::lock_guard lock(context->mutex);
    IsakmpSa* sa = find_sa(*context, *exchange);
    if (sa == nullptr)
        return result::NoIsakmpSa;
    if (negotiated != nullptr)
        negotiated->items.clear();
    Phase2 quick;
    const auto quick_id = fresh_message_id(*sa);
    if (!quick_id)
        return result::CryptoFailure;
    quick.message_id = *quick_id;
    quick.type = static_cast<std::uint8_t>(ExchangeType::Quick);
    quick.role = Role::Initiator;
    quick.iv = phase2_iv(sa->hash, sa->iv, quick.message_id);
    quick.offer = *request;
    for (Proposal& proposal : quick.offer.items) {
        if (!assign_spi(proposal))
            return result::CryptoFailure;
        // Gateways refuse an authentication algorithm of 0: none is said by leaving it out.
        for (Transform& transform : proposal.transforms.items)
            std::erase_if(transform.attributes.items, [](const Attribute& attribute) {
                return attribute.type == p2::AuthAlgorithm && !attribute.long_value && attribute.value == 0;
            });
    }
    if (!random_bytes(quick.initiator_nonce, kNonceSize))
        return result::CryptoFailure;
    if (local_proxy != nullptr && remote_proxy != nullptr) {
        quick.proxy_initiator = from_identity(*local_proxy);
        quick.proxy_responder = from_identity(*remote_proxy);
    }
    std::optional<std::uint32_t> group;
    for (const Proposal& proposal : quick.offer.items)
        for (const Transform& transform : proposal.transforms.items)
            if (auto value = transform.attributes.number(p2::Group); value && !group)
                group = value;
    MessageBuilder rest;
    rest.add(payload::Sa, encode_sa(quick.offer));
    rest.add(payload::Nonce, quick.initiator_nonce);
    if (group) {
        if (!known(static_cast<DhGroup>(*group)))
            return result::UnsupportedTransform;
        quick.dh = std::make_unique<DiffieHellman>(static_cast<DhGroup>(*group));
        if (!quick.dh->ok())
            return result::CryptoFailure;
        rest.add(payload::KeyExchange, quick.dh->public_value());
    }
    if (quick.proxy_initiator) {
        rest.add(payload::Id, encode_id(*quick.proxy_initiator));
        rest.add(payload::Id, encode_id(*quick.proxy_responder));
    }
    auto out = protected_message(*sa, ExchangeType::Quick, quick, rest,
                                 [&](View chain) { return hash_with_id(*sa, quick.message_id, {chain}); });
    if (!out)
        return result::CryptoFailure;
    packet->assign(*out);
    quick.last_sent = *out;
    fill_exchange(*sa, quick.message_id, quick.type, Role::Initiator, exchange);
    sa->exchanges.emplace(quick.message_id, std::move(quick));
    *status = Status::QuickContinue;
    log_outcome("IKMPInitiateProtocolSA", exchange, *status, result::Ok);
    return result::Ok;
}

KMP_EXPORT Result IKMPInitiateConfigMode(PeerContext* context, Exchange* exchange, const Buffer* attributes,
                                         Buffer* packet) {
    if (context == nullptr || exchange == nullptr || attributes == nullptr || packet == nullptr ||
        attributes->length == 0)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    IsakmpSa* sa = find_sa(*context, *exchange);
    if (sa == nullptr)
        return result::NoIsakmpSa;
    Phase2 config;
    const auto config_id = fresh_message_id(*sa);
    if (!config_id)
        return result::CryptoFailure;
    config.message_id = *config_id;
    config.type = static_cast<std::uint8_t>(ExchangeType::Transaction);
    config.role = Role::Initiator;
    config.iv = phase2_iv(sa->hash, sa->iv, config.message_id);
    MessageBuilder rest;
    rest.add(payload::Attributes, strip_generic(attributes->view()));
    auto out = protected_message(*sa, ExchangeType::Transaction, config, rest,
                                 [&](View chain) { return hash_with_id(*sa, config.message_id, {chain}); });
    if (!out)
        return result::CryptoFailure;
    packet->assign(*out);
    config.last_sent = *out;
    fill_exchange(*sa, config.message_id, config.type, Role::Initiator, exchange);
    sa->exchanges.emplace(config.message_id, std::move(config));
    log_outcome("IKMPInitiateConfigMode", exchange, Status::TransactionContinue, result::Ok);
    return result::Ok;
}

KMP_EXPORT Result IKMPReceive(PeerContext* context, Buffer* packet, NegotiatedList* negotiated,
                              Status* status, Exchange* exchange) {
    if (context == nullptr || packet == nullptr || status == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    if (negotiated != nullptr)
        negotiated->items.clear();
    const Outcome outcome = receive(*context, *packet, negotiated, exchange);
    const bool nothing =
        outcome.status == Status::IsakmpDelete && (negotiated == nullptr || negotiated->items.empty());
    if (nothing)
        packet->clear();
    log_outcome(nothing && !failed(outcome.result) ? "IKMPReceive (ignored)" : "IKMPReceive", exchange,
                outcome.status, outcome.result);
    *status = outcome.status;
    return outcome.result;
}

namespace {
// An informational message under the newest established SA, or in the clear when there is none.
Result informational_message(PeerContext& context, int protect, const MessageBuilder& rest, Buffer& packet) {
    IsakmpSa* sa = nullptr;
    for (auto it = context.sas.rbegin(); it != context.sas.rend() && sa == nullptr; ++it)
        if ((*it)->established)
            sa = it->get();
    if (sa == nullptr && !context.sas.empty())
        sa = context.sas.back().get();
    if (sa == nullptr)
        return result::NoIsakmpSa;
    if (!protect || !sa->established) {
        packet.assign(plain_message(*sa, ExchangeType::Informational, 0, rest));
        return result::Ok;
    }
    Phase2 info;
    const auto info_id = fresh_message_id(*sa);
    if (!info_id)
        return result::CryptoFailure;
    info.message_id = *info_id;
    info.iv = phase2_iv(sa->hash, sa->iv, info.message_id);
    auto out = protected_message(*sa, ExchangeType::Informational, info, rest,
                                 [&](View chain) { return hash_with_id(*sa, info.message_id, {chain}); });
    if (!out)
        return result::CryptoFailure;
    packet.assign(*out);
    return result::Ok;
}
}  // namespace

KMP_EXPORT Result IKMPMakeNotify(PeerContext* context, int protect, std::uint32_t doi, std::uint8_t protocol,
                                 const Buffer* spi, const Buffer* data, std::uint16_t type,
                                 std::uint32_t /*flags*/, Buffer* packet) {
    if (context == nullptr || packet == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    NotifyPayload notify;
    notify.doi = doi;
    notify.protocol = protocol;
    notify.type = type;
    if (spi != nullptr)
        notify.spi.assign(spi->view().begin(), spi->view().end());
    if (data != nullptr)
        notify.data.assign(data->view().begin(), data->view().end());
    MessageBuilder rest;
    rest.add(payload::Notify, encode_notify(notify));
    const Result made = informational_message(*context, protect, rest, *packet);
    if (logging_enabled())
        log_line("IKMPMakeNotify: type %u, protocol %u, %s, result %d (%s)", type, protocol,
                 protect != 0 ? "protected" : "in the clear", made, IKMPGetErrString(made));
    return made;
}

KMP_EXPORT Result IKMPDeleteSAs(PeerContext* context, const ProposalList* request, Buffer* packet) {
    if (context == nullptr || request == nullptr || packet == nullptr || request->items.empty())
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    MessageBuilder rest;
    for (const Proposal& proposal : request->items) {
        DeletePayload deleted;
        deleted.protocol = proposal.protocol;
        deleted.spi_size = static_cast<std::uint8_t>(proposal.spi.size());
        if (proposal.spi.empty())
            return result::BadArgument;
        deleted.spis.push_back(proposal.spi);
        rest.add(payload::Delete, encode_delete(deleted));
    }
    const Result status = informational_message(*context, 1, rest, *packet);
    if (logging_enabled())
        for (const Proposal& proposal : request->items)
            log_line("IKMPDeleteSAs: protocol %u, %zu-byte SPI, result %d (%s)", proposal.protocol,
                     proposal.spi.size(), status, IKMPGetErrString(status));
    // A deleted ISAKMP SA is gone for the kit too.
    for (const Proposal& proposal : request->items)
        if (proposal.protocol == protocol::Isakmp && proposal.spi.size() == 2 * kCookieSize)
            std::erase_if(context->sas, [&](const auto& sa) {
                return std::equal(sa->initiator_cookie.begin(), sa->initiator_cookie.end(),
                                  proposal.spi.begin()) &&
                       std::equal(sa->responder_cookie.begin(), sa->responder_cookie.end(),
                                  proposal.spi.begin() + kCookieSize);
            });
    return status;
}

KMP_EXPORT Result IKMPGetNumberOfNotifyPayloads(PeerContext* context, std::uint32_t* count) {
    if (context == nullptr || count == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    *count = static_cast<std::uint32_t>(context->notifies.size());
    return result::Ok;
}

KMP_EXPORT Result IKMPGetNotifyPayload(PeerContext* context, std::uint32_t index, Buffer* out) {
    if (context == nullptr || out == nullptr)
        return result::BadArgument;
    std::lock_guard lock(context->mutex);
    if (index >= context->notifies.size())
        return result::NotFound;
    out->assign(context->notifies[index]);
    return result::Ok;
}

}  // namespace korvell::kmp
