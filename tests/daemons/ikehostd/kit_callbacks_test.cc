#include "daemons/ikehostd/kit_callbacks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "daemons/ikehostd/callbacks.h"
#include "daemons/ikehostd/daemon.h"
#include "daemons/ikehostd/report_sink.h"
#include "kits/kmpapi32/test_pki.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

using Attributes = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

struct Offered {
    std::uint8_t protocol = 0, number = 0, transform = 0;
    Attributes attributes;
    std::vector<Attributes> more;  // further transforms of the same id
    std::vector<std::uint8_t> spi;

    Offered(std::uint8_t p, std::uint8_t n, std::uint8_t t, Attributes a, std::vector<Attributes> m = {},
            std::vector<std::uint8_t> s = {})
        : protocol(p),
          number(n),
          transform(t),
          attributes(std::move(a)),
          more(std::move(m)),
          spi(std::move(s)) {}
};

// A proposal list of one transform an item, as the kit hands it over.
struct Proposals {
    kmp::ProposalList* list = nullptr;
    explicit Proposals(const std::vector<Offered>& items = {}) {
        kmp::IKMPCreateRequestProposalList(&list);
        for (const Offered& item : items) {
            kmp::TransformList* t = nullptr;
            kmp::IKMPCreateTransformList(&t);
            std::vector<Attributes> transforms{item.attributes};
            transforms.insert(transforms.end(), item.more.begin(), item.more.end());
            for (const Attributes& attributes : transforms) {
                kmp::AttributeList* a = nullptr;
                kmp::IKMPCreateAttributeList(&a);
                for (auto [type, value] : attributes)
                    kmp::IKMPAddAttributeToList(a, 0, type, value, nullptr);
                kmp::IKMPAddTransformAttributesToList(t, item.transform, a, nullptr);
                kmp::IKMPReleaseAttributeList(&a);
            }
            kmp::IKMPAddProposalToRequestList(list, item.protocol,
                                              item.spi.empty() ? nullptr : item.spi.data(),
                                              static_cast<std::uint32_t>(item.spi.size()), item.number, t);
            kmp::IKMPReleaseTransformList(&t);
        }
    }
    ~Proposals() { kmp::IKMPReleaseRequestProposalList(&list); }
    Proposals(const Proposals&) = delete;
    Proposals& operator=(const Proposals&) = delete;

    // Protocol and proposal number of each item.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> shape() const {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
        std::uint32_t count = 0;
        kmp::IKMPGetRequestProposalListCount(list, &count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t protocol = 0, number = 0, conjunction = 0;
            std::uint32_t spi = 0;
            const kmp::TransformList* t = nullptr;
            kmp::IKMPGetRequestProposalListItem(list, i, &protocol, &spi, &number, &t, &conjunction);
            out.emplace_back(protocol, number);
        }
        return out;
    }

    struct Attribute {
        std::uint16_t type = 0;
        std::uint32_t value = 0;
        std::vector<std::uint8_t> long_value;  // empty for a basic attribute
        bool operator==(const Attribute&) const = default;
    };
    // The one transform of an item: its id and attributes in their order.
    std::pair<std::uint8_t, std::vector<Attribute>> transform(std::uint32_t index) const {
        std::uint8_t protocol = 0, number = 0, conjunction = 0, id = 0;
        std::uint32_t spi = 0;
        const kmp::TransformList* t = nullptr;
        const kmp::AttributeList* a = nullptr;
        kmp::IKMPGetRequestProposalListItem(list, index, &protocol, &spi, &number, &t, &conjunction);
        kmp::IKMPGetTransformListItem(t, 0, &id, &a);
        std::vector<Attribute> out;
        std::uint32_t count = 0;
        kmp::IKMPGetAttributeListCount(a, &count);
        kmp::Buffer* bytes = nullptr;
        kmp::IKMPAllocateBuffer(&bytes);
        for (std::uint32_t i = 0; i < count; ++i) {
            Attribute attribute;
            kmp::IKMPGetAttributeListItem(a, i, &attribute.type, &attribute.value, bytes);
            attribute.long_value.assign(kmp::IKMPBufferData(bytes),
                                        kmp::IKMPBufferData(bytes) + kmp::IKMPBufferLength(bytes));
            out.push_back(attribute);
        }
        kmp::IKMPReleaseBuffer(&bytes);
        return {id, out};
    }
    std::uint32_t spi(std::uint32_t index) const {
        std::uint32_t spi = 0;
        kmp::IKMPGetRequestProposalListItem(list, index, nullptr, &spi, nullptr, nullptr, nullptr);
        return spi;
    }
};

constexpr std::uint8_t kEsp = kmp::protocol::Esp, kAh = kmp::protocol::Ah;
constexpr std::uint8_t kEsp3Des = 3, kAhSha1 = 3;
const Attributes kTunnelSha = {{4, 1}, {5, 2}};

Offered esp(std::uint8_t number) {
    return {kEsp, number, kEsp3Des, kTunnelSha};
}
Offered ah(std::uint8_t number) {
    return {kAh, number, kAhSha1, kTunnelSha};
}

using Shape = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

