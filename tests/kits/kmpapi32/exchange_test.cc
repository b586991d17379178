// Two kit peers talking to each other through the public calls: phase 1 in both modes, quick
// mode with and without PFS, deletes, and what bad, cut, repeated and forged datagrams do.
// The failing generator below is installed through the older method table, which is still the
// one way to make the library's own generator fail.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/kmpapi32/kmpapi32.h"
#include "test_pki.h"

namespace korvell::kmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Phase-1 attributes and values (RFC 2409 appendix A).
constexpr std::uint16_t kEncryption = 1, kHash = 2, kAuth = 3, kGroup = 4;
constexpr std::uint32_t kDes = 1, kTripleDes = 5, kMd5 = 1, kSha1 = 2, kPreshared = 1, kRsa = 3, kModp768 = 1,
                        kModp1024 = 2;
// Phase-2 attributes and ids (RFC 2407).
constexpr std::uint16_t kP2Group = 3, kEncapsulation = 4, kAuthAlgorithm = 5;
constexpr std::uint8_t kEsp3Des = 3;

struct BufferHolder {
    Buffer* buffer = nullptr;
    BufferHolder() { IKMPAllocateBuffer(&buffer); }
    explicit BufferHolder(std::string_view text) : BufferHolder() {
        IKMPCopyBuffer(buffer, text.data(), static_cast<std::uint32_t>(text.size()));
    }
    ~BufferHolder() { IKMPReleaseBuffer(&buffer); }
    Bytes bytes() const {
        return Bytes(IKMPBufferData(buffer), IKMPBufferData(buffer) + IKMPBufferLength(buffer));
    }
    void set(const Bytes& data) {
        IKMPCopyBuffer(buffer, data.data(), static_cast<std::uint32_t>(data.size()));
    }
};

Pki& pki() {
    static Pki shared;
    return shared;
}

class Fixture : public ::testing::Test {
  protected:
    std::filesystem::path directory;
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("kmp-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
};

struct Side {
    Session* session = nullptr;
    PeerContext* context = nullptr;
    BufferHolder local_data, remote_data;
    Identity local, remote;
    ~Side() {
        IKMPReleasePeerCxt(session, &context);
        IKMPLogout(&session);
    }
};

int accept_identity(PeerContext*, IdentityKind, int, const Identity*, const std::uint8_t*, std::uint32_t) {
    return 1;
}

// Answers with the first transform of the first proposal (group), as a daemon's policy would.
// SPI fields that the responder's answers carry, item by item; none lets the kit choose.
std::vector<Bytes> answer_spis;

Result choose_first(PeerContext*, Role role, ExchangeType type, std::uint32_t, ProposalList* offered,
                    ProposalList* answer, const Identity*, const Identity*) {
    if (role != Role::Responder)
        return result::Ok;
    std::uint32_t count = 0;
    IKMPGetRequestProposalListCount(offered, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t protocol_id = 0, number = 0, conjunction = 0, transform_id = 0;
        std::uint32_t spi = 0;
        const TransformList* transforms = nullptr;
        const AttributeList* attributes = nullptr;
        IKMPGetRequestProposalListItem(offered, i, &protocol_id, &spi, &number, &transforms, &conjunction);
        IKMPGetTransformListItem(transforms, 0, &transform_id, &attributes);
        TransformList* one = nullptr;
        IKMPCreateTransformList(&one);
        IKMPAddTransformAttributesToList(one, transform_id, attributes, nullptr);
        const Bytes own = type == ExchangeType::Quick && i < answer_spis.size() ? answer_spis[i] : Bytes{};
        IKMPAddProposalToRequestList(answer, protocol_id, own.empty() ? nullptr : own.data(),
                                     static_cast<std::uint32_t>(own.size()), number, one);
        IKMPReleaseTransformList(&one);
        if (type != ExchangeType::Quick || conjunction == 0)
            break;
    }
    return result::Ok;
}

Identity fqdn(BufferHolder& data, std::string_view name) {
    IKMPCopyBuffer(data.buffer, name.data(), static_cast<std::uint32_t>(name.size()));
    Identity id;
    id.type = id_type::Fqdn;
    id.data = data.buffer;
    return id;
}

struct Suite {
    std::uint32_t cipher = kTripleDes, hash = kSha1, group = kModp1024;
};

ProposalList* phase1_request(std::uint32_t method, Suite suite = {}) {
    AttributeList* attributes = nullptr;
    IKMPCreateAttributeList(&attributes);
    for (const auto& [type, value] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
             {kEncryption, suite.cipher}, {kHash, suite.hash}, {kAuth, method}, {kGroup, suite.group}})
        IKMPAddAttributeToList(attributes, 1, type, value, nullptr);
    TransformList* transforms = nullptr;
    IKMPCreateTransformList(&transforms);
    IKMPAddTransformAttributesToList(transforms, 1, attributes, nullptr);
    ProposalList* request = nullptr;
    IKMPCreateRequestProposalList(&request);
    IKMPAddProposalToRequestList(request, protocol::Isakmp, nullptr, 0, 1, transforms);
    IKMPReleaseTransformList(&transforms);
    IKMPReleaseAttributeList(&attributes);
    return request;
}

ProposalList* quick_request(std::uint32_t group) {
    AttributeList* attributes = nullptr;
    IKMPCreateAttributeList(&attributes);
    IKMPAddAttributeToList(attributes, 1, kEncapsulation, 1, nullptr);
    IKMPAddAttributeToList(attributes, 1, kAuthAlgorithm, 2, nullptr);
    if (group != 0)
        IKMPAddAttributeToList(attributes, 1, kP2Group, group, nullptr);
    TransformList* transforms = nullptr;
    IKMPCreateTransformList(&transforms);
    IKMPAddTransformAttributesToList(transforms, kEsp3Des, attributes, nullptr);
    ProposalList* request = nullptr;
    IKMPCreateRequestProposalList(&request);
    IKMPAddProposalToRequestList(request, protocol::Esp, nullptr, 0, 1, transforms);
    IKMPReleaseTransformList(&transforms);
    IKMPReleaseAttributeList(&attributes);
    return request;
}

struct Step {
    Result result;
    Status status;
    Bytes answer;
};

Step deliver(Side& to, const Bytes& datagram, NegotiatedList* negotiated = nullptr,
             Exchange* exchange = nullptr) {
    BufferHolder packet;
    packet.set(datagram);
    Status status{};
    Exchange scratch{};
    const Result result =
        IKMPReceive(to.context, packet.buffer, negotiated, &status, exchange ? exchange : &scratch);
    return {result, status, packet.bytes()};
}

class Exchanges : public Fixture {
  protected:
    Side client, gateway;
    std::string key_file;

