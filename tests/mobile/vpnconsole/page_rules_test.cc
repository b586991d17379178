// What the gateway sheet, the tunnel dialogs and the policy editors decide, without a window.
#include <arpa/inet.h>

#include <QTest>
#include <cstring>

#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_form.h"
#include "mobile/vpnconsole/core/policy_rules.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/tunnel_rules.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;

namespace {

std::uint32_t host(const char* dotted_text) {
    return ntohl(*parse_dotted_quad(dotted_text));
}

std::string key_text(const VantaSecurityGateway& g) {
    return std::string(g.sharedKey, strnlen(g.sharedKey, sizeof g.sharedKey));
}

}  // namespace

class PageRulesTest : public QObject {
    Q_OBJECT

  private slots:
    void dotted_quads_are_strict() {
        QCOMPARE(parse_dotted_quad("1.2.3.4").value_or(0), htonl(0x01020304u));
        QCOMPARE(parse_dotted_quad("255.255.255.255").value_or(0), 0xFFFFFFFFu);
        for (const char* bad :
             {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.4x", "1..2.3", "", "1.2.3.0004", " 1.2.3.4"})
            QVERIFY2(!parse_dotted_quad(bad), bad);
    }

    void host_cache_asks_the_resolver_once_and_remembers_nothing_that_failed() {
        int lookups = 0;
        HostCache cache([&](const std::string& name) -> std::optional<std::uint32_t> {
            ++lookups;
            if (name == "gw.example")
                return parse_dotted_quad("192.0.2.9");
            return std::nullopt;
        });
        QCOMPARE(cache.resolve("gw.example"), *parse_dotted_quad("192.0.2.9"));
        QCOMPARE(cache.resolve("gw.example"), *parse_dotted_quad("192.0.2.9"));
        QCOMPARE(lookups, 1);
        QCOMPARE(cache.resolve("nowhere.example"), kUnresolved);
        QCOMPARE(cache.size(), std::size_t{1});
        QCOMPARE(cache.resolve("192.0.2.9"), *parse_dotted_quad("192.0.2.9"));  // found by address
        QCOMPARE(lookups, 2);
    }

    void an_edit_onto_another_gateways_address_is_refused() {
        FakeApi api;
        api.add_gateway("192.0.2.9");
        api.add_gateway("other.example");
        const auto stored = list_gateways(api);
        HostCache cache([](const std::string& name) -> std::optional<std::uint32_t> {
            if (name == "gw.example")
                return parse_dotted_quad("192.0.2.9");
            return std::nullopt;
        });
        const VantaSecurityGateway before = stored[1];
        VantaSecurityGateway edited = before;
        set_field_text(edited.address, std::string_view("gw.example"));
        QVERIFY(address_taken(cache, stored, before, edited));
        set_field_text(edited.address, std::string_view("192.0.2.9"));
        QVERIFY(address_taken(cache, stored, before, edited));
        set_field_text(edited.address, std::string_view("198.51.100.1"));
        QVERIFY(!address_taken(cache, stored, before, edited));
        // The gateway being edited does not count against itself.
        QVERIFY(!address_taken(cache, stored, stored[0], stored[0]));
    }

    void shared_secrets_as_text_and_as_hex() {
        struct Case {
            std::string text;
            std::optional<Str> fault;
            std::size_t key_bytes;
        };
        const std::string hex40 = "0x" + std::string(40, 'a');
        const Case cases[] = {
            {std::string(20, 'k'), std::nullopt, 20},
            {std::string(19, 'k'), Str::KeyTooShort, 19},
            {hex40, std::nullopt, 20},
            {"0x" + std::string(38, 'a'), Str::KeyTooShort, 19},
            {"0x" + std::string(41, 'b'), std::nullopt, 20},  // the odd last digit is ignored
            {"0x00" + std::string(38, 'a'), Str::NullInSecret, 0},
            {"0xag" + std::string(38, 'a'), Str::InvalidHex, 0},
            {"0x00" + std::string(36, 'a') + "zz", Str::InvalidHex, 0},  // the later fault is told
            {"0x" + std::string(126, '1'), std::nullopt, 63},
        };
        for (const auto& c : cases) {
            char key[64];
            std::memset(key, 0x55, sizeof key);
            const auto fault = parse_shared_secret(c.text, key);
            QVERIFY2(fault == c.fault, c.text.c_str());
            if (!fault)
                QCOMPARE(strnlen(key, sizeof key), c.key_bytes);
        }
        char key[64];
        QVERIFY(!parse_shared_secret(hex40, key));
        QCOMPARE(static_cast<unsigned char>(key[0]), 0xAAu);
        QCOMPARE(key[20], '\0');
    }

    void the_gateway_page_reports_the_last_fault_and_keeps_an_existing_secret() {
        VantaSecurityGateway record = new_gateway_record({});
        QCOMPARE(field_string(record.ike.name), std::string("STRONG"));
        QCOMPARE(record.type, korvell::vantaapi::kGatewayOwnLine);
        QCOMPARE(static_cast<unsigned char>(record.sharedKey[0]), korvell::vantaapi::kUnsetKeyByte);

        GatewayForm form;
        QCOMPARE(save_gateway_form(form, true, record), std::optional(Str::InvalidAddress));
        form.address = QString(64, 'a');  // the record keeps 63 bytes
        QCOMPARE(save_gateway_form(form, true, record), std::optional(Str::InvalidAddress));
        form.address = "192.0.2.1";
        form.secret = "short";
        // The secret's fault is found later and replaces the empty phase-1 id's.
        QCOMPARE(save_gateway_form(form, true, record), std::optional(Str::KeyTooShort));
        form.secret = "a shared secret of some length";
        QCOMPARE(save_gateway_form(form, true, record), std::optional(Str::Phase1IdInvalid));
        form.phase1_id = "client";
        form.secret = "a shared secret of some length";
        form.download = false;
        form.auto_connect = true;
        QCOMPARE(save_gateway_form(form, true, record), std::nullopt);
        QCOMPARE(key_text(record), std::string("a shared secret of some length"));
        QCOMPARE(record.type, korvell::vantaapi::kGatewayOtherMake);
        QVERIFY(auto_connect(record));
        QCOMPARE(record.kept[2], std::uint8_t{0x80});

        // Modify: whatever the (masked) field holds, the stored key stays.
        form.secret = "0x00";
        QCOMPARE(save_gateway_form(form, false, record), std::nullopt);
        QCOMPARE(key_text(record), std::string("a shared secret of some length"));

        const auto cert = new_gateway_record("CN=alice,O=Example");
        QCOMPARE(cert.useCertificate, 1u);
        QCOMPARE(field_string(cert.localPhase1Id), std::string("CN=alice,O=Example"));
    }

    void ike_summary_names_one_algorithm_or_any() {
        VantaIkePolicy policy = default_ike_policy();
        policy.lifetime = 480;
        auto texts = ike_summary(policy, korvell::vantaapi::kGatewayOtherMake);
        QCOMPARE(texts[0], QString("SHA1"));
        QCOMPARE(texts[1], QString("3DES"));
        QCOMPARE(texts[2], QString("Group2"));
        QCOMPARE(texts[3], QString("480 minutes"));
        policy.enc = 32;
        policy.auth = 6;
        texts = ike_summary(policy, korvell::vantaapi::kGatewayOtherMake);
        QCOMPARE(texts[0], QString("Any"));
        QCOMPARE(texts[1], QString("AES_VERY_STRONG"));
        texts = ike_summary(policy, korvell::vantaapi::kGatewayOwnLine);
        QCOMPARE(texts[1], QString("Any"));
        QCOMPARE(texts[3], QString("480 minutes"));
    }

    void the_automatic_mask_follows_the_address() {
        struct Case {
            const char* address;
            const char* mask;
        };
        for (const Case c : {Case{"10.1.2.0", "255.255.255.0"}, Case{"10.0.0.0", "255.0.0.0"},
                             Case{"172.16.0.0", "255.255.0.0"}, Case{"192.168.1.0", "255.255.255.0"},
                             Case{"172.16.5.0", "255.255.255.0"}})
            QCOMPARE(automatic_mask(host(c.address), 0), host(c.mask));
    }

    void tunnel_texts_follow_the_table() {
        QCOMPARE(hash_text(1), QString("None"));
        QCOMPARE(hash_text(7), QString("Any"));
        QCOMPARE(cipher_text(16), QString("AES_STRONG"));
        QCOMPARE(compression_text(4), QString("Deflate"));
        QCOMPARE(group_text(2), QString("Group1"));
        QCOMPARE(tunnel_state_text(5), QString("Connected"));
        QCOMPARE(tunnel_state_text(4), QString("Connect on demand"));
        QCOMPARE(tunnel_state_text(1), QString("Disconnected"));
        VantaSecureTunnel tunnel;
        QCOMPARE(policy_name_text(tunnel), QString("Custom*"));
        const auto hidden = summarize(default_vpn_policy(), true);
        QCOMPARE(hidden.cipher, QString("Any"));
        QCOMPARE(hidden.protocol, QString("ESP"));
        QCOMPARE(hidden.volume, QString("2100000"));
    }

    void added_tunnels_reach_the_library_only_at_commit() {
        FakeApi api;
        api.add_gateway("192.0.2.1", {}, korvell::vantaapi::kGatewayOtherMake);
        api.add_tunnel("192.0.2.1", "10.1.0.0", "255.255.0.0");
        api.take_calls();
        TunnelList list;
        list.load(api, "192.0.2.1");
        QCOMPARE(list.items().size(), std::size_t{1});

        VantaSecureTunnel added;
        added.destination = *parse_dotted_quad("10.2.0.0");
        added.mask = *parse_dotted_quad("255.255.0.0");
        added.persistent = 1;
        list.add(added);
        list.add(added);
        QCOMPARE(list.remove(api, 2), std::nullopt);  // added and deleted: never sent
        QVERIFY(api.take_calls().empty());

        // The gateway's address changed before the commit: the tunnel follows it.
        const auto failures = list.commit(api, "192.0.2.77");
        QVERIFY(failures.empty());
        QCOMPARE(list_tunnels(api, "192.0.2.77").size(), std::size_t{1});
        QCOMPARE(list.commit(api, "192.0.2.77").size(), std::size_t{0});  // nothing new any more

        TunnelList again;
        again.add(added);
        QCOMPARE(again.commit(api, "192.0.2.77"), std::vector<Str>{Str::TunnelDefined});
    }

    void switching_to_download_removes_the_tunnels_that_are_not_up() {
        FakeApi api;
        api.add_gateway("192.0.2.1", {}, korvell::vantaapi::kGatewayOtherMake);
        api.add_tunnel("192.0.2.1", "10.1.0.0", "255.255.0.0", korvell::vantaapi::tunnel_state::Enabled);
        api.add_tunnel("192.0.2.1", "10.2.0.0", "255.255.0.0");
        TunnelList list;
        list.load(api, "192.0.2.1");
        VantaSecureTunnel added;
        added.destination = *parse_dotted_quad("10.3.0.0");
        added.mask = *parse_dotted_quad("255.255.0.0");
        added.persistent = 1;
        list.add(added);
        list.drop_for_download(api, "192.0.2.1");
        QCOMPARE(list.items().size(), std::size_t{2});  // the one up, and the new one
        QVERIFY(list.items().back().is_new);
        QCOMPARE(list_tunnels(api, "192.0.2.1").size(), std::size_t{1});
    }

    void custom_algorithm_values_are_named_and_kept() {
        QCOMPARE(custom_text(AlgorithmField::Hash, 3), QString("(MD5^NONE)*"));
        QCOMPARE(custom_text(AlgorithmField::Hash, 7), QString("(SHA1^MD5^NONE)*"));
        QCOMPARE(custom_text(AlgorithmField::Compression, 7), QString("(LZS^DEFLATE^NONE)*"));
        QCOMPARE(custom_text(AlgorithmField::Compression, 5), QString("(DEFLATE^NONE)*"));
        QCOMPARE(custom_text(AlgorithmField::Group, 6), QString("(GROUP2^GROUP1)*"));
        QCOMPARE(custom_text(AlgorithmField::Hash, 9), QString("(Unknown)*"));

        auto hash = vpn_hash_choices(3);
        QCOMPARE(hash.texts.at(hash.selected), QString("(MD5^NONE)*"));
        QCOMPARE(hash.value(), std::uint8_t{3});  // saved unchanged
        hash.selected = hash.texts.indexOf("MD5");
        QCOMPARE(hash.value(), std::uint8_t{2});
        QCOMPARE(vpn_hash_choices(0).texts.at(0), QString("None"));
        QCOMPARE(vpn_hash_choices(6).value(), std::uint8_t{6});
        QCOMPARE(vpn_cipher_choices(32).texts.at(vpn_cipher_choices(32).selected),
                 QString("AES_VERY_STRONG"));
        QCOMPARE(vpn_cipher_choices(5).value(), std::uint8_t{5});

        // IKE lists fall back to Any / GROUP2 instead of a custom entry.
        QCOMPARE(ike_hash_choices(7).texts.at(ike_hash_choices(7).selected), QString("Any"));
        QCOMPARE(ike_hash_choices(7).value(), std::uint8_t{6});
        QCOMPARE(ike_group_choices(9).value(), std::uint8_t{4});

        // No perfect forward secrecy: a "None" entry that stores the group as it was; off stores 1.
        const auto none = pfs_group_choices(0);
        QCOMPARE(none.texts.at(none.selected), QString("None"));
        QVERIFY(!pfs_on(0) && !pfs_on(1) && pfs_on(2) && pfs_on(6));
        QCOMPARE(pfs_group_choices(6).texts.at(pfs_group_choices(6).selected), QString("(GROUP2^GROUP1)*"));
    }
};

QTEST_GUILESS_MAIN(PageRulesTest)
#include "page_rules_test.moc"