TEST(QuickModeMatching, OurGroupIsAnsweredAcrossThePeersProposalNumbersWithNothingLeftOver) {
    struct Case {
        const char* name;
        std::vector<Offered> ours, theirs;
        kmp::Result result;
        Shape answer;
    };
    const Case cases[] = {
        {"ESP+AH against ESP #1, AH #2",
         {esp(1), ah(1)},
         {esp(1), ah(2)},
         kmp::result::Ok,
         {{kEsp, 1}, {kAh, 2}}},
        {"ESP against a first group AH+ESP", {esp(1)}, {ah(1), esp(1)}, kCbNoTransform, {}},
        {"ESP against AH+ESP #1, then ESP #2",
         {esp(1)},
         {ah(1), esp(1), esp(2)},
         kmp::result::Ok,
         {{kEsp, 2}}},
        {"ESP, then ESP+AH, against ESP+AH",
         {esp(1), esp(2), ah(2)},
         {esp(1), ah(1)},
         kmp::result::Ok,
         {{kEsp, 1}, {kAh, 1}}},
        {"ESP+AH against ESP #1, ESP #2", {esp(1), ah(1)}, {esp(1), esp(2)}, kCbNoTransform, {}},
        {"an empty offer", {esp(1)}, {}, kmp::result::EmptyOffer, {}},
        {"nothing of ours", {}, {esp(1)}, kmp::result::Ok, {}},
    };
    for (const Case& c : cases) {
        Proposals ours(c.ours), theirs(c.theirs), answer;
        PsaRecord psa;
        std::optional<std::uint32_t> lifetime;
        EXPECT_EQ(match_phase2(ours.list, theirs.list, answer.list, psa, lifetime), c.result) << c.name;
        EXPECT_EQ(answer.shape(), c.answer) << c.name;
    }
}

TEST(QuickModeMatching, TheAnswerCarriesOurSpiAndThePeersLifetime) {
    const std::vector<std::uint8_t> ours_spi = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
    Offered mine = esp(1), theirs = esp(1);
    mine.spi = ours_spi;
    theirs.spi = {0xAA, 0xBB, 0xCC, 0xDD};
    theirs.attributes.insert(theirs.attributes.end(), {{1, 1}, {2, 64800}});  // life in seconds
    Proposals ours({mine}), offer({theirs}), answer;
    PsaRecord psa;
    std::optional<std::uint32_t> lifetime;
    ASSERT_EQ(match_phase2(ours.list, offer.list, answer.list, psa, lifetime), kmp::result::Ok);
    const std::uint32_t spi = answer.spi(0);
    EXPECT_EQ(std::memcmp(&spi, ours_spi.data(), sizeof spi), 0);
    EXPECT_EQ(lifetime, 64800u);
}

PolicyHost no_host() {
    PolicyHost h = default_policy_host();
    h.resolve = [](const std::string&) { return std::vector<std::uint32_t>(); };
    h.interface_address = [](const std::string&) { return std::optional<std::uint32_t>(); };
    return h;
}

struct KitCallbacks : ::testing::Test {
    Daemon daemon{
        TunnelSink{[](const PsaRecord&) { return true; }, [](const PsaRecord&) {}, nullptr, nullptr},
        no_host()};
    std::shared_ptr<IsaRecord> isa = std::make_shared<IsaRecord>();
    kmp::PeerContext* context = reinterpret_cast<kmp::PeerContext*>(isa.get());  // compared, never followed
    std::vector<std::uint32_t> reports;
    // Each report with its text and number inserts, as the log would fill them in.
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> logged;
    vpn::ReportSink previous;

    void SetUp() override {
        previous = vpn::set_report_sink([this](std::uint32_t id, std::span<const user::qovl_param> params) {
            reports.push_back(id);
            logged.emplace_back(id, testing::inserts(params));
        });
        daemon.kit.state = KitState::On;
        auto ike = std::make_shared<IkePolicy>();
        ike->ciphers = AlgList{1, {5}};  // 3DES
        ike->hashes = AlgList{1, {2}};   // SHA1
        ike->groups = AlgList{1, {2}};
        isa->ike = ike;
        isa->method = AuthMethod::SharedKey;
        register_peer(context, &daemon, isa);
    }
    void TearDown() override { vpn::set_report_sink(previous); }
    void clear() {
        reports.clear();
        logged.clear();
    }
    // The inserts of every report of an event, in their order.
    std::vector<std::vector<std::string>> inserts_of(msg::Id id) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& [logged_id, inserts] : logged)
            if (logged_id == id.value)
                out.push_back(inserts);
        return out;
    }
};

// Phase-1 attributes: cipher, hash, method, group, life type, life duration.
Attributes phase1(std::uint32_t cipher, std::uint32_t method, std::uint32_t group) {
    return {{1, cipher}, {2, 2}, {3, method}, {4, group}, {11, 1}, {12, 28800}};
}

