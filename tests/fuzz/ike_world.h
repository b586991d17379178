// What the IKE exchange targets share: two kit peers with a pre-shared key between them, copies of
// an ISAKMP SA taken from a real exchange, and datagrams encrypted under such a copy's keys so that
// a fuzzed payload chain reaches the handling behind the decryption.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../kits/kmpapi32/test_pki.h"
#include "kits/kmpapi32/keys.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "kits/kmpapi32/state.h"

namespace korvell::fuzz {

namespace kmp = korvell::kmp;

inline constexpr std::uint16_t kEncryption = 1, kHash = 2, kAuth = 3, kGroup = 4;
inline constexpr std::uint32_t kTripleDes = 5, kSha1 = 2, kPreshared = 1, kModp768 = 1;
inline constexpr std::size_t kCookieBytes = 16;
inline constexpr std::size_t kGenericSize = 4;

inline int accept_identity(kmp::PeerContext*, kmp::IdentityKind, int, const kmp::Identity*,
                           const std::uint8_t*, std::uint32_t) {
    return 1;
}

// Answers with the first transform of each offered proposal.
inline kmp::Result choose_first(kmp::PeerContext*, kmp::Role role, kmp::ExchangeType, std::uint32_t,
                                kmp::ProposalList* offered, kmp::ProposalList* answer, const kmp::Identity*,
                                const kmp::Identity*) {
    if (role != kmp::Role::Responder)
        return kmp::result::Ok;
    for (const auto& proposal : offered->items) {
        if (proposal.transforms.items.empty())
            continue;
        kmp::Proposal chosen = proposal;
        chosen.transforms.items.resize(1);
        answer->items.push_back(std::move(chosen));
        break;
    }
    return kmp::result::Ok;
}

struct Peer {
    kmp::Session* session = nullptr;
    kmp::PeerContext* context = nullptr;
    kmp::Buffer* own = nullptr;
    kmp::Buffer* other = nullptr;