    void SetUp() override {
        Fixture::SetUp();
        key_file = (directory / "keys").string();
    }

    void open(Side& side, const std::string& profile, std::string_view own, std::string_view peer,
              std::string_view key) {
        const Result login = IKMPLogin(&side.session, profile, "secret", "", 1, 0xEFFFFFFF, 0);
        ASSERT_FALSE(failed(login) && !IKMPQueryLogWarning(login)) << IKMPGetErrString(login);
        side.local = fqdn(side.local_data, own);
        side.remote = fqdn(side.remote_data, peer);
        const std::string keys = key_file + std::string(own);
        if (!key.empty()) {
            BufferHolder secret(key);
            ASSERT_EQ(IKMPPutProtectedKey(keys, peer, "protect", 0, secret.buffer), result::Ok);
        }
        ASSERT_EQ(IKMPCreatePeerCxt(&side.context, side.session, &side.local, &side.remote, keys, "protect",
                                    accept_identity, choose_first),
                  result::Ok);
    }

    static void close(Side& side) {
        IKMPReleasePeerCxt(side.session, &side.context);
        IKMPLogout(&side.session);
    }

    void open_pair(std::string_view client_key, std::string_view gateway_key) {
        open(client, pki().profile(directory, "client"), "client.test", "gw.test", client_key);
        open(gateway, pki().profile(directory, "gateway"), "gw.test", "client.test", gateway_key);
    }

    // Runs phase 1 to its end; the last step of each side is returned.
    std::pair<Step, Step> phase1(ExchangeMode mode, std::uint32_t method, Exchange& exchange,
                                 Suite suite = {}) {
        ProposalList* request = phase1_request(method, suite);
        BufferHolder packet;
        Status status{};
        EXPECT_EQ(IKMPInitiateISAKMPSA(client.context, request, mode, packet.buffer, &status, &exchange),
                  result::Ok);
        IKMPReleaseRequestProposalList(&request);
        Bytes to_gateway = packet.bytes();
        Step at_gateway{}, at_client{};
        for (int round = 0; round < 4 && !to_gateway.empty(); ++round) {
            at_gateway = deliver(gateway, to_gateway);
            if (failed(at_gateway.result) || at_gateway.answer.empty())
                break;
            at_client = deliver(client, at_gateway.answer, nullptr, &exchange);
            to_gateway = failed(at_client.result) ? Bytes{} : at_client.answer;
        }
        return {at_client, at_gateway};
    }

  public:
    struct Harvest {
        std::vector<NegotiatedItem> items;
        std::vector<Bytes> keys;
    };

  protected:
    static Harvest harvest(Side& side, NegotiatedList* list) {
        Harvest out;
        std::uint32_t count = 0;
        IKMPGetNegListCount(list, &count);
        for (std::uint32_t i = 0; i < count; ++i) {
            NegotiatedItem item;
            IKMPGetNegListItem(list, i, &item);
            BufferHolder keys;
            EXPECT_EQ(IKMPGetAttribute(side.context, item.direction, item.protocol, kSelectorKeyBytes,
                                       &item.spi, keys.buffer),
                      result::Ok);
            // The summary is logged: it names the SA but holds no key byte, raw or in hexadecimal.
            BufferHolder summary;
            EXPECT_EQ(IKMPGetAttribute(side.context, item.direction, item.protocol, kSelectorSummary,
                                       &item.spi, summary.buffer),
                      result::Ok);
            const Bytes text = summary.bytes();
            const Bytes key = keys.bytes();
            EXPECT_FALSE(text.empty());
            if (key.size() >= 4) {
                EXPECT_EQ(std::search(text.begin(), text.end(), key.begin(), key.begin() + 4), text.end());
                char hex[9];
                std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
                EXPECT_EQ(std::string(text.begin(), text.end()).find(hex), std::string::npos);
            }
            out.items.push_back(item);
            out.keys.push_back(key);
        }
        return out;
    }

    // Quick mode from the client; both sides' harvests.
    std::pair<Harvest, Harvest> quick(Exchange& exchange, std::uint32_t group, Bytes* last = nullptr) {
        return quick_with(exchange, quick_request(group), last);
    }

    // Quick mode from the client with a request of its own, which is released.
    std::pair<Harvest, Harvest> quick_with(Exchange& exchange, ProposalList* request, Bytes* last = nullptr) {
        NegotiatedList *client_list = nullptr, *gateway_list = nullptr;
        IKMPCreateNegProposalList(&client_list);
        IKMPCreateNegProposalList(&gateway_list);
        BufferHolder packet;
        Status status{};
        EXPECT_EQ(IKMPInitiateProtocolSA(client.context, request, &exchange, nullptr, nullptr, packet.buffer,
                                         &status, client_list),
                  result::Ok);
        IKMPReleaseRequestProposalList(&request);
        const Step offer = deliver(gateway, packet.bytes(), gateway_list);
        EXPECT_EQ(offer.status, Status::QuickContinue) << offer.result;
        const Step done = deliver(client, offer.answer, client_list);
        EXPECT_EQ(done.status, Status::QuickDone) << done.result;
        const Step hash3 = deliver(gateway, done.answer, gateway_list);
        EXPECT_EQ(hash3.status, Status::QuickDoneResponder) << hash3.result;
        if (last != nullptr)
            *last = offer.answer;
        std::pair<Harvest, Harvest> both{harvest(client, client_list), harvest(gateway, gateway_list)};
        IKMPReleaseNegProposalList(&client_list);
        IKMPReleaseNegProposalList(&gateway_list);
        return both;
    }
};

// One side's outbound SA is the other's inbound one, with the same SPI and keys.
void expect_mirrored(const Exchanges::Harvest& a, const Exchanges::Harvest& b, std::size_t key_size) {
    ASSERT_EQ(a.items.size(), 2u);
    ASSERT_EQ(b.items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        bool found = false;
        for (std::size_t j = 0; j < 2; ++j)
            if (a.items[i].spi == b.items[j].spi) {
                found = true;
                EXPECT_NE(a.items[i].direction, b.items[j].direction);
                EXPECT_EQ(a.keys[i], b.keys[j]);
                EXPECT_EQ(a.keys[i].size(), key_size);
            }
        EXPECT_TRUE(found);
    }
    EXPECT_NE(a.keys[0], a.keys[1]);
}