TEST_F(KitCallbacks, TheGatewaysPhase1ChoiceMustBeOneOurPolicyAllows) {
    constexpr std::uint8_t kIsakmpTransform = 1;
    struct Case {
        const char* name;
        SaKind kind;
        Attributes chosen;
        kmp::Result result;
        AuthMethod method_after;
    };
    const Case cases[] = {
        {"what we offered", SaKind::Static, phase1(5, 1, 2), kmp::result::Ok, AuthMethod::SharedKey},
        {"a cipher we never offered", SaKind::Static, phase1(1, 1, 2), kCbNoTransform, AuthMethod::SharedKey},
        {"another group", SaKind::Static, phase1(5, 1, 1), kCbNoTransform, AuthMethod::SharedKey},
        {"another method", SaKind::Static, phase1(5, 3, 2), kCbNoTransform, AuthMethod::SharedKey},
        {"one connection's record: any group, the method taken", SaKind::Dynamic, phase1(5, 3, 1),
         kmp::result::Ok, AuthMethod::RsaSig},
        {"one connection's record: an unknown method", SaKind::Dynamic, phase1(5, 2, 2), kCbNoTransform,
         AuthMethod::SharedKey},
    };
    for (const Case& c : cases) {
        isa->kind = c.kind;
        isa->method = AuthMethod::SharedKey;
        reports.clear();
        Proposals chosen({{kmp::protocol::Isakmp, 1, kIsakmpTransform, c.chosen}}), scratch;
        EXPECT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Main, 0, chosen.list,
                                    scratch.list, nullptr, nullptr),
                  c.result)
            << c.name;
        EXPECT_EQ(isa->method, c.method_after) << c.name;
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkePhase1OfferRefused.value),
                  c.result == kmp::result::Ok ? 0 : 1)
            << c.name;
    }
}

TEST_F(KitCallbacks, OurVendorPayloadGoesOutOnceARecordUntilTheGatewayBeginsAPhase1) {
    daemon.vendor_text = "client [V8.0]";
    auto made = [&] {
        std::uint8_t type = 0;
        kmp::Buffer* out = nullptr;
        kmp::IKMPAllocateBuffer(&out);
        EXPECT_EQ(make_payload_callback(context, kmp::ExchangeType::Main, 0, &type, out), kmp::result::Ok);
        const bool sent = type == 13 && kmp::IKMPBufferLength(out) == daemon.vendor_text.size();
        kmp::IKMPReleaseBuffer(&out);
        return sent;
    };
    EXPECT_TRUE(made());
    EXPECT_FALSE(made());
    Proposals offer({{kmp::protocol::Isakmp, 1, 1, phase1(5, 1, 2)}}), answer;
    EXPECT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, offer.list,
                                answer.list, nullptr, nullptr),
              kmp::result::Ok);
    EXPECT_TRUE(made());
    EXPECT_FALSE(made());
}

// What we answer for a chosen transform: attributes 1, 2, 3, 4, 11 and 12, a life of 65536
// seconds or more as a 4-byte value in network order.
std::vector<Proposals::Attribute> answered(std::uint32_t cipher, std::uint32_t hash, std::uint32_t group,
                                           std::uint32_t life) {
    std::vector<std::uint8_t> long_life;
    if (life >= 65536)
        long_life = {static_cast<std::uint8_t>(life >> 24), static_cast<std::uint8_t>(life >> 16),
                     static_cast<std::uint8_t>(life >> 8), static_cast<std::uint8_t>(life)};
    return {{1, cipher, {}}, {2, hash, {}}, {3, 1, {}}, {4, group, {}}, {11, 1, {}}, {12, life, long_life}};
}

Attributes offered(std::uint32_t cipher, std::uint32_t hash, std::uint32_t group, std::uint32_t life) {
    return {{1, cipher}, {2, hash}, {3, 1}, {4, group}, {11, 1}, {12, life}};
}

TEST_F(KitCallbacks, APhase1OfferIsAnsweredWithItsBestTransformInAttributesOfOurOwn) {
    constexpr std::uint8_t kDes = 1, kTripleDes = 5, kMd5 = 1, kSha1 = 2, kNumber = 3, kKeyIke = 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ciphers, groups;
        std::vector<Attributes> offer;
        std::vector<Proposals::Attribute> answer;
    };
    Attributes with_more = offered(kTripleDes, kSha1, 2, 28800);
    with_more.push_back({14, 128});  // a key length, which the answer does not repeat
    const Case cases[] = {
        {"3DES listed first",
         {kTripleDes, kDes},
         {2, 1},
         {offered(kDes, kMd5, 1, 28800), offered(kTripleDes, kSha1, 2, 28800)},
         answered(kTripleDes, kSha1, 2, 28800)},
        {"DES listed first",
         {kDes, kTripleDes},
         {2, 1},
         {offered(kTripleDes, kSha1, 2, 28800), offered(kDes, kMd5, 1, 28800)},
         answered(kDes, kMd5, 1, 28800)},
        {"the group listed first",
         {kTripleDes},
         {2, 1},
         {offered(kTripleDes, kSha1, 1, 28800), offered(kTripleDes, kSha1, 2, 28800)},
         answered(kTripleDes, kSha1, 2, 28800)},
        {"a day of life",
         {kTripleDes},
         {2},
         {offered(kTripleDes, kSha1, 2, 86400)},
         answered(kTripleDes, kSha1, 2, 86400)},
        {"more than we answer", {kTripleDes}, {2}, {with_more}, answered(kTripleDes, kSha1, 2, 28800)},
    };
    const std::vector<std::uint8_t> spi = {1, 2, 3, 4};
    for (const Case& c : cases) {
        isa->ike->ciphers = AlgList{static_cast<std::uint32_t>(c.ciphers.size()), {}};
        std::copy(c.ciphers.begin(), c.ciphers.end(), isa->ike->ciphers.codes.begin());
        isa->ike->hashes = AlgList{2, {kSha1, kMd5}};
        isa->ike->groups = AlgList{static_cast<std::uint32_t>(c.groups.size()), {}};
        std::copy(c.groups.begin(), c.groups.end(), isa->ike->groups.codes.begin());
        Offered proposal{kmp::protocol::Isakmp, kNumber, kKeyIke, c.offer.front(), {}, spi};
        proposal.more.assign(c.offer.begin() + 1, c.offer.end());
        Proposals offer({proposal}), answer;
        ASSERT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, offer.list,
                                    answer.list, nullptr, nullptr),
                  kmp::result::Ok)
            << c.name;
        ASSERT_EQ(answer.shape(), (Shape{{kmp::protocol::Isakmp, kNumber}})) << c.name;
        const std::uint32_t answered_spi = answer.spi(0);
        EXPECT_EQ(std::memcmp(&answered_spi, spi.data(), spi.size()), 0) << c.name;
        const auto [id, attributes] = answer.transform(0);
        EXPECT_EQ(id, kKeyIke) << c.name;
        EXPECT_EQ(attributes, c.answer) << c.name;
        EXPECT_EQ(isa->offered_lifetime_s, c.answer.back().value) << c.name;
    }
}