    Peer(const std::string& profile, const std::string& keys, std::string_view own_name,
         std::string_view peer_name) {
        kmp::IKMPLogin(&session, profile, "secret", "", 1, 0xEFFFFFFF, 0);
        kmp::IKMPAllocateBuffer(&own);
        kmp::IKMPAllocateBuffer(&other);
        kmp::IKMPCopyBuffer(own, own_name.data(), static_cast<std::uint32_t>(own_name.size()));
        kmp::IKMPCopyBuffer(other, peer_name.data(), static_cast<std::uint32_t>(peer_name.size()));
        kmp::Buffer* secret = nullptr;
        kmp::IKMPAllocateBuffer(&secret);
        constexpr std::string_view kSecret = "shared secret";
        kmp::IKMPCopyBuffer(secret, kSecret.data(), kSecret.size());
        kmp::IKMPPutProtectedKey(keys, peer_name, "protect", 0, secret);
        kmp::IKMPReleaseBuffer(&secret);
        const kmp::Identity local{kmp::id_type::Fqdn, 0, 0, own};
        const kmp::Identity remote{kmp::id_type::Fqdn, 0, 0, other};
        kmp::IKMPCreatePeerCxt(&context, session, &local, &remote, keys, "protect", accept_identity,
                               choose_first);
    }
    ~Peer() {
        kmp::IKMPReleasePeerCxt(session, &context);
        kmp::IKMPLogout(&session);
        kmp::IKMPReleaseBuffer(&own);
        kmp::IKMPReleaseBuffer(&other);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

// A Diffie-Hellman value cannot be copied: a copy gets a fresh one of the same group (known by its
// prime's size), which takes any public value the input brings just as well.
inline std::unique_ptr<kmp::DiffieHellman> fresh_like(const std::unique_ptr<kmp::DiffieHellman>& dh) {
    constexpr std::size_t kModp768Bytes = 96;
    if (!dh)
        return nullptr;
    return std::make_unique<kmp::DiffieHellman>(dh->prime_size() == kModp768Bytes ? kmp::DhGroup::Modp768
                                                                                  : kmp::DhGroup::Modp1024);
}

inline kmp::Phase2 clone(const kmp::Phase2& exchange) {
    kmp::Phase2 copy;
    copy.message_id = exchange.message_id;
    copy.type = exchange.type;
    copy.role = exchange.role;
    copy.iv = exchange.iv;
    copy.initiator_nonce = exchange.initiator_nonce;
    copy.responder_nonce = exchange.responder_nonce;
    copy.dh = fresh_like(exchange.dh);
    copy.pfs_shared = exchange.pfs_shared;
    copy.offer = exchange.offer;
    copy.answer = exchange.answer;
    copy.proxy_initiator = exchange.proxy_initiator;
    copy.proxy_responder = exchange.proxy_responder;
    copy.done = exchange.done;
    copy.last_received = exchange.last_received;
    copy.last_sent = exchange.last_sent;
    return copy;
}

// A copy of an ISAKMP SA with its exchanges under way.
inline std::unique_ptr<kmp::IsakmpSa> clone(const kmp::IsakmpSa& sa) {
    auto copy = std::make_unique<kmp::IsakmpSa>();
    copy->initiator_cookie = sa.initiator_cookie;
    copy->responder_cookie = sa.responder_cookie;
    copy->role = sa.role;
    copy->mode = sa.mode;
    copy->stage = sa.stage;
    copy->established = sa.established;
    copy->authenticated_by_signature = sa.authenticated_by_signature;
    copy->hash = sa.hash;
    copy->cipher = sa.cipher;
    copy->group = sa.group;
    copy->dh = fresh_like(sa.dh);
    copy->sa_offer = sa.sa_offer;
    copy->request = sa.request;
    copy->chosen = sa.chosen;
    copy->initiator_nonce = sa.initiator_nonce;
    copy->responder_nonce = sa.responder_nonce;
    copy->initiator_public = sa.initiator_public;
    copy->responder_public = sa.responder_public;
    copy->shared = sa.shared;
    copy->keys = sa.keys;
    copy->iv = sa.iv;
    copy->id_initiator = sa.id_initiator;
    copy->id_responder = sa.id_responder;
    copy->peer_certificate = sa.peer_certificate;
    copy->peer_wants_certificate = sa.peer_wants_certificate;
    copy->last_received = sa.last_received;
    copy->last_sent = sa.last_sent;
    for (const auto& [id, exchange] : sa.exchanges)
        copy->exchanges.emplace(id, clone(exchange));
    return copy;
}

// One proposal of one transform with these basic attributes.
inline kmp::ProposalList offer(std::uint8_t protocol, std::uint8_t transform_id,
                               std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> attributes) {
    kmp::Transform transform;
    transform.id = transform_id;
    for (const auto& [type, value] : attributes)
        transform.attributes.items.push_back({type, value, std::nullopt, 1});
    kmp::Proposal proposal;
    proposal.protocol = protocol;
    proposal.transforms.items.push_back(transform);
    kmp::ProposalList list;
    list.items.push_back(proposal);
    return list;
}

inline kmp::ProposalList phase1_request() {
    return offer(kmp::protocol::Isakmp, 1,
                 {{kEncryption, kTripleDes}, {kHash, kSha1}, {kAuth, kPreshared}, {kGroup, kModp768}});
}

// The client and the gateway, each with its certificate profile and key file in a folder of
// this process while the states are made.
struct Peers {
    std::filesystem::path directory;
    std::unique_ptr<Peer> client, gateway;

    explicit Peers(std::string_view name)
        : directory(std::filesystem::temp_directory_path() /
                    (std::string(name) + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(directory);
        kmp::Pki pki;
        client = std::make_unique<Peer>(pki.profile(directory, "client"), (directory / "ckeys").string(),
                                        "client.test", "gw.test");
        gateway = std::make_unique<Peer>(pki.profile(directory, "gateway"), (directory / "gkeys").string(),
                                         "gw.test", "client.test");
    }
    ~Peers() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;
};

// Hands a datagram to a peer; the answer, if any, replaces it.
inline kmp::Status deliver(kmp::PeerContext* context, kmp::Buffer* packet, kmp::Exchange* exchange) {
    kmp::Status status{};
    kmp::IKMPReceive(context, packet, nullptr, &status, exchange);
    return status;
}

inline std::uint32_t be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The payload chain with a leading HASH payload recomputed as prf(SKEYID_a, M-ID | prefix | rest):
// the prefix is empty for a first quick mode message or an informational one, and the initiator's
// nonce for the responder's answer.
inline kmp::Bytes with_hash(const kmp::IsakmpSa& sa, std::uint32_t message_id, const kmp::Bytes& prefix,
                            const kmp::Bytes& chain) {
    if (chain.size() < kGenericSize)
        return chain;
    const std::size_t length = (std::size_t{chain[2]} << 8) | chain[3];
    if (length < kGenericSize || length > chain.size())
        return chain;
    const auto rest = chain.begin() + static_cast<std::ptrdiff_t>(length);
    kmp::Bytes data;
    for (std::size_t i = 0; i < sizeof(message_id); ++i)
        data.push_back(static_cast<std::uint8_t>(message_id >> (24 - 8 * i)));
    data.insert(data.end(), prefix.begin(), prefix.end());
    data.insert(data.end(), rest, chain.end());
    const kmp::SecretBytes value = kmp::prf(sa.hash, sa.keys.skeyid_a, data);
    const std::size_t total = kGenericSize + value.size();
    kmp::Bytes out;
    out.reserve(total + static_cast<std::size_t>(chain.end() - rest));
    for (const std::uint8_t byte :
         {chain[0], std::uint8_t{0}, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)})
        out.push_back(byte);
    out.insert(out.end(), value.begin(), value.end());
    out.insert(out.end(), rest, chain.end());
    return out;
}

// What an encrypted datagram is built from: exchange type, message id, first payload type and
// the payload chain, which `encrypted` pads and encrypts.
struct Protected {
    std::uint8_t exchange_type = 0;
    std::uint32_t message_id = 0;
    std::uint8_t first = 0;
    kmp::Bytes chain;
};
inline constexpr std::size_t kProtectedPrefix = 6;

inline std::optional<Protected> read_protected(const std::uint8_t* data, std::size_t size) {
    if (size < kProtectedPrefix)
        return std::nullopt;
    return Protected{data[0], be32(data + 1), data[5], kmp::Bytes(data + kProtectedPrefix, data + size)};
}

// An encrypted datagram of the SA: header, then the padded chain under its key and the IV of the
// exchange (an exchange under way continues from its own; a new one starts from phase 1's).
inline std::optional<kmp::Bytes> encrypted(const kmp::IsakmpSa& sa, Protected message) {
    if (sa.keys.cipher_key.empty())
        return std::nullopt;
    message.chain.resize((message.chain.size() + kmp::kBlockSize - 1) / kmp::kBlockSize * kmp::kBlockSize, 0);
    if (message.chain.empty())
        return std::nullopt;
    kmp::Bytes iv = sa.iv;
    if (const auto pending = sa.exchanges.find(message.message_id); pending != sa.exchanges.end())
        iv = pending->second.iv;
    else if (message.message_id != 0)
        iv = kmp::phase2_iv(sa.hash, sa.iv, message.message_id);
    const auto cipher_text = kmp::cbc_encrypt(sa.cipher, sa.keys.cipher_key, iv, message.chain);
    if (!cipher_text)
        return std::nullopt;
    kmp::IsakmpHeader header{};
    header.initiator_cookie = sa.initiator_cookie;
    header.responder_cookie = sa.responder_cookie;
    header.next_payload = message.first;
    header.version = 0x10;
    header.exchange_type = message.exchange_type;
    header.flags = 1;
    header.message_id = message.message_id;
    header.length = static_cast<std::uint32_t>(sizeof(header) + cipher_text->size());
    kmp::Bytes out = kmp::encode_header(header);
    out.insert(out.end(), cipher_text->begin(), cipher_text->end());
    return out;
}

// The datagram in a fresh kit buffer handed to the peer, with the calls a daemon makes after it.
inline void receive(kmp::PeerContext& context, const kmp::Bytes& datagram) {
    kmp::Buffer* packet = nullptr;
    kmp::IKMPAllocateBuffer(&packet);
    kmp::IKMPCopyBuffer(packet, datagram.data(), static_cast<std::uint32_t>(datagram.size()));
    kmp::NegotiatedList* negotiated = nullptr;
    kmp::IKMPCreateNegProposalList(&negotiated);
    kmp::Status status{};
    kmp::Exchange exchange{};
    kmp::IKMPReceive(&context, packet, negotiated, &status, &exchange);
    std::uint32_t count = 0;
    kmp::IKMPGetNumberOfNotifyPayloads(&context, &count);
    kmp::IKMPReleaseNegProposalList(&negotiated);
    kmp::IKMPReleaseBuffer(&packet);
}

// Puts the state's cookies over the first bytes of a plain datagram.
inline void put_cookies(const kmp::IsakmpSa& sa, kmp::Bytes& datagram) {
    if (datagram.size() < kCookieBytes)
        return;
    std::copy(sa.initiator_cookie.begin(), sa.initiator_cookie.end(), datagram.begin());
    std::copy(sa.responder_cookie.begin(), sa.responder_cookie.end(),
              datagram.begin() + static_cast<std::ptrdiff_t>(sa.initiator_cookie.size()));
}

}  // namespace korvell::fuzz
