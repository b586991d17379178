#include "daemons/ikehostd/kit_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "daemons/ikehostd/callbacks.h"
#include "daemons/ikehostd/daemon.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

using Attributes = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

struct Offered {
    std::uint8_t protocol = 0, number = 0, transform = 0;
    Attributes attributes;
};

// A proposal list of one transform an item, as the kit hands it over.
struct Proposals {
    kmp::ProposalList* list = nullptr;
    explicit Proposals(const std::vector<Offered>& items = {}) {
        kmp::IKMPCreateRequestProposalList(&list);
        for (const Offered& item : items) {
            kmp::AttributeList* a = nullptr;
            kmp::IKMPCreateAttributeList(&a);
            for (auto [type, value] : item.attributes)
                kmp::IKMPAddAttributeToList(a, 0, type, value, nullptr);
            kmp::TransformList* t = nullptr;
            kmp::IKMPCreateTransformList(&t);
            kmp::IKMPAddTransformAttributesToList(t, item.transform, a, nullptr);
            kmp::IKMPAddProposalToRequestList(list, item.protocol, nullptr, 0, item.number, t);
            kmp::IKMPReleaseTransformList(&t);
            kmp::IKMPReleaseAttributeList(&a);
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
        EXPECT_EQ(match_phase2(ours.list, theirs.list, answer.list, psa), c.result) << c.name;
        EXPECT_EQ(answer.shape(), c.answer) << c.name;
    }
}

PolicyHost no_host() {
    PolicyHost h = default_policy_host();
    h.resolve = [](const std::string&) { return std::optional<std::uint32_t>(); };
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
    vpn::ReportSink previous;

    void SetUp() override {
        previous = vpn::set_report_sink([this](std::uint32_t id, auto) { reports.push_back(id); });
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

}  // namespace
}  // namespace korvell::ikehostd