// A gateway certificate ("o=Test, cn=gw", a day left) of a test CA whose profile the daemon's kit
// session is logged in to.
struct GatewayCertificate {
    std::filesystem::path dir;
    kmp::Pki pki;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = nullptr;
    unsigned char* der = nullptr;
    std::uint32_t der_size = 0;

    GatewayCertificate(Daemon& daemon, const std::string& tag, const kmp::Pki::Extensions& extensions = {})
        : dir(std::filesystem::temp_directory_path() / (tag + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
        EXPECT_EQ(
            kmp::IKMPLogin(&daemon.kit.session, pki.profile(dir, "client"), "secret", "", 1, 0xEFFFFFFF, 0),
            kmp::result::Ok);
        cert = pki.issue("gw", key, pki.ca, pki.ca_key, 0, extensions);
        der_size = static_cast<std::uint32_t>(i2d_X509(cert, &der));
    }
    ~GatewayCertificate() {
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
        std::filesystem::remove_all(dir);
    }
    GatewayCertificate(const GatewayCertificate&) = delete;
    GatewayCertificate& operator=(const GatewayCertificate&) = delete;
};

// The gateway's certificate must outlive the SA that the gateway chose, in phase 1 as read by
// the identity check and in quick mode; our policy's own lifetime does not count.
TEST_F(KitCallbacks, AGatewayCertificateMustOutliveTheLifetimeTheGatewayChose) {
    const GatewayCertificate gateway(daemon, "ikehostd_cert_life_");
    isa->method = AuthMethod::RsaSig;
    isa->ike->lifetime = 60;
    const std::string gw = "gw.lab";
    isa->remote_id = Identity{kIdFqdn, {gw.begin(), gw.end()}, {}};
    kmp::Buffer* name = nullptr;
    kmp::IKMPAllocateBuffer(&name);
    kmp::IKMPCopyBuffer(name, gw.data(), static_cast<std::uint32_t>(gw.size()));
    kmp::Identity received{kIdFqdn, 0, 0, name};
    constexpr std::uint32_t k18Hours = 18 * 3600, kTwoDays = 2 * 86400;
    for (const std::uint32_t life : {k18Hours, kTwoDays}) {
        reports.clear();
        Attributes chosen = offered(5, 2, 2, life);
        chosen[2].second = static_cast<std::uint32_t>(AuthMethod::RsaSig);
        Proposals choice({{kmp::protocol::Isakmp, 1, 1, chosen}}), scratch;
        ASSERT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Main, 0, choice.list,
                                    scratch.list, nullptr, nullptr),
                  kmp::result::Ok);
        EXPECT_EQ(
            id_callback(context, kmp::IdentityKind::Certificate, 1, &received, gateway.der, gateway.der_size),
            life == k18Hours ? 1 : 0)
            << life;
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeCertEndsTooSoon.value),
                  life == k18Hours ? 0 : 1);
    }
    // Quick mode: the lifetime of the gateway's answer.
    auto psa = std::make_shared<PsaRecord>();
    isa->current = psa;
    for (const std::uint32_t life : {k18Hours, kTwoDays}) {
        Offered answer = esp(1);
        answer.attributes.insert(answer.attributes.end(), {{1, 1}, {2, life}});
        Proposals request({esp(1)}), gateway_answer({answer});
        EXPECT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Quick, 0,
                                    gateway_answer.list, request.list, nullptr, nullptr),
                  life == k18Hours ? kmp::result::Ok : kCbNoTransform)
            << life;
        EXPECT_EQ(psa->esp_code, life == k18Hours ? kEsp3Des : 0) << life;
    }
    kmp::IKMPReleaseBuffer(&name);
}

