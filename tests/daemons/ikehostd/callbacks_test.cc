#include "daemons/ikehostd/callbacks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "kits/kmpapi32/test_pki.h"
#include "lib/libvpn/report.h"

namespace korvell::ikehostd {
namespace {

// A transform list of one transform with the given attributes.
struct OneTransform {
    kmp::TransformList* list = nullptr;
    OneTransform(std::uint8_t id, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> attributes) {
        kmp::IKMPCreateTransformList(&list);
        kmp::AttributeList* a = nullptr;
        kmp::IKMPCreateAttributeList(&a);
        for (auto [type, value] : attributes)
            kmp::IKMPAddAttributeToList(a, 0, type, value, nullptr);
        std::uint32_t index = 0;
        kmp::IKMPAddTransformAttributesToList(list, id, a, &index);
        kmp::IKMPReleaseAttributeList(&a);
    }
    ~OneTransform() { kmp::IKMPReleaseTransformList(&list); }
};

TEST(CompareTransforms, AesNeedsEqualKeyLengthAndFittingRounds) {
    OneTransform ours(12, {{4, 1}, {5, 2}, {6, 256}});
    struct Case {
        std::uint32_t rounds;
        kmp::Result result;
    };
    for (auto c : {Case{14, kmp::result::Ok}, Case{12, kCbNoTransform}}) {
        OneTransform theirs(12, {{4, 1}, {5, 2}, {6, 256}, {7, c.rounds}, {1, 1}, {2, 3600}});
        PsaRecord psa;
        std::optional<std::uint32_t> life;
        EXPECT_EQ(compare_transforms(kmp::protocol::Esp, ours.list, theirs.list, nullptr, life, psa),
                  c.result)
            << c.rounds;
        if (c.result == kmp::result::Ok) {
            EXPECT_EQ(psa.esp_code, 12);
            EXPECT_EQ(psa.auth_code, 2);
            EXPECT_EQ(psa.aes_key_bits, 256u);
            EXPECT_EQ(life, 3600u);
        }
    }
    OneTransform other_auth(12, {{4, 1}, {5, 1}, {6, 256}});
    PsaRecord psa;
    std::optional<std::uint32_t> life;
    EXPECT_EQ(compare_transforms(kmp::protocol::Esp, ours.list, other_auth.list, nullptr, life, psa),
              kCbNoTransform);
    OneTransform other_group(12, {{4, 1}, {5, 2}, {6, 256}, {3, 2}});
    EXPECT_EQ(compare_transforms(kmp::protocol::Esp, ours.list, other_group.list, nullptr, life, psa),
              kCbNoTransform);
}

TEST(Codes, TunnelCodesAndNames) {
    struct Case {
        std::uint8_t id, auth;
        int result;
        std::uint8_t code;
    };
    const Case cases[] = {{2, 0, 0, 5},   {2, 1, 0, 7},   {3, 2, 0, 10},  {11, 0, -1, 0},
                          {11, 1, 0, 12}, {12, 0, 0, 13}, {12, 2, 0, 14}, {7, 0, -1, 0}};
    for (auto c : cases) {
        std::uint8_t code = 0;
        EXPECT_EQ(esp_code(c.id, c.auth, code), c.result) << int(c.id) << "/" << int(c.auth);
        if (c.result == 0) {
            EXPECT_EQ(code, c.code) << int(c.id) << "/" << int(c.auth);
        }
    }
    std::uint8_t code = 0;
    EXPECT_EQ(ah_code(3, code), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(ah_code(4, code), -1);
    EXPECT_EQ(transform_name(kmp::protocol::Esp, 12), "ESP_AES");
    EXPECT_EQ(transform_name(kmp::protocol::Esp, 11), "ESP_NULL");

    auto vpn = std::make_shared<VpnPolicy>();
    vpn->esp = 1;
    vpn->ciphers.codes[0] = alg::Aes192;
    vpn->ciphers.count = 1;
    vpn->hashes.codes[0] = alg::Sha1;
    vpn->hashes.count = 1;
    PsaRecord psa;
    psa.vpn = vpn;
    ASSERT_EQ(psa_codes_from_policy(psa), 0);
    EXPECT_EQ(psa.esp_code, 12);
    EXPECT_EQ(psa.aes_key_bits, 192u);
    EXPECT_EQ(psa.auth_code, 2);
    vpn->ciphers.codes[0] = alg::None;
    vpn->hashes.codes[0] = alg::None;
    EXPECT_EQ(psa_codes_from_policy(psa), -1);  // ESP with neither cipher nor hash
}

// A policy or a negotiated transform that has no tunnel form is refused with an event of its own.
TEST(Codes, ACombinationWithoutATunnelFormIsReportedByItsEvent) {
    namespace event = msg::event;
    auto policy = [](std::uint8_t ah, std::uint8_t cipher, std::uint8_t hash) {
        PsaRecord psa;
        psa.vpn = std::make_shared<VpnPolicy>();
        psa.vpn->name = "vpn";
        psa.vpn->ah = ah;
        psa.vpn->esp = !ah;
        psa.vpn->ciphers = AlgList{1, {cipher}};
        psa.vpn->hashes = AlgList{1, {hash}};
        return psa;
    };
    std::uint8_t code = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        msg::Id event;
    };
    const Case cases[] = {
        {"AH without a hash",
         [&] {
             auto p = policy(1, 0, alg::None);
             return psa_codes_from_policy(p);
         },
         event::IkePolicyAhHash},
        {"ESP of an unknown cipher",
         [&] {
             auto p = policy(0, 99, alg::Sha1);
             return psa_codes_from_policy(p);
         },
         event::IkePolicyEspCipher},
        {"ESP of nothing",
         [&] {
             auto p = policy(0, alg::None, alg::None);
             return psa_codes_from_policy(p);
         },
         event::IkePolicyEspNothing},
        {"AH transform 4", [&] { return ah_code(4, code); }, event::IkeAhCodeUnknown},
        {"ESP transform 7", [&] { return esp_code(7, 0, code); }, event::IkeEspCodeUnknown},
        {"ESP authentication 3", [&] { return esp_code(3, 3, code); }, event::IkeEspCodeUnknown},
        {"IPCOMP transform 1", [&] { return ipcomp_code(1, code); }, event::IkeIpcompCodeUnknown},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> reports;
        const auto previous = vpn::set_report_sink([&](std::uint32_t id, auto) { reports.push_back(id); });
        EXPECT_EQ(c.call(), -1) << c.name;
        vpn::set_report_sink(previous);
        EXPECT_EQ(reports, std::vector<std::uint32_t>{c.event.value}) << c.name;
    }
}

Identity text_id(std::uint8_t type, std::string_view text) {
    return Identity{type, std::vector<std::uint8_t>(text.begin(), text.end()), {}};
}

TEST(Identities, CertificatesMustNameTheConfiguredGateway) {
    const Identity gw = text_id(kIdFqdn, "gw.lab");
    const Identity other = text_id(kIdFqdn, "other.lab");
    const Identity names[] = {text_id(kIdFqdn, "gw.lab")};
    using kmp::IdentityKind;
    // A pre-shared key peer is accepted whatever identity it sends.
    EXPECT_TRUE(accept_identity(IdentityKind::PresharedKey, false, true, other, gw, {}));
    EXPECT_TRUE(accept_identity(IdentityKind::Certificate, true, true, gw, gw, {}));
    // Another certificate of the same CA cannot pose as the gateway...
    EXPECT_FALSE(accept_identity(IdentityKind::Certificate, true, true, other, gw, {}));
    // ...unless it names the configured identity.
    EXPECT_TRUE(accept_identity(IdentityKind::Certificate, true, true, other, gw, names));
    EXPECT_FALSE(accept_identity(IdentityKind::Certificate, false, true, gw, gw, {}));
    // With the check off, sending the configured identity is not enough: the certificate must name it.
    EXPECT_FALSE(accept_identity(IdentityKind::Certificate, false, false, gw, gw, {}));
    EXPECT_TRUE(accept_identity(IdentityKind::Certificate, false, false, other, gw, names));
}

// A gateway certificate must outlive the ISAKMP SA: one that ends now is refused for a phase 1
// of 18 hours, one valid for another day is not; the end comes from the certificate itself.
TEST(Identities, ACertificateMustOutliveThePhase1) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ikehostd_cert_end_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    kmp::Pki pki;
    kmp::Session* session = nullptr;
    ASSERT_EQ(kmp::IKMPLogin(&session, pki.profile(dir, "client"), "secret", "", 1, 0xEFFFFFFF, 0),
              kmp::result::Ok);
    constexpr std::uint32_t k18Hours = 18 * 3600;
    const std::time_t now = std::time(nullptr);
    for (const long days : {-1L, 0L}) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = pki.issue("gw", key, pki.ca, pki.ca_key, days);
        unsigned char* der = nullptr;
        const int size = i2d_X509(cert, &der);
        const auto end = certificate_end(session, {der, static_cast<std::size_t>(size)});
        ASSERT_TRUE(end) << days;
        // The certificate ends a day after its day: now, or a day from now.
        EXPECT_NEAR(static_cast<double>(*end), static_cast<double>(now + (days + 1) * 86400), 60.0);
        EXPECT_EQ(outlives_phase1(*end, now, k18Hours), days == 0) << days;
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EXPECT_FALSE(certificate_end(session, std::vector<std::uint8_t>{0x30, 0x03, 1, 2, 3}));
    kmp::IKMPLogout(&session);
    fs::remove_all(dir);
}

TEST(VendorPayload, LengthIsCheckedAndTheMakersGatewayRecognised) {
    auto payload = [](std::string_view text, int length_delta = 0) {
        std::vector<std::uint8_t> p = {0, 0, 0, 0};
        p.insert(p.end(), text.begin(), text.end());
        const std::size_t length = p.size() + length_delta;
        p[2] = static_cast<std::uint8_t>(length >> 8);
        p[3] = static_cast<std::uint8_t>(length);
        return p;
    };
    VendorInfo info;
    EXPECT_EQ(read_vendor_payload(std::vector<std::uint8_t>{0, 0, 0}, info), kCbMalformedPayload);
    EXPECT_EQ(read_vendor_payload(std::vector<std::uint8_t>{0, 0, 0, 2, 'x'}, info), kCbMalformedPayload);
    EXPECT_EQ(read_vendor_payload(payload("abc", 1), info), kCbMalformedPayload);
    ASSERT_EQ(read_vendor_payload(payload("Tervane Velamax Server [V8.1]"), info), kmp::result::Ok);
    EXPECT_TRUE(info.maker_gateway);
    EXPECT_EQ(info.major, 8);
    EXPECT_EQ(info.minor, 1);
    ASSERT_EQ(read_vendor_payload(payload("someone else"), info), kmp::result::Ok);
    EXPECT_FALSE(info.maker_gateway);
    EXPECT_EQ(info.text, "someone else");
}

}  // namespace
}  // namespace korvell::ikehostd