TEST_F(Exchanges, APresharedKeyInEitherModeThenQuickModeWithAndWithoutPfs) {
    open_pair("shared secret", "shared secret");
    struct Case {
        ExchangeMode mode;
        Suite suite;
    };
    for (const Case& c : {Case{ExchangeMode::Aggressive, {}}, Case{ExchangeMode::Main, {}},
                          Case{ExchangeMode::Main, {kDes, kMd5, kModp768}},
                          Case{ExchangeMode::Aggressive, {kDes, kSha1, kModp768}}}) {
        Exchange exchange{};
        const auto [client_end, gateway_end] = phase1(c.mode, kPreshared, exchange, c.suite);
        EXPECT_EQ(client_end.status, Status::Phase1Done) << client_end.result;
        EXPECT_EQ(gateway_end.status, Status::Phase1DoneResponder) << gateway_end.result;
        for (const std::uint32_t group : {0u, kModp1024}) {
            const auto [ours, theirs] = quick(exchange, group);
            expect_mirrored(ours, theirs, 24 + 20);  // 3DES key, then the HMAC-SHA1 key
        }
    }
}

// While it is installed, every request for random bytes fails, after writing a pattern that a
// caller ignoring the failure would send as its nonce, cookie or SPI.
class FailingRandom {
  public:
    FailingRandom() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
    ~FailingRandom() { RAND_set_rand_method(previous_); }

  private:
    static int fail(unsigned char* out, int count) {
        std::memset(out, 0x5A, static_cast<std::size_t>(count));
        return 0;
    }
    static int status() { return 0; }
    static constexpr RAND_METHOD kFailing = {nullptr, fail, nullptr, nullptr, fail, status};
    const RAND_METHOD* previous_;
};

TEST_F(Exchanges, AnExchangeWhoseRandomBytesCannotBeMadeFails) {
    open_pair("shared secret", "shared secret");
    Exchange exchange{};
    const auto [client_end, gateway_end] = phase1(ExchangeMode::Main, kPreshared, exchange);
    ASSERT_EQ(client_end.status, Status::Phase1Done) << client_end.result;
    // The gateway answers a quick-mode offer with a nonce and SPIs of its own.
    BufferHolder offer;
    Status status{};
    ProposalList* request = quick_request(0);
    ASSERT_EQ(IKMPInitiateProtocolSA(client.context, request, &exchange, nullptr, nullptr, offer.buffer,
                                     &status, nullptr),
              result::Ok);
    {
        const FailingRandom failing;
        const Step answer = deliver(gateway, offer.bytes());
        EXPECT_TRUE(failed(answer.result)) << answer.result;
        // Nor does this side begin an exchange: phase 1 needs a cookie, quick mode an id and a nonce.
        BufferHolder packet;
        Exchange second{};
        ProposalList* phase1_offer = phase1_request(kPreshared);
        EXPECT_EQ(IKMPInitiateISAKMPSA(client.context, phase1_offer, ExchangeMode::Main, packet.buffer,
                                       &status, &second),
                  result::CryptoFailure);
        IKMPReleaseRequestProposalList(&phase1_offer);
        EXPECT_EQ(IKMPInitiateProtocolSA(client.context, request, &exchange, nullptr, nullptr, packet.buffer,
                                         &status, nullptr),
                  result::CryptoFailure);
    }
    IKMPReleaseRequestProposalList(&request);
    // Random bytes again: the SA still works.
    const auto [ours, theirs] = quick(exchange, 0);
    expect_mirrored(ours, theirs, 24 + 20);
}

TEST_F(Exchanges, MainModeWithSignaturesChecksTheCertificateChain) {
    open_pair("", "");
    Exchange exchange{};
    const auto [client_end, gateway_end] = phase1(ExchangeMode::Main, kRsa, exchange);
    EXPECT_EQ(client_end.status, Status::Phase1Done) << IKMPGetErrString(client_end.result);
    EXPECT_EQ(gateway_end.status, Status::Phase1DoneResponder) << gateway_end.result;
    const auto [ours, theirs] = quick(exchange, 0);
    expect_mirrored(ours, theirs, 44);
}

TEST_F(Exchanges, AWrongKeyShowsAsAWrongHash) {
    open_pair("shared secret", "another secret");
    Exchange exchange{};
    const auto [client_end, gateway_end] = phase1(ExchangeMode::Aggressive, kPreshared, exchange);
    EXPECT_EQ(client_end.result, result::HashCheckFailed);
    EXPECT_EQ(client_end.status, Status::IsakmpError);
    EXPECT_STREQ(IKMPGetErrString(client_end.result), IKMPGetErrString(result::HashCheckFailed));
}

TEST_F(Exchanges, CertificatesOfAForeignCaOrOutOfTimeAreRefused) {
    Pki foreign;
    struct Case {
        const char* name;
        long days;
        Pki* issuer;
        Result expected;
    };
    for (const Case& c : {Case{"foreign", 0, &foreign, result::CertificateUntrusted},
                          Case{"expired", -10, nullptr, result::CertificateExpired},
                          Case{"future", 10, nullptr, result::CertificateNotYetValid}}) {
        SCOPED_TRACE(c.name);
        open(client, pki().profile(directory, c.name, c.days, c.issuer), "client.test", "gw.test", "");
        open(gateway, pki().profile(directory, "gateway"), "gw.test", "client.test", "");
        Exchange exchange{};
        const auto [client_end, gateway_end] = phase1(ExchangeMode::Main, kRsa, exchange);
        EXPECT_EQ(gateway_end.result, c.expected) << IKMPGetErrString(gateway_end.result);
        EXPECT_EQ(gateway_end.status, Status::IsakmpError);
        close(client);
        close(gateway);
    }
}

// The body of the first payload of a type in a datagram whose payloads are in the clear.
struct PayloadAt {
    std::size_t body = 0;
    std::size_t size = 0;
};
std::optional<PayloadAt> find_payload(const Bytes& datagram, std::uint8_t type) {
    constexpr std::size_t kHeaderSize = 28, kGenericSize = 4, kFirstPayload = 16;
    std::uint8_t next = datagram.size() > kFirstPayload ? datagram[kFirstPayload] : 0;
    for (std::size_t at = kHeaderSize; next != 0 && at + kGenericSize <= datagram.size();) {
        const std::size_t length = (datagram[at + 2] << 8) | datagram[at + 3];
        if (length < kGenericSize || at + length > datagram.size())
            return std::nullopt;
        if (next == type)
            return PayloadAt{at + kGenericSize, length - kGenericSize};
        next = datagram[at];
        at += length;
    }
    return std::nullopt;
}

// Replaces the body of the first payload of a type.
void forge_payload(Bytes& datagram, std::uint8_t type, void (*forge)(Bytes::iterator, Bytes::iterator)) {
    const auto at = find_payload(datagram, type);
    ASSERT_TRUE(at);
    const auto first = datagram.begin() + static_cast<std::ptrdiff_t>(at->body);
    forge(first, first + static_cast<std::ptrdiff_t>(at->size));
}