// A kit identity of a type and its bytes.
struct KitIdentity {
    kmp::Identity id;
    KitIdentity(std::uint8_t type, const std::vector<std::uint8_t>& bytes) : id{type, 0, 0, nullptr} {
        kmp::IKMPAllocateBuffer(&id.data);
        kmp::IKMPCopyBuffer(id.data, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    ~KitIdentity() { kmp::IKMPReleaseBuffer(&id.data); }
    KitIdentity(const KitIdentity&) = delete;
    KitIdentity& operator=(const KitIdentity&) = delete;
};

TEST_F(KitCallbacks, ASkippedPhase1TransformIsReportedMissingAlwaysAndOutsideThePolicyAtADebugLevel) {
    namespace event = msg::event;
    // The policy: 3DES, SHA1, group 2, a pre-shared key. Attributes: cipher 1, hash 2, method 3,
    // group 4, life type 11, life duration 12.
    struct Case {
        const char* name;
        Attributes offer;
        msg::Id event;
        bool missing;
    };
    const Case cases[] = {
        {"no cipher", {{2, 2}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}}, event::IkeP1NoCipher, true},
        {"DES", {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}}, event::IkeP1CipherOutside, false},
        {"no hash", {{1, 5}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}}, event::IkeP1NoHash, true},
        {"MD5", {{1, 5}, {2, 1}, {3, 1}, {4, 2}, {11, 1}, {12, 28800}}, event::IkeP1HashOutside, false},
        {"no group", {{1, 5}, {2, 2}, {3, 1}, {11, 1}, {12, 28800}}, event::IkeP1NoGroup, true},
        {"group 1", {{1, 5}, {2, 2}, {3, 1}, {4, 1}, {11, 1}, {12, 28800}}, event::IkeP1GroupOutside, false},
        {"no method", {{1, 5}, {2, 2}, {4, 2}, {11, 1}, {12, 28800}}, event::IkeP1MethodRefused, true},
        {"signatures",
         {{1, 5}, {2, 2}, {3, 3}, {4, 2}, {11, 1}, {12, 28800}},
         event::IkeP1MethodRefused,
         false},
        {"no life type", {{1, 5}, {2, 2}, {3, 1}, {4, 2}, {12, 28800}}, event::IkeP1NoLifetime, true},
        {"seconds without a duration",
         {{1, 5}, {2, 2}, {3, 1}, {4, 2}, {11, 1}},
         event::IkeP1NoLifetime,
         true},
    };
    for (const Case& c : cases) {
        for (const int debug : {0, 1}) {
            daemon.debug = debug;
            reports.clear();
            Proposals offer({{kmp::protocol::Isakmp, 1, 1, c.offer}}), answer;
            EXPECT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, offer.list,
                                        answer.list, nullptr, nullptr),
                      kCbNoTransform)
                << c.name;
            EXPECT_EQ(std::ranges::count(reports, c.event.value), c.missing || debug ? 1 : 0)
                << c.name << " at debug " << debug;
        }
    }
    // A proposal without transforms ends the call, even after an acceptable one.
    daemon.debug = 0;
    reports.clear();
    Proposals offer({{kmp::protocol::Isakmp, 1, 1, phase1(5, 1, 2)}}), answer;
    kmp::TransformList* none = nullptr;
    kmp::IKMPCreateTransformList(&none);
    kmp::IKMPAddProposalToRequestList(offer.list, kmp::protocol::Isakmp, nullptr, 0, 2, none);
    kmp::IKMPReleaseTransformList(&none);
    EXPECT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, offer.list,
                                answer.list, nullptr, nullptr),
              kCbNoTransform);
    EXPECT_EQ(std::ranges::count(reports, event::IkeP1EmptyProposal.value), 1);
}

TEST_F(KitCallbacks, ADebugLevelShowsTheOfferedLifetimesAndTheQuickModeOfferThatNothingMatched) {
    namespace event = msg::event;
    auto psa = std::make_shared<PsaRecord>();
    isa->current = psa;
    for (const int debug : {0, 1}) {
        daemon.debug = debug;
        reports.clear();
        Proposals offer({{kmp::protocol::Isakmp, 1, 1, phase1(5, 1, 2)}}), answer;
        ASSERT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Main, 0, offer.list,
                                    answer.list, nullptr, nullptr),
                  kmp::result::Ok);
        EXPECT_EQ(std::ranges::count(reports, event::IkeP1Lifetime.value), debug) << debug;
        // Our ESP request, answered with AH: nothing matches.
        reports.clear();
        Proposals request({esp(1)}), gateway_answer({ah(1)});
        EXPECT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Quick, 0,
                                    gateway_answer.list, request.list, nullptr, nullptr),
                  kCbNoTransform);
        EXPECT_EQ(std::ranges::count(reports, event::IkeQuickProposals.value), debug) << debug;
        // The count of offered proposals, then a line for the proposal and one for its transform.
        EXPECT_EQ(std::ranges::count(reports, event::InfoText.value), debug ? 3 : 0) << debug;
        EXPECT_EQ(std::ranges::count(reports, event::IkeQuickOfferRefused.value), 1) << debug;
    }
}

