// The kit's handles and the state of its exchanges.
#pragma once

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kits/kmpapi32/crypto.h"
#include "kits/kmpapi32/keys.h"
#include "kits/kmpapi32/lists.h"
#include "kits/kmpapi32/payloads.h"

namespace korvell::kmp {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Certificate {
    X509Ptr x509;
};

struct Session {
    std::mutex mutex;
    std::string profile_path;
    Pkey key;
    X509Ptr own;
    X509Ptr ca;
    bool require_crl = false;
    std::vector<std::unique_ptr<Certificate>> loaded;
};

struct PeerContextList {
    std::vector<PeerContext*> contexts;
};

// One phase-2, informational or transaction exchange under an ISAKMP SA.
struct Phase2 {
    std::uint32_t message_id = 0;
    std::uint8_t type = 0;
    Role role = Role::Initiator;
    Bytes iv;
    Bytes initiator_nonce, responder_nonce;
    std::unique_ptr<DiffieHellman> dh;
    SecretBytes pfs_shared;
    ProposalList offer;   // what the initiator sent
    ProposalList answer;  // what the responder chose
    std::optional<IdPayload> proxy_initiator, proxy_responder;
    bool done = false;
    Bytes last_received;  // digest of the last datagram taken
    Bytes last_sent;
};

// One ISAKMP SA, from its first message on.
struct IsakmpSa {
    Cookie initiator_cookie{};
    Cookie responder_cookie{};
    Role role = Role::Initiator;
    ExchangeMode mode = ExchangeMode::Main;
    int stage = 0;  // messages of phase 1 sent or taken so far
    bool established = false;
    bool authenticated_by_signature = false;

    HashAlgorithm hash = HashAlgorithm::Sha1;
    CipherAlgorithm cipher = CipherAlgorithm::TripleDes;
    DhGroup group = DhGroup::Modp1024;
    std::unique_ptr<DiffieHellman> dh;
    Bytes sa_offer;  // the initiator's SA payload body
    ProposalList request;
    ProposalList chosen;
    Bytes initiator_nonce, responder_nonce;
    Bytes initiator_public, responder_public;
    SecretBytes shared;
    Phase1Keys keys;
    Bytes iv;
    Bytes id_initiator, id_responder;  // ID payload bodies
    Bytes peer_certificate;            // DER
    bool peer_wants_certificate = false;

    Bytes last_received;
    Bytes last_sent;
    std::map<std::uint32_t, Phase2> exchanges;
};

// A negotiated protocol SA kept for IKMPGetAttribute and IKMPGetProxyIDs.
struct ProtocolSa {
    std::uint8_t protocol = 0;
    std::uint32_t spi = 0;  // the SPI bytes as they travel
    std::uint32_t direction = 0;
    std::uint8_t transform_id = 0;
    AttributeList attributes;
    SecretBytes cipher_key;
    SecretBytes auth_key;
    IdPayload local, remote;
};

struct PeerContext {
    std::mutex mutex;
    Session* session = nullptr;
    IdPayload local, remote;
    std::string key_file;
    SecretBytes protection_password;
    IdCallback id_callback = nullptr;
    ProposalCallback proposal_callback = nullptr;
    NPPayloadCallback np_callback = nullptr;
    void* np_area = nullptr;
    MakePayloadCallback make_payload_callback = nullptr;
    ConfigModeCallback config_callback = nullptr;
    std::vector<std::unique_ptr<IsakmpSa>> sas;
    std::vector<ProtocolSa> protocol_sas;
    std::vector<Bytes> notifies;  // notify payloads of the last message, with their generic header
};

// The pre-shared key of an identity from a protected key file; NoPresharedKey when absent.
Result read_protected_key(const std::string& file, std::string_view identity, View password,
                          SecretBytes& key);
Result write_protected_key(const std::string& file, std::string_view identity, View password, View key);

// An identity as text: dotted address, name, or the hexadecimal of other data.
std::string identity_text(std::uint8_t type, View data);

// Checks a DER certificate against the session's CA and the time; the key on success.
Result verify_certificate(Session& session, View der, Pkey& key);

}  // namespace korvell::kmp