TEST_F(Exchanges, AForgedProofOrADegeneratePublicValueIsRefusedWithItsOwnText) {
    constexpr std::uint8_t kKeyExchange = 4, kHashPayload = 8;
    struct Case {
        const char* name;
        ExchangeMode mode;
        std::uint32_t method;
        int message;  // which message of phase 1 is forged: odd ones go to the gateway
        void (*forge)(Bytes& datagram);
        Result expected;
        const char* text;
    };
    const Case cases[] = {
        {"hash", ExchangeMode::Aggressive, kPreshared, 2,
         [](Bytes& d) {
             forge_payload(d, kHashPayload, [](auto first, auto last) { first[(last - first) / 2] ^= 1; });
         },
         result::HashCheckFailed, "hash"},
        // Main mode's proofs are encrypted: a flipped bit near the end garbles CBC blocks that hold
        // only the signature, which is the last payload and hundreds of bytes long.
        {"signature", ExchangeMode::Main, kRsa, 5, [](Bytes& d) { d[d.size() - 64] ^= 1; },
         result::SignatureInvalid, "signature"},
        {"public value 1", ExchangeMode::Aggressive, kPreshared, 1,
         [](Bytes& d) {
             forge_payload(d, kKeyExchange, [](auto first, auto last) {
                 std::fill(first, last, 0);
                 last[-1] = 1;
             });
         },
         result::DegenerateKeyExchange, "Diffie-Hellman"},
        {"public value 0", ExchangeMode::Aggressive, kPreshared, 1,
         [](Bytes& d) {
             forge_payload(d, kKeyExchange, [](auto first, auto last) { std::fill(first, last, 0); });
         },
         result::DegenerateKeyExchange, "Diffie-Hellman"},
        // p - 1 of the MODP groups, whose low 64 bits are all ones.
        {"public value p-1", ExchangeMode::Main, kPreshared, 3,
         [](Bytes& d) {
             forge_payload(d, kKeyExchange, [](auto first, auto last) {
                 std::fill(first, last, 0xFF);
                 last[-1] = 0xFE;
             });
         },
         result::DegenerateKeyExchange, "Diffie-Hellman"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close(client);
        close(gateway);
        open_pair("shared secret", "shared secret");
        ProposalList* request = phase1_request(c.method);
        BufferHolder packet;
        Status status{};
        Exchange exchange{};
        ASSERT_EQ(IKMPInitiateISAKMPSA(client.context, request, c.mode, packet.buffer, &status, &exchange),
                  result::Ok);
        IKMPReleaseRequestProposalList(&request);
        Bytes datagram = packet.bytes();
        for (int message = 1; message < c.message; ++message) {
            const Step step =
                message % 2 == 1 ? deliver(gateway, datagram) : deliver(client, datagram, nullptr, &exchange);
            ASSERT_FALSE(failed(step.result)) << IKMPGetErrString(step.result);
            datagram = step.answer;
        }
        c.forge(datagram);
        const Step refused =
            c.message % 2 == 1 ? deliver(gateway, datagram) : deliver(client, datagram, nullptr, &exchange);
        EXPECT_EQ(refused.result, c.expected) << IKMPGetErrString(refused.result);
        EXPECT_EQ(refused.status, Status::IsakmpError);
        EXPECT_NE(std::string(IKMPGetErrString(refused.result)).find(c.text), std::string::npos);
    }
}

TEST_F(Exchanges, LostAndReorderedQuickModeDatagramsDoNoHarm) {
    // The kit's log follows every step, and none of its lines holds the key or a harvested key.
    const std::string log = (directory / "kit.log").string();
    ASSERT_EQ(IKMPEnableLogging(1, log), result::Ok);
    open_pair("shared secret", "shared secret");
    Exchange exchange{};
    phase1(ExchangeMode::Aggressive, kPreshared, exchange);

    struct Run {
        Exchange exchange;
        NegotiatedList* ours = nullptr;
        NegotiatedList* theirs = nullptr;
        Bytes offer, answer, hash3;
    };
    Run runs[2];
    for (Run& run : runs) {
        run.exchange = exchange;
        IKMPCreateNegProposalList(&run.ours);
        IKMPCreateNegProposalList(&run.theirs);
        ProposalList* request = quick_request(kModp1024);
        BufferHolder packet;
        Status status{};
        ASSERT_EQ(IKMPInitiateProtocolSA(client.context, request, &run.exchange, nullptr, nullptr,
                                         packet.buffer, &status, run.ours),
                  result::Ok);
        IKMPReleaseRequestProposalList(&request);
        run.offer = packet.bytes();
    }
    ASSERT_NE(runs[0].offer, runs[1].offer);
    // The second offer arrives first; the first one is sent twice, as after a lost answer.
    for (Run* run : {&runs[1], &runs[0], &runs[0]}) {
        const Step step = deliver(gateway, run->offer, run->theirs);
        EXPECT_EQ(step.status, Status::QuickContinue);
        EXPECT_TRUE(run->answer.empty() || run->answer == step.answer);
        run->answer = step.answer;
    }
    // The answers come in their order, the first one again (its HASH(3) was lost).
    for (Run* run : {&runs[0], &runs[1], &runs[0]}) {
        // Each call fills the list with what it negotiated: a repeat, nothing.
        const Step step = deliver(client, run->answer, run->hash3.empty() ? run->ours : nullptr);
        EXPECT_EQ(step.status, run->hash3.empty() ? Status::QuickDone : Status::Duplicate);
        EXPECT_TRUE(run->hash3.empty() || run->hash3 == step.answer);
        run->hash3 = step.answer;
    }
    for (Run* run : {&runs[1], &runs[0]})
        EXPECT_EQ(deliver(gateway, run->hash3, run->theirs).status, Status::QuickDoneResponder);
    std::vector<Bytes> keys;
    for (Run& run : runs) {
        const Harvest ours = harvest(client, run.ours);
        expect_mirrored(ours, harvest(gateway, run.theirs), 44);
        keys.insert(keys.end(), ours.keys.begin(), ours.keys.end());
        IKMPReleaseNegProposalList(&run.ours);
        IKMPReleaseNegProposalList(&run.theirs);
    }
    ASSERT_EQ(IKMPEnableLogging(0, ""), result::Ok);
    const auto read_log = [&] {
        std::ifstream in(log, std::ios::binary);
        std::ostringstream whole;
        whole << in.rdbuf();
        return whole.str();
    };
    const std::string text = read_log();
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const char* expected : {"IKMPInitiateISAKMPSA (aggressive)", "phase 1 done",
                                 "IKMPInitiateProtocolSA", "quick mode done as responder", "duplicate"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_EQ(text.find("shared secret"), std::string::npos);
    for (const Bytes& key : keys) {
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x%02x%02x%02x%02x", key[0], key[1], key[2], key[3],
                      key[4], key[5], key[6], key[7]);
        EXPECT_EQ(text.find(hex), std::string::npos);
        EXPECT_EQ(std::search(text.begin(), text.end(), key.begin(), key.begin() + 8), text.end());
    }
    // Once turned off, nothing more is written.
    Exchange more{};
    phase1(ExchangeMode::Aggressive, kPreshared, more);
    EXPECT_EQ(read_log(), text);
}

TEST_F(Exchanges, ThreadsNegotiateIndependentExchangesAtOnce) {
    // Each thread runs its own phase 1 and quick modes through the same two contexts, while others
    // put keys into one shared key file and log in to their own sessions.
    open_pair("shared secret", "shared secret");
    constexpr int kNegotiators = 6, kQuickModes = 3, kKeyWriters = 8;
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    for (int t = 0; t < kNegotiators; ++t)
        threads.emplace_back([&, t] {
            // Aggressive mode with the key, main mode with the key, main mode with signatures.
            Exchange exchange{};
            const auto [client_end, gateway_end] =
                phase1(t % 3 == 0 ? ExchangeMode::Aggressive : ExchangeMode::Main,
                       t % 3 == 2 ? kRsa : kPreshared, exchange);
            EXPECT_EQ(client_end.status, Status::Phase1Done) << IKMPGetErrString(client_end.result);
            EXPECT_EQ(gateway_end.status, Status::Phase1DoneResponder)
                << IKMPGetErrString(gateway_end.result);
            for (int q = 0; q < kQuickModes; ++q) {
                const auto [ours, theirs] = quick(exchange, q % 2 == 0 ? 0 : kModp1024);
                expect_mirrored(ours, theirs, 44);
                for (const NegotiatedItem& item : ours.items)
                    IKMPRemoveSA(client.context, item.id.data(), item.direction, item.protocol);
                for (const NegotiatedItem& item : theirs.items)
                    IKMPRemoveSA(gateway.context, item.id.data(), item.direction, item.protocol);
            }
            ++completed;
        });
    const std::string shared_keys = (directory / "shared-keys").string();
    const std::string profile = pki().profile(directory, "client");
    std::latch start_writing(kKeyWriters);
    for (int t = 0; t < kKeyWriters; ++t)
        threads.emplace_back([&, t] {
            const std::string identity = "peer" + std::to_string(t) + ".test";
            BufferHolder key("key of " + identity);
            start_writing.arrive_and_wait();
            EXPECT_EQ(IKMPPutProtectedKey(shared_keys, identity, "protect", 0, key.buffer), result::Ok);
            Session* session = nullptr;
            const Result login = IKMPLogin(&session, profile, "secret", "", 1, 0xEFFFFFFF, 0);
            EXPECT_TRUE(!failed(login) || IKMPQueryLogWarning(login)) << IKMPGetErrString(login);
            IKMPLogout(&session);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(completed.load(), kNegotiators);
    // Every writer's key is in the file, one line an identity: none was lost to another's rewrite.
    std::ifstream in(shared_keys);
    std::string line;
    int lines = 0;
    while (std::getline(in, line))
        ++lines;
    EXPECT_EQ(lines, kKeyWriters);
}

TEST_F(Exchanges, AForgedDeleteLeavesTheIsakmpSaWorking) {
    open_pair("shared secret", "shared secret");
    Exchange kept{}, deleted{};
    phase1(ExchangeMode::Aggressive, kPreshared, kept);
    phase1(ExchangeMode::Aggressive, kPreshared, deleted);
    ProposalList* request = nullptr;
    IKMPCreateRequestProposalList(&request);
    TransformList* none = nullptr;
    IKMPCreateTransformList(&none);
    std::uint8_t cookies[16];
    std::memcpy(cookies, deleted.initiator_cookie.data(), 8);
    std::memcpy(cookies + 8, deleted.responder_cookie.data(), 8);
    IKMPAddProposalToRequestList(request, protocol::Isakmp, cookies, 16, 1, none);
    BufferHolder packet;
    ASSERT_EQ(IKMPDeleteSAs(gateway.context, request, packet.buffer), result::Ok);
    IKMPReleaseTransformList(&none);
    IKMPReleaseRequestProposalList(&request);
    const Bytes genuine = packet.bytes();
    const auto count_deleted = [&](const Bytes& datagram) {
        NegotiatedList* list = nullptr;
        IKMPCreateNegProposalList(&list);
        const Step step = deliver(client, datagram, list);
        std::uint32_t count = 0;
        IKMPGetNegListCount(list, &count);
        IKMPReleaseNegProposalList(&list);
        EXPECT_EQ(step.status, Status::IsakmpDelete);
        return count;
    };
    // Flipped bytes, and the other SA's cookies on this SA's sealed Delete.
    std::vector<Bytes> forged;
    for (const std::size_t at : {std::size_t{20}, std::size_t{30}, genuine.size() - 1}) {
        forged.push_back(genuine);
        forged.back()[at] ^= 0x80;
    }
    forged.push_back(genuine);
    std::copy(kept.initiator_cookie.begin(), kept.initiator_cookie.end(), forged.back().begin());
    std::copy(kept.responder_cookie.begin(), kept.responder_cookie.end(), forged.back().begin() + 8);
    for (const Bytes& datagram : forged)
        EXPECT_EQ(count_deleted(datagram), 0u);
    EXPECT_EQ(count_deleted(genuine), 1u);
    const auto [ours, theirs] = quick(kept, 0);
    expect_mirrored(ours, theirs, 44);
}

TEST_F(Exchanges, ARequiredRevocationListIsReadFromTheDistributionPointAndChecked) {
    constexpr long kGatewaySerial = 7001;
    const std::filesystem::path list = directory / "ca.crl";
    struct Case {
        const char* name;
        std::vector<long> revoked;
        long list_days;
        bool list_present;
        Result expected;
    };
    for (const Case& c : {Case{"no list", {}, 0, false, result::RevocationListMissing},
                          Case{"stale list", {}, -5, true, result::RevocationListMissing},
                          Case{"not revoked", {kGatewaySerial + 1}, 0, true, result::Ok},
                          Case{"revoked", {kGatewaySerial}, 0, true, result::CertificateRevoked}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(list);
        if (c.list_present)
            pki().revocation_list(list, c.revoked, c.list_days);
        open(client, pki().profile(directory, "client"), "client.test", "gw.test", "");
        open(gateway,
             pki().profile(directory, "gateway", 0, nullptr,
                           {{NID_crl_distribution_points, "URI:file://" + list.string()}}, "secret",
                           kGatewaySerial),
             "gw.test", "client.test", "");
        ASSERT_EQ(IKMPRequireCRL(client.session, 1), result::Ok);
        Exchange exchange{};
        const auto [client_end, gateway_end] = phase1(ExchangeMode::Main, kRsa, exchange);
        EXPECT_EQ(client_end.result, c.expected) << IKMPGetErrString(client_end.result);
        EXPECT_EQ(client_end.status, failed(c.expected) ? Status::IsakmpError : Status::Phase1Done);
        close(client);
        close(gateway);
    }
}

TEST_F(Exchanges, JunkCutRepeatedAndForgedDatagramsLeaveTheSaWorking) {
    open_pair("shared secret", "shared secret");
    Exchange exchange{};
    phase1(ExchangeMode::Aggressive, kPreshared, exchange);
    Bytes answer;
    quick(exchange, 0, &answer);

    // The gateway's quick-mode answer, cut at every length, then with flipped bytes.
    std::vector<Bytes> bad = {{}, {0x01, 0x02}, Bytes(28, 0), Bytes(400, 0xAB)};
    for (std::size_t size = 1; size < answer.size(); size += 7)
        bad.emplace_back(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(size));
    for (const std::size_t at : {std::size_t{28}, std::size_t{40}, answer.size() - 1}) {
        Bytes forged = answer;
        forged[at] ^= 0x5A;
        bad.push_back(forged);
    }
    for (const Bytes& datagram : bad) {
        const Step step = deliver(client, datagram);
        EXPECT_EQ(step.result, result::Ok);
        EXPECT_TRUE(step.status == Status::IsakmpDelete || step.status == Status::Duplicate)
            << static_cast<unsigned>(step.status);
        EXPECT_TRUE(step.status == Status::Duplicate || step.answer.empty());
    }
    // The whole answer again is a duplicate of a finished exchange: HASH(3) is sent again.
    const Step repeated = deliver(client, answer);
    EXPECT_EQ(repeated.status, Status::Duplicate);
    EXPECT_FALSE(repeated.answer.empty());
    // And the SA still carries a new quick mode.
    const auto [ours, theirs] = quick(exchange, kModp1024);
    expect_mirrored(ours, theirs, 44);
}

TEST_F(Exchanges, ARepeatedPhaseOneMessageGetsTheSameAnswerAndNoSecondSa) {
    open_pair("shared secret", "shared secret");
    ProposalList* request = phase1_request(kPreshared);
    BufferHolder packet;
    Status status{};
    Exchange exchange{};
    ASSERT_EQ(IKMPInitiateISAKMPSA(client.context, request, ExchangeMode::Aggressive, packet.buffer, &status,
                                   &exchange),
              result::Ok);
    IKMPReleaseRequestProposalList(&request);
    const Bytes first = packet.bytes();
    const Step answer = deliver(gateway, first);
    const Step again = deliver(gateway, first);
    EXPECT_EQ(again.status, Status::Phase1Continue);
    EXPECT_EQ(again.answer, answer.answer);
    const Step done = deliver(client, answer.answer, nullptr, &exchange);
    EXPECT_EQ(done.status, Status::Phase1Done);
    EXPECT_EQ(deliver(gateway, done.answer).status, Status::Phase1DoneResponder);
    // The client's answer once more: a duplicate of a finished exchange.
    EXPECT_EQ(deliver(gateway, done.answer).status, Status::Duplicate);
    const auto [ours, theirs] = quick(exchange, 0);
    expect_mirrored(ours, theirs, 44);
}

TEST_F(Exchanges, DeletesCarryTheSpisAsSentEvenOnesTheKitForgot) {
    open_pair("shared secret", "shared secret");
    Exchange exchange{};
    phase1(ExchangeMode::Aggressive, kPreshared, exchange);
    auto [ours, theirs] = quick(exchange, 0);
    for (std::size_t i = 0; i < ours.items.size(); ++i)
        EXPECT_EQ(IKMPRemoveSA(client.context, ours.items[i].id.data(), ours.items[i].direction,
                               ours.items[i].protocol),
                  result::Ok);
    ProposalList* request = nullptr;
    IKMPCreateRequestProposalList(&request);
    TransformList* none = nullptr;
    IKMPCreateTransformList(&none);
    const std::uint8_t spi[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    IKMPAddProposalToRequestList(request, protocol::Esp, spi, 4, 1, none);
    BufferHolder packet;
    ASSERT_EQ(IKMPDeleteSAs(client.context, request, packet.buffer), result::Ok);
    NegotiatedList* list = nullptr;
    IKMPCreateNegProposalList(&list);
    const Step step = deliver(gateway, packet.bytes(), list);
    EXPECT_EQ(step.status, Status::ProtocolDelete);
    NegotiatedItem item;
    ASSERT_EQ(IKMPGetNegListItem(list, 0, &item), result::Ok);
    EXPECT_EQ(item.protocol, protocol::Esp);
    EXPECT_EQ(std::memcmp(&item.spi, spi, 4), 0);
    IKMPReleaseNegProposalList(&list);
    IKMPReleaseTransformList(&none);
    IKMPReleaseRequestProposalList(&request);
}

// A caller's SPI as the daemon gives it: in the first four bytes of an 8-byte field.
Bytes spi_field(std::uint32_t spi) {
    return {static_cast<std::uint8_t>(spi >> 24),
            static_cast<std::uint8_t>(spi >> 16),
            static_cast<std::uint8_t>(spi >> 8),
            static_cast<std::uint8_t>(spi),
            0,
            0,
            0,
            0};
}

// The SPI (or CPI) of a side's inbound SA of a protocol, as a number.
std::optional<std::uint32_t> own_spi(const Exchanges::Harvest& harvest, std::uint8_t protocol_id) {
    for (const NegotiatedItem& item : harvest.items)
        if (item.protocol == protocol_id && item.direction == kDirectionInbound) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&item.spi);
            return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                   std::uint32_t{bytes[2]} << 8 | bytes[3];
        }
    return std::nullopt;
}

TEST_F(Exchanges, BothSidesSendTheSpisTheirCallersChoseButReservedOnes) {
    constexpr std::uint32_t kFirstNegotiated = 256, kLastCpi = 0xFFFF;
    constexpr std::uint8_t kDeflate = 2, kLzs = 3;
    struct Case {
        const char* name;
        std::uint32_t client_esp, gateway_esp;
        std::vector<std::uint8_t> compressions;  // IPComp transform ids beside ESP
        std::uint32_t cpi;
        // What each side sends; none: a random one in the negotiated range.
        std::optional<std::uint32_t> sent_client_esp, sent_gateway_esp, sent_cpi;
    };
    const Case cases[] = {
        {"both sides' own", 0x12345678, 0x9ABCDEF0, {}, 0, 0x12345678, 0x9ABCDEF0, {}},
        {"a reserved one", 0xFF, 0x100, {}, 0, std::nullopt, 0x100, {}},
        {"a CPI for two algorithms",
         0x12345678,
         0x9ABCDEF0,
         {kDeflate, kLzs},
         0x4001,
         0x12345678,
         0x9ABCDEF0,
         0x4001},
        {"the well-known CPI of the one algorithm",
         0x12345678,
         0x9ABCDEF0,
         {kLzs},
         kLzs,
         0x12345678,
         0x9ABCDEF0,
         kLzs},
        {"a well-known CPI among two algorithms",
         0x12345678,
         0x9ABCDEF0,
         {kDeflate, kLzs},
         kDeflate,
         0x12345678,
         0x9ABCDEF0,
         std::nullopt},
    };
    open_pair("shared secret", "shared secret");
    Exchange exchange{};
    phase1(ExchangeMode::Aggressive, kPreshared, exchange);
    for (const Case& c : cases) {
        ProposalList* request = quick_request(0);
        ASSERT_EQ(IKMPClearRequestList(request), result::Ok);
        ProposalList* esp = quick_request(0);
        const TransformList* esp_transforms = nullptr;
        IKMPGetRequestProposalListItem(esp, 0, nullptr, nullptr, nullptr, &esp_transforms, nullptr);
        const Bytes esp_spi = spi_field(c.client_esp), cpi = spi_field(c.cpi);
        IKMPAddProposalToRequestList(request, protocol::Esp, esp_spi.data(), 8, 1, esp_transforms);
        IKMPReleaseRequestProposalList(&esp);
        if (!c.compressions.empty()) {
            AttributeList* attributes = nullptr;
            IKMPCreateAttributeList(&attributes);
            IKMPAddAttributeToList(attributes, 1, kEncapsulation, 1, nullptr);
            TransformList* transforms = nullptr;
            IKMPCreateTransformList(&transforms);
            for (std::uint8_t id : c.compressions)
                IKMPAddTransformAttributesToList(transforms, id, attributes, nullptr);
            IKMPAddProposalToRequestList(request, protocol::Ipcomp, cpi.data(), 8, 1, transforms);
            IKMPReleaseTransformList(&transforms);
            IKMPReleaseAttributeList(&attributes);
        }
        answer_spis = {spi_field(c.gateway_esp)};
        const auto [ours, theirs] = quick_with(exchange, request);
        answer_spis.clear();
        const auto expect_sent = [&](std::optional<std::uint32_t> sent, std::optional<std::uint32_t> expected,
                                     std::uint32_t last) {
            ASSERT_TRUE(sent) << c.name;
            if (expected)
                EXPECT_EQ(*sent, *expected) << c.name;
            else
                EXPECT_TRUE(*sent >= kFirstNegotiated && *sent <= last) << c.name << ": " << *sent;
        };
        expect_sent(own_spi(ours, protocol::Esp), c.sent_client_esp, 0xFFFFFFFF);
        expect_sent(own_spi(theirs, protocol::Esp), c.sent_gateway_esp, 0xFFFFFFFF);
        if (!c.compressions.empty())
            expect_sent(own_spi(ours, protocol::Ipcomp), c.sent_cpi, kLastCpi);
    }
}

// The gateway's side of a configuration exchange: it asks, the client's callback answers.
Result answer_request(PeerContext*, std::uint32_t, std::uint32_t kind, const Buffer* attributes,
                      Buffer* out) {
    constexpr std::uint8_t kRequest = 1, kReply = 2, kSet = 3, kAck = 4;
    const std::uint8_t* data = IKMPBufferData(attributes);
    // The payload comes with its generic header: type, reserved, identifier, then attributes.
    EXPECT_GE(IKMPBufferLength(attributes), 8u);
    EXPECT_EQ(data[4], kind);
    if (kind != kRequest && kind != kSet)
        return result::Ok;
    const std::uint8_t answer[] = {0,    0,    0, 12, kind == kRequest ? kReply : kAck, 0, data[6], data[7],
                                   0x40, 0x89, 0, 0};  // XAUTH user name, empty
    IKMPCopyBuffer(out, answer, sizeof(answer));
    return result::Ok;
}

TEST_F(Exchanges, TransactionsNotifiesAndAnIsakmpDeleteBetweenTwoIsakmpSas) {
    open_pair("shared secret", "shared secret");
    Exchange first{}, second{};
    phase1(ExchangeMode::Aggressive, kPreshared, first);
    phase1(ExchangeMode::Aggressive, kPreshared, second);
    EXPECT_NE(std::memcmp(first.initiator_cookie.data(), second.initiator_cookie.data(), 8), 0);
    IKMPSetConfigModeCallback(client.context, answer_request);
    IKMPSetConfigModeCallback(gateway.context, answer_request);

    // The gateway asks (REQUEST, then SET); the client answers each; the gateway sees the end.
    for (const std::uint8_t kind : {1, 3}) {
        const std::uint8_t attributes[] = {kind, 0, 0x12, 0x34, 0x40, 0x89, 0, 0};
        BufferHolder payload, packet;
        IKMPCopyBuffer(payload.buffer, attributes, sizeof(attributes));
        Exchange exchange = second;
        ASSERT_EQ(IKMPInitiateConfigMode(gateway.context, &exchange, payload.buffer, packet.buffer),
                  result::Ok);
        const Step asked = deliver(client, packet.bytes());
        EXPECT_EQ(asked.status, kind == 1 ? Status::TransactionContinue : Status::TransactionDone);
        ASSERT_FALSE(asked.answer.empty());
        const Step answered = deliver(gateway, asked.answer);
        EXPECT_EQ(answered.status, Status::TransactionDone);
        EXPECT_TRUE(answered.answer.empty());
    }

    // A protected status notification, handed over with its generic header.
    BufferHolder packet, payload;
    constexpr std::uint16_t kResponderLifetime = 24576;
    ASSERT_EQ(IKMPMakeNotify(client.context, 1, 1, protocol::Esp, nullptr, nullptr, kResponderLifetime, 0,
                             packet.buffer),
              result::Ok);
    const Step notified = deliver(gateway, packet.bytes());
    EXPECT_EQ(notified.status, Status::ProtocolNotify);
    std::uint32_t count = 0;
    ASSERT_EQ(IKMPGetNumberOfNotifyPayloads(gateway.context, &count), result::Ok);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(IKMPGetNotifyPayload(gateway.context, 0, payload.buffer), result::Ok);
    const Bytes notify = payload.bytes();
    ASSERT_EQ(notify.size(), 12u);
    EXPECT_EQ((notify[10] << 8) | notify[11], kResponderLifetime);

    // The gateway deletes the newer ISAKMP SA; the client forgets it and keeps the other.
    ProposalList* request = nullptr;
    IKMPCreateRequestProposalList(&request);
    TransformList* none = nullptr;
    IKMPCreateTransformList(&none);
    std::uint8_t cookies[16];
    std::memcpy(cookies, second.initiator_cookie.data(), 8);
    std::memcpy(cookies + 8, second.responder_cookie.data(), 8);
    IKMPAddProposalToRequestList(request, protocol::Isakmp, cookies, 16, 1, none);
    ASSERT_EQ(IKMPDeleteSAs(gateway.context, request, packet.buffer), result::Ok);
    NegotiatedList* list = nullptr;
    IKMPCreateNegProposalList(&list);
    const Step deleted = deliver(client, packet.bytes(), list);
    EXPECT_EQ(deleted.status, Status::IsakmpDelete);
    std::uint32_t items = 0;
    IKMPGetNegListCount(list, &items);
    EXPECT_EQ(items, 1u);
    IKMPReleaseNegProposalList(&list);
    IKMPReleaseTransformList(&none);
    IKMPReleaseRequestProposalList(&request);
    const auto [ours, theirs] = quick(first, 0);
    expect_mirrored(ours, theirs, 44);
}

TEST_F(Exchanges, TheProfilePasswordAndTheKeyFileAreChecked) {
    Session* session = nullptr;
    const std::string profile = pki().profile(directory, "client");
    EXPECT_EQ(IKMPLogin(&session, profile, "wrong", "", 1, 0xEFFFFFFF, 0), result::WrongPassword);
    EXPECT_EQ(IKMPLogin(&session, (directory / "missing.p12").string(), "secret", "", 1, 0xEFFFFFFF, 0),
              result::FileNotFound);
    EXPECT_EQ(session, nullptr);
    // The key file is the owner's alone and holds no key in the clear.
    BufferHolder key("plain key text");
    ASSERT_EQ(IKMPPutProtectedKey(key_file, "gw.test", "protect", 0, key.buffer), result::Ok);
    const auto permissions = std::filesystem::status(key_file).permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream in(key_file);
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    EXPECT_EQ(text.find("plain key"), std::string::npos);
}

}  // namespace
}  // namespace korvell::kmp

namespace korvell::kmp {
namespace {

std::vector<std::string> refused_files;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream whole;
    whole << in.rdbuf();
    return whole.str();
}

TEST_F(Fixture, TheKitFollowsNoLinkAndWaitsOnNoFifoInPlaceOfItsFiles) {
    refused_files.clear();
    IKMPSetRefusedFileCallback([](const char* path) { refused_files.emplace_back(path); });
    // A file of root's that another account links to; no writer ever opens the FIFO.
    const auto target = directory / "root-only";
    std::ofstream(target) << "kvrootonlyword x\n";
    const auto linked = directory / "linked-keys.txt", fifo = directory / "fifo-keys.txt";
    std::filesystem::create_symlink(target, linked);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The key file's temporary, planted as a link too.
    const auto fresh = directory / "keys.txt";
    std::filesystem::create_symlink(target, directory / "keys.txt.new");
    BufferHolder key("plain key text");
    for (const auto& file : {linked, fifo, fresh}) {
        ASSERT_EQ(IKMPPutProtectedKey(file.string(), "gw.test", "protect", 0, key.buffer), result::Ok)
            << file;
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular) << file;
        EXPECT_EQ(contents(file).find("kvrootonlyword"), std::string::npos) << file;
    }
    EXPECT_EQ(contents(target), "kvrootonlyword x\n");
    // A profile behind a link is not read either.
    const auto profile = directory / "linked.p12";
    std::filesystem::create_symlink(pki().profile(directory, "client"), profile);
    Session* session = nullptr;
    EXPECT_EQ(IKMPLogin(&session, profile.string(), "secret", "", 1, 0xEFFFFFFF, 0), result::FileNotFound);
    IKMPSetRefusedFileCallback(nullptr);
    EXPECT_EQ(refused_files, (std::vector<std::string>{linked.string(), fifo.string(), profile.string()}));
}

TEST_F(Fixture, TheProfileCertificateReadsBackAndItsNamesConvertBothWays) {
    Session* session = nullptr;
    ASSERT_FALSE(
        failed(IKMPLogin(&session, pki().profile(directory, "client"), "secret", "", 1, 0xEFFFFFFF, 0)));
    BufferHolder der, text, back, round;
    ASSERT_EQ(IKMPGetMyVerifyCertificate(session, 0, der.buffer, nullptr, 0), result::Ok);
    Certificate* certificate = nullptr;
    ASSERT_EQ(IKMPLoadCertificate(session, der.buffer, 0, &certificate), result::Ok);
    ASSERT_EQ(IKMPGetCertSubject(session, certificate, text.buffer), result::Ok);
    const Bytes subject = text.bytes();
    EXPECT_EQ(std::string(subject.begin(), subject.end()), "o=Test, cn=client");
    ASSERT_EQ(IKMPGetCertIssuer(session, certificate, text.buffer), result::Ok);
    const Bytes issuer = text.bytes();
    EXPECT_EQ(std::string(issuer.begin(), issuer.end()), "o=Test, cn=Test CA");
    std::time_t from = 0, to = 0;
    ASSERT_EQ(IKMPGetCertValidity(session, certificate, &from, &to), result::Ok);
    EXPECT_EQ(to - from, 2 * 86400);
    std::int16_t version = 0;
    ASSERT_EQ(IKMPGetCertVersion(session, certificate, &version), result::Ok);
    EXPECT_EQ(version, 3);

    // Text to DER and back gives the same text; the DER is the certificate's own subject.
    ASSERT_EQ(IKMPDNStringToASN("o=Test, cn=client", back.buffer), result::Ok);
    ASSERT_EQ(IKMPASNDNToString(back.buffer, round.buffer), result::Ok);
    const Bytes again = round.bytes();
    EXPECT_EQ(std::string(again.begin(), again.end()), "o=Test, cn=client");
    const Bytes whole = der.bytes();
    const unsigned char* cursor = whole.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(whole.size()));
    unsigned char* name_der = nullptr;
    const int size = i2d_X509_NAME(X509_get_subject_name(parsed), &name_der);
    EXPECT_EQ(Bytes(name_der, name_der + size), back.bytes());
    OPENSSL_free(name_der);
    X509_free(parsed);
    for (const char* bad : {"", "cn", "=x", "nosuchattribute=1", "cn=a,"})
        EXPECT_EQ(IKMPDNStringToASN(bad, back.buffer), result::BadName) << bad;
    EXPECT_EQ(IKMPRemoveCertificate(session, certificate), result::Ok);
    IKMPLogout(&session);
}

}  // namespace
}  // namespace korvell::kmp
