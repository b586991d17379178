// A datagram to a responding kit peer in each state of an exchange: fresh, after the first message
// of main mode, after the third (the keys derived, the fifth message still to come), after the
// first of aggressive mode, and with its ISAKMP SA established. The states come once from a real
// pre-shared-key exchange with an initiating peer and are copied for each input.
//
// The first input byte chooses the state (low three bits) and the form of the rest:
// - plain (bit 3 clear): the rest is the datagram, its cookies replaced by the state's unless
//   bit 5 is set;
// - encrypted (bit 3 set): exchange type, message id (4 bytes), first payload type, then the
//   payload chain, which is encrypted under the state's keys and IV, so that the payload handling
//   behind the decryption is reached. With bit 4, a leading HASH payload is replaced by the right
//   prf(SKEYID_a, M-ID | rest), as quick mode and informational messages carry it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "../kits/kmpapi32/test_pki.h"
#include "kits/kmpapi32/keys.h"
#include "kits/kmpapi32/kmpapi32.h"
#include "kits/kmpapi32/state.h"

namespace kmp = korvell::kmp;

namespace {

constexpr std::uint16_t kEncryption = 1, kHash = 2, kAuth = 3, kGroup = 4;
constexpr std::uint32_t kTripleDes = 5, kSha1 = 2, kPreshared = 1, kModp768 = 1;
constexpr std::size_t kStateMask = 0x07;
constexpr std::uint8_t kEncryptedForm = 0x08, kFixHash = 0x10, kRawCookies = 0x20;
constexpr std::size_t kCookieBytes = 16;
constexpr std::size_t kGenericSize = 4;

int accept_identity(kmp::PeerContext*, kmp::IdentityKind, int, const kmp::Identity*, const std::uint8_t*,
                    std::uint32_t) {
    return 1;
}

// Answers with the first transform of each offered proposal.
kmp::Result choose_first(kmp::PeerContext*, kmp::Role role, kmp::ExchangeType, std::uint32_t,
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

// A copy of an ISAKMP SA; the Diffie-Hellman private values stay behind (the keys are derived).
std::unique_ptr<kmp::IsakmpSa> clone(const kmp::IsakmpSa& sa) {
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
    return copy;
}

kmp::ProposalList phase1_request() {
    kmp::Transform transform;
    transform.id = 1;
    for (const auto& [type, value] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
             {kEncryption, kTripleDes}, {kHash, kSha1}, {kAuth, kPreshared}, {kGroup, kModp768}})
        transform.attributes.items.push_back({type, value, std::nullopt, 1});
    kmp::Proposal proposal;
    proposal.protocol = kmp::protocol::Isakmp;
    proposal.transforms.items.push_back(transform);
    kmp::ProposalList list;
    list.items.push_back(proposal);
    return list;
}

// Hands a datagram to a peer; the answer, if any, replaces it.
kmp::Status deliver(kmp::PeerContext* context, kmp::Buffer* packet, kmp::Exchange* exchange) {
    kmp::Status status{};
    kmp::IKMPReceive(context, packet, nullptr, &status, exchange);
    return status;
}

struct World {
    std::filesystem::path directory;
    std::unique_ptr<Peer> client, gateway;
    std::vector<std::unique_ptr<kmp::IsakmpSa>> states;  // index 0: none (a fresh responder)