TEST(QuickModeOfferText, EachProposalAndTransformHasItsLine) {
    const std::vector<Offered> offer = {
        {kEsp, 1, 3, {{5, 2}, {4, 1}, {3, 2}}},
        {kAh, 1, 3, {{5, 2}, {4, 2}}},
        {kmp::protocol::Ipcomp, 2, 3, {}},
        {kEsp, 3, 12, {{4, 9}}, {{{5, 1}}}},
        {7, 4, 1, {}},
    };
    Proposals list(offer);
    const std::vector<std::string> expected = {
        "proposal #1: AND: protocol=IPSEC/ESP, Num of transforms=1 ",
        "120 ikehostd Info: proposal #1:            transform #1: "
        "transform_id=ESP_3DES, Auth(HMAC-SHA1), PFS(DHgroup=2), mode=tunnel",
        "proposal #1:      protocol=IPSEC/AH, Num of transforms=1 ",
        "120 ikehostd Info: proposal #1:            transform #1: "
        "transform_id=AH_SHA1, Auth(HMAC-SHA1), no PFS, mode=transport",
        "proposal #2:      protocol=IPCOMP, Num of transforms=1 ",
        "120 ikehostd Info: proposal #2:            transform #1: transform_id=LZS, no PFS",
        "proposal #3:      protocol=IPSEC/ESP, Num of transforms=2 ",
        "120 ikehostd Info: proposal #3:            transform #1: "
        "transform_id=ESP_AES, no PFS, unknown encapsulation mode [9]",
        "120 ikehostd Info: proposal #3:            transform #2: transform_id=ESP_AES, Auth(HMAC-MD5), no "
        "PFS",
        "proposal #4:      protocol=Unknown protocol of value=7, Num of transforms=1 ",
        "120 ikehostd Info: proposal #4:            transform #1: transform_id=Unknown, no PFS",
    };
    EXPECT_EQ(phase2_proposal_lines(list.list), expected);
}

TEST_F(KitCallbacks, AQuickModeTheGatewayBeginsForUnknownNetworksIsRefusedByTheKindOfItsRecord) {
    namespace event = msg::event;
    const KitIdentity gateway_net(kIdIpv4AddrSubnet, {10, 1, 0, 0, 255, 255, 0, 0});
    const KitIdentity our_host(kIdIpv4Addr, {192, 0, 2, 2});
    const std::string name = "gw.lab";
    const KitIdentity fqdn(kIdFqdn, {name.begin(), name.end()});
    struct Case {
        const char* name;
        SaKind kind;
        const kmp::Identity *initiator, *responder;
        kmp::Result result;
        std::vector<std::uint32_t> events;
    };
    const Case cases[] = {
        {"a policy's record",
         SaKind::Static,
         &gateway_net.id,
         &our_host.id,
         kmp::result::BadProxyIdentity,
         {event::IkeQuickOfferNoRecord}},
        {"one connection's record",
         SaKind::Dynamic,
         &gateway_net.id,
         &our_host.id,
         kCbNoTransform,
         {event::IkeDynamicNoUserPolicy, event::IkeDynamicTunnelFailed}},
        {"one connection's record, no identities",
         SaKind::Dynamic,
         nullptr,
         nullptr,
         kCbNoTransform,
         {event::IkeDynamicIdsMissing, event::IkeDynamicTunnelFailed}},
        {"a name for an identity",
         SaKind::Dynamic,
         &fqdn.id,
         &our_host.id,
         kmp::result::BadProxyIdentity,
         {event::IkeQuickOfferUnknownIds}},
    };
    for (const Case& c : cases) {
        isa->kind = c.kind;
        reports.clear();
        Proposals offer({esp(1)}), answer;
        EXPECT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Quick, 0, offer.list,
                                    answer.list, c.initiator, c.responder),
                  c.result)
            << c.name;
        EXPECT_EQ(reports, c.events) << c.name;
    }
}

// In transport mode our request names no networks, and the kit passes the phase-1 identities.
TEST_F(KitCallbacks, OurOwnQuickModeIsCheckedWhateverIdentitiesTheKitPasses) {
    const std::string name = "client.example";
    const KitIdentity ours(kIdFqdn, {name.begin(), name.end()});
    const KitIdentity gateway(kIdIpv4Addr, {192, 0, 2, 1});
    const auto psa = std::make_shared<PsaRecord>();
    isa->current = psa;
    Proposals request({esp(1)}), gateway_answer({esp(1)});
    EXPECT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Quick, 0,
                                gateway_answer.list, request.list, &ours.id, &gateway.id),
              kmp::result::Ok);
}

TEST_F(KitCallbacks, TheReceivedIdentityIsLoggedAndOneConnectionsRecordKeepsItsCertificatesNames) {
    const GatewayCertificate gateway(daemon, "ikehostd_cert_names_");
    const std::string gw = "gw.lab";
    isa->method = AuthMethod::RsaSig;
    isa->remote_id = Identity{kIdFqdn, {gw.begin(), gw.end()}, {}};
    const KitIdentity received(kIdFqdn, {gw.begin(), gw.end()});
    for (const SaKind kind : {SaKind::Static, SaKind::Dynamic}) {
        isa->kind = kind;
        reports.clear();
        EXPECT_EQ(id_callback(context, kmp::IdentityKind::Certificate, 1, &received.id, gateway.der,
                              gateway.der_size),
                  1);
        EXPECT_EQ(std::ranges::count(reports, msg::event::IkeIdentityReceived.value), 1);
        const bool dynamic = kind == SaKind::Dynamic;
        EXPECT_EQ(isa->cert_subject, dynamic ? "o=Test, cn=gw" : "");
        EXPECT_EQ(isa->cert_issuer, dynamic ? "o=Test, cn=Test CA" : "");
    }
}