    World() {
        directory = std::filesystem::temp_directory_path() / ("fuzz-ike-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        kmp::Pki pki;
        client = std::make_unique<Peer>(pki.profile(directory, "client"), (directory / "ckeys").string(),
                                        "client.test", "gw.test");
        gateway = std::make_unique<Peer>(pki.profile(directory, "gateway"), (directory / "gkeys").string(),
                                         "gw.test", "client.test");
        states.push_back(nullptr);
        const kmp::ProposalList request = phase1_request();
        kmp::Buffer* packet = nullptr;
        kmp::IKMPAllocateBuffer(&packet);
        kmp::Exchange exchange{};
        kmp::Status status{};
        // Main mode: a copy of the responder after messages 1 and 3, then established.
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Main, packet, &status,
                                  &exchange);
        for (int message = 1; message <= 5 && kmp::IKMPBufferLength(packet) != 0; message += 2) {
            deliver(gateway->context, packet, nullptr);
            if (!gateway->context->sas.empty() && message != 5)
                states.push_back(clone(*gateway->context->sas.back()));
            if (message != 5)
                deliver(client->context, packet, &exchange);
        }
        if (!gateway->context->sas.empty() && gateway->context->sas.back()->established)
            states.push_back(clone(*gateway->context->sas.back()));
        // Aggressive mode: the responder after message 1.
        gateway->context->sas.clear();
        kmp::IKMPInitiateISAKMPSA(client->context, &request, kmp::ExchangeMode::Aggressive, packet, &status,
                                  &exchange);
        deliver(gateway->context, packet, nullptr);
        if (!gateway->context->sas.empty())
            states.push_back(clone(*gateway->context->sas.back()));
        kmp::IKMPReleaseBuffer(&packet);
        std::filesystem::remove_all(directory);
    }
};

std::uint32_t be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The payload chain with a leading HASH payload recomputed over the rest.
kmp::Bytes with_hash(const kmp::IsakmpSa& sa, std::uint32_t message_id, const kmp::Bytes& chain) {
    if (chain.size() < kGenericSize)
        return chain;
    const std::size_t length = (std::size_t{chain[2]} << 8) | chain[3];
    if (length < kGenericSize || length > chain.size())
        return chain;
    const auto rest = chain.begin() + static_cast<std::ptrdiff_t>(length);
    kmp::Bytes data(sizeof(message_id) + static_cast<std::size_t>(chain.end() - rest));
    for (std::size_t i = 0; i < sizeof(message_id); ++i)
        data[i] = static_cast<std::uint8_t>(message_id >> (24 - 8 * i));
    std::copy(rest, chain.end(), data.begin() + sizeof(message_id));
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

// An encrypted datagram of the SA: header, then the padded chain under its key and IV.
std::optional<kmp::Bytes> encrypted(const kmp::IsakmpSa& sa, const std::uint8_t* data, std::size_t size,
                                    bool fix_hash) {
    constexpr std::size_t kPrefix = 6;  // exchange type, message id, first payload type
    if (size < kPrefix || sa.keys.cipher_key.empty())
        return std::nullopt;
    const std::uint32_t message_id = be32(data + 1);
    const std::uint8_t first = data[5];
    kmp::Bytes chain(data + kPrefix, data + size);
    if (fix_hash && first == kmp::payload::Hash)
        chain = with_hash(sa, message_id, chain);
    chain.resize((chain.size() + kmp::kBlockSize - 1) / kmp::kBlockSize * kmp::kBlockSize, 0);
    if (chain.empty())
        return std::nullopt;
    kmp::Bytes iv = sa.iv;
    if (message_id != 0)
        iv = kmp::phase2_iv(sa.hash, sa.iv, message_id);
    const auto cipher_text = kmp::cbc_encrypt(sa.cipher, sa.keys.cipher_key, iv, chain);
    if (!cipher_text)
        return std::nullopt;
    kmp::IsakmpHeader header{};
    header.initiator_cookie = sa.initiator_cookie;
    header.responder_cookie = sa.responder_cookie;
    header.next_payload = first;
    header.version = 0x10;
    header.exchange_type = data[0];
    header.flags = 1;
    header.message_id = message_id;
    header.length = static_cast<std::uint32_t>(sizeof(header) + cipher_text->size());
    kmp::Bytes out = kmp::encode_header(header);
    out.insert(out.end(), cipher_text->begin(), cipher_text->end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1)
        return 0;
    const std::uint8_t form = data[0];
    const std::size_t state = (form & kStateMask) % world.states.size();
    kmp::PeerContext& context = *world.gateway->context;
    context.sas.clear();
    context.protocol_sas.clear();
    if (world.states[state])
        context.sas.push_back(clone(*world.states[state]));
    const kmp::IsakmpSa* sa = world.states[state].get();

    kmp::Bytes datagram(data + 1, data + size);
    if ((form & kEncryptedForm) != 0) {
        if (sa == nullptr)
            return 0;
        auto built = encrypted(*sa, data + 1, size - 1, (form & kFixHash) != 0);
        if (!built)
            return 0;
        datagram = std::move(*built);
    } else if (sa != nullptr && (form & kRawCookies) == 0 && datagram.size() >= kCookieBytes) {
        std::copy(sa->initiator_cookie.begin(), sa->initiator_cookie.end(), datagram.begin());
        std::copy(sa->responder_cookie.begin(), sa->responder_cookie.end(),
                  datagram.begin() + sa->initiator_cookie.size());
    }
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
    return 0;
}