// A vendor payload with its generic header, as the kit hands it over.
std::vector<std::uint8_t> vendor_payload(const std::string& text) {
    constexpr std::size_t kHeader = 4;
    std::vector<std::uint8_t> payload(kHeader + text.size());
    payload[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    payload[3] = static_cast<std::uint8_t>(payload.size());
    std::copy(text.begin(), text.end(), payload.begin() + kHeader);
    return payload;
}

// Our vendor text goes to the log at a debug level; the gateway's always, and only from the
// first message of a phase 1, which alone says who the gateway is.
TEST_F(KitCallbacks, TheVendorTextsAreLoggedAndOnlyThoseOfAPhase1sFirstMessageCount) {
    namespace event = msg::event;
    isa->remote_address = 0xC0000201;
    daemon.vendor_text = "Tervane Mobile Velamax Client [V8.0]";
    for (const int debug : {0, 1}) {
        daemon.debug = debug;
        isa->vendor_sent = false;
        clear();
        std::uint8_t type = 0;
        kmp::Buffer* out = nullptr;
        kmp::IKMPAllocateBuffer(&out);
        EXPECT_EQ(make_payload_callback(context, kmp::ExchangeType::Aggressive, 0, &type, out),
                  kmp::result::Ok);
        kmp::IKMPReleaseBuffer(&out);
        const std::vector<std::vector<std::string>> sent = {{"192.0.2.1", daemon.vendor_text}};
        EXPECT_EQ(inserts_of(event::IkeVendorSent), debug ? sent : std::vector<std::vector<std::string>>{})
            << debug;
    }
    const std::string server = "Tervane Velamax Server [V8.1]";
    const auto bytes = vendor_payload(server);
    struct Case {
        int stage;
        bool counts;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{3, false}}) {
        isa->gateway_kind = 0;
        isa->gateway_major = 0;
        clear();
        kmp::Buffer* payload = nullptr;
        kmp::IKMPAllocateBuffer(&payload);
        kmp::IKMPCopyBuffer(payload, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        EXPECT_EQ(np_payload_callback(context, c.stage, nullptr, 13, payload), kmp::result::Ok);
        kmp::IKMPReleaseBuffer(&payload);
        const std::vector<std::vector<std::string>> received = {{"192.0.2.1", server}};
        EXPECT_EQ(inserts_of(event::IkeVendorReceived),
                  c.counts ? received : std::vector<std::vector<std::string>>{})
            << c.stage;
        EXPECT_EQ(isa->gateway_kind, c.counts ? kGatewayMaker : 0) << c.stage;
        EXPECT_EQ(isa->gateway_major, c.counts ? 8 : 0) << c.stage;
    }
    // Another gateway's vendor id may be binary: what is no printable character shows as hex.
    clear();
    const auto binary = vendor_payload("\xaf\xca\nCISCO");
    kmp::Buffer* payload = nullptr;
    kmp::IKMPAllocateBuffer(&payload);
    kmp::IKMPCopyBuffer(payload, binary.data(), static_cast<std::uint32_t>(binary.size()));
    EXPECT_EQ(np_payload_callback(context, 1, nullptr, 13, payload), kmp::result::Ok);
    kmp::IKMPReleaseBuffer(&payload);
    const std::vector<std::vector<std::string>> shown = {{"192.0.2.1", "\\xaf\\xca\\x0aCISCO"}};
    EXPECT_EQ(inserts_of(event::IkeVendorReceived), shown);
}

// Exchanges other than phase 1 and quick mode are refused, and named at a debug level.
TEST_F(KitCallbacks, OtherExchangesAreRefused) {
    namespace event = msg::event;
    for (const int debug : {0, 1}) {
        daemon.debug = debug;
        clear();
        Proposals offer({esp(1)}), answer;
        EXPECT_EQ(proposal_callback(context, kmp::Role::Responder, kmp::ExchangeType::Informational, 0,
                                    offer.list, answer.list, nullptr, nullptr),
                  kmp::result::ExchangeNotHandled);
        EXPECT_EQ(std::ranges::count(reports, event::IkeExchangeTypeNotHandled.value), debug) << debug;
    }
}

// The log shows a subnet identity as its network address, then its mask; an address range is
// not shown as text at all.
TEST_F(KitCallbacks, AReceivedIdentityIsLoggedInItsOwnForm) {
    namespace event = msg::event;
    const std::string name = "gw.lab", mail = "vpn@gw.lab", key = "key-1";
    struct Case {
        std::uint8_t type;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const Case cases[] = {
        {kIdIpv4Addr, {192, 0, 2, 1}, "(ID_IPV4_ADDR,192.0.2.1)"},
        {kIdIpv4AddrSubnet, {10, 1, 0, 0, 255, 255, 0, 0}, "(ID_IPV4_ADDR_SUBNET,10.1.0.0 255.255.0.0)"},
        {kIdFqdn, {name.begin(), name.end()}, "(ID_FQDN,gw.lab)"},
        {kIdUserFqdn, {mail.begin(), mail.end()}, "(ID_USER_FQDN,vpn@gw.lab)"},
        {kIdKeyId, {key.begin(), key.end()}, "(ID_KEY_ID,key-1)"},
        {kIdKeyId, {'k', '\n', 0x9f}, "(ID_KEY_ID,k\\x0a\\x9f)"},
        {7, {10, 1, 0, 0, 10, 1, 255, 255}, ""},  // ID_IPV4_ADDR_RANGE
        {kIdIpv4AddrSubnet, {10, 1, 0, 0}, ""},   // cut short
    };
    isa->remote_address = 0xC0000201;
    isa->remote_id = Identity{kIdFqdn, {name.begin(), name.end()}, {}};
    for (const Case& c : cases) {
        clear();
        const KitIdentity received(c.type, c.bytes);
        EXPECT_EQ(id_callback(context, kmp::IdentityKind::PresharedKey, 1, &received.id, nullptr, 0), 1);
        const std::vector<std::vector<std::string>> expected = {{"192.0.2.1", c.text}};
        EXPECT_EQ(inserts_of(event::IkeIdentityReceived), expected) << c.text;
        EXPECT_EQ(std::ranges::count(reports, event::IkeIdentityUnshown.value), c.text.empty() ? 1 : 0)
            << c.text;
    }
}

// At a debug level the gateway's certificate is shown field by field; a certificate that does not
// speak for the configured identity is refused with what was presented and what to configure.
TEST_F(KitCallbacks, ADebugLevelShowsTheGatewaysCertificateAndARefusalSaysWhatToConfigure) {
    namespace event = msg::event;
    const GatewayCertificate gateway(daemon, "ikehostd_cert_info_");
    const std::string gw = "gw.lab";
    isa->method = AuthMethod::RsaSig;
    isa->remote_address = 0xC0000201;
    isa->remote_id = Identity{kIdFqdn, {gw.begin(), gw.end()}, {}};
    const KitIdentity received(kIdFqdn, {gw.begin(), gw.end()});
    const std::vector<std::string> labels = {"version",         "issuer_dn",     "subject_dn",
                                             "subject_cn",      "subject_email", "not_valid_before",
                                             "not_valid_after", "distr_point",   "sign_algorithm",
                                             "num_alt_names",   "altnames_list"};
    for (const int debug : {0, 1}) {
        daemon.debug = debug;
        clear();
        EXPECT_EQ(id_callback(context, kmp::IdentityKind::Certificate, 1, &received.id, gateway.der,
                              gateway.der_size),
                  1);
        std::vector<std::string> lines;
        for (const auto& inserts : inserts_of(event::InfoText))
            lines.push_back(inserts.at(0));
        ASSERT_EQ(lines.size(), debug ? labels.size() : 0u) << debug;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string prefix = labels[i];
            prefix.resize(20, ' ');
            EXPECT_EQ(lines[i].substr(0, prefix.size() + 3), prefix + " = ") << lines[i];
        }
        if (debug) {
            EXPECT_EQ(lines[2], "subject_dn           = " + std::string("o=Test, cn=gw"));
        }
    }
    daemon.debug = 0;
    clear();
    const std::string other = "other.lab";
    isa->remote_id = Identity{kIdFqdn, {other.begin(), other.end()}, {}};
    EXPECT_EQ(
        id_callback(context, kmp::IdentityKind::Certificate, 1, &received.id, gateway.der, gateway.der_size),
        0);
    const std::vector<std::vector<std::string>> refused = {{"(ID_FQDN,gw.lab)", "(ID_FQDN,other.lab)"}};
    EXPECT_EQ(inserts_of(event::IkeGatewayIdentityRefused), refused);
    const std::vector<std::vector<std::string>> what_to_do = {{"192.0.2.1"}};
    EXPECT_EQ(inserts_of(event::IkeGatewayNotProven), what_to_do);
}

// A gateway configured by its address is proven by a certificate that names the address, whatever
// name of the certificate it sends as its identity.
TEST_F(KitCallbacks, ACertificateThatNamesTheConfiguredAddressProvesTheGateway) {
    const GatewayCertificate gateway(daemon, "ikehostd_cert_address_",
                                     {{NID_subject_alt_name, "DNS:gw.lab, IP:192.0.2.1"}});
    const std::string gw = "gw.lab";
    const KitIdentity received(kIdFqdn, {gw.begin(), gw.end()});
    isa->method = AuthMethod::RsaSig;
    struct Case {
        std::vector<std::uint8_t> configured;
        int accepted;
    };
    for (const Case& c : {Case{{192, 0, 2, 1}, 1}, Case{{192, 0, 2, 7}, 0}}) {
        clear();
        isa->remote_id = Identity{kIdIpv4Addr, c.configured, {}};
        EXPECT_EQ(id_callback(context, kmp::IdentityKind::Certificate, 1, &received.id, gateway.der,
                              gateway.der_size),
                  c.accepted)
            << int(c.configured[3]);
    }
}

// At a debug level the quick-mode life that the gateway names is shown beside the VPN policy's.
TEST_F(KitCallbacks, ADebugLevelShowsTheQuickModeLifeBesideThePolicys) {
    namespace event = msg::event;
    isa->remote_address = 0xC0000201;
    auto psa = std::make_shared<PsaRecord>();
    psa->vpn = std::make_shared<VpnPolicy>();
    psa->vpn->life = 60;
    isa->current = psa;
    for (const int debug : {0, 1}) {
        daemon.debug = debug;
        clear();
        Offered answer = esp(1);
        answer.attributes.insert(answer.attributes.end(), {{1, 1}, {2, 28800}});
        Proposals request({esp(1)}), gateway_answer({answer});
        ASSERT_EQ(proposal_callback(context, kmp::Role::Initiator, kmp::ExchangeType::Quick, 0,
                                    gateway_answer.list, request.list, nullptr, nullptr),
                  kmp::result::Ok);
        const std::vector<std::vector<std::string>> shown = {{"192.0.2.1", "28800", "60"}};
        EXPECT_EQ(inserts_of(event::IkeQuickLifetime),
                  debug ? shown : std::vector<std::vector<std::string>>{})
            << debug;
    }
}

}  // namespace
}  // namespace korvell::ikehostd
