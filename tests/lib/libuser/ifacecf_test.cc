#include "lib/libuser/ifacecf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lib/libuser/config.h"
#include "lib/libuser/dictionary.h"
#include "lib/libuser/event.h"
#include "lib/libuser/paths.h"
#include "lib/libuser/qovl_msg.h"
#include "lib/libuser/render.h"
#include "log_sink.h"
#include "test_install.h"

namespace korvell::user {
namespace {

std::uint32_t dotted(const char* text) {
    return ntohl(::inet_addr(text));
}

TEST(IfaceSpec, ParsesAddressesRangesHostBitsPortsAndProtocols) {
    const struct {
        const char* text;
        const char* first;
        const char* last;
        std::uint16_t low, high, protocol;
    } cases[] = {
        {"10.0.0.0&8/80-90/tcp", "10.0.0.0", "10.0.0.255", 80, 90, 6},
        {"10.1.1.1-10.1.1.9", "10.1.1.1", "10.1.1.9", 0, 0, 0},
        {"10.2.0.0&32", "10.2.0.0", "255.255.255.255", 0, 0, 0},
        {"192.0.2.7", "192.0.2.7", "192.0.2.7", 0, 0, 0},
        {"192.0.2.7/53/UDP", "192.0.2.7", "192.0.2.7", 53, 53, 17},
        {"192.0.2.7/0/icmp", "192.0.2.7", "192.0.2.7", 0, 0, 1},
        {".local.", "255.255.255.255", "0.0.0.1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        iface_cf_spec spec;
        ASSERT_EQ(iface_cf_spec_parse(spec, c.text), 1) << c.text;
        EXPECT_EQ(spec.first_address, dotted(c.first)) << c.text;
        EXPECT_EQ(spec.last_address, dotted(c.last)) << c.text;
        EXPECT_EQ(ntohs(spec.low_port), c.low) << c.text;
        EXPECT_EQ(ntohs(spec.high_port), c.high) << c.text;
        EXPECT_EQ(spec.protocol, c.protocol) << c.text;
    }
    iface_cf_spec spec;
    for (const char* bad : {"10.0.0.1/80/sctp", "10.0.0.1-10.0.0", "10.0.0.1/99999", "", "10.0.0.1-"})
        EXPECT_EQ(iface_cf_spec_parse(spec, bad), 0) << bad;
}

TEST(IfaceSpec, TakesAServicesPortAndProtocol) {
    // The services database may lack a name on a bare system; "domain" is in every netbase.
    if (!std::filesystem::exists("/etc/services"))
        GTEST_SKIP() << "no services database";
    iface_cf_spec spec;
    ASSERT_EQ(iface_cf_spec_parse(spec, "192.0.2.7/domain/udp"), 1);
    EXPECT_EQ(ntohs(spec.low_port), 53);
    EXPECT_EQ(ntohs(spec.high_port), 53);
    EXPECT_EQ(spec.protocol, 17);
}

class InterfacesFile : public ::testing::Test {
  protected:
    void read(const std::string& contents) {
        test::write_file(path_interfaces_cf(), contents);
        cfg_file_ptr reader(cfg_open(path_interfaces_cf(), "r"));
        ASSERT_TRUE(reader);
        interfaces_cf_read(reader.get());
    }
    const iface_cf_record* find(const char* address) {
        for (const auto& r : iface_cf_live_table())
            if (r && r->address == ::inet_addr(address))
                return r.get();
        return nullptr;
    }
    std::vector<std::uint32_t> reported() {
        std::vector<std::uint32_t> ids;
        while (const auto message = sink_.next(std::chrono::milliseconds(300)))
            if (const auto view = MessageView::parse(*message))
                ids.push_back(view->message_id());
        return ids;
    }

    testing::LogSink sink_;
};

TEST_F(InterfacesFile, ReadsFlagsFiltersAndEntriesWithTheirRoles) {
    read(
        "# the machine's adapters\n"
        "lo0\r\n"
        "192.0.2.2:protect,multicast inputfilter=12 OutputFilter=3 10.0.0.0&8/80-90/tcp server protect "
        "10.1.1.1-10.1.1.9 client trust ias\n");
    const auto* plain = find("127.0.0.1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->flags, kIfaceIas | kIfaceInternal | kIfaceProtect);
    ASSERT_EQ(plain->entries.size(), 1U);
    EXPECT_EQ(plain->entries[0].flags, static_cast<std::uint32_t>(kSpecServer));
    EXPECT_EQ(plain->entries[0].first_address, 0U);

    const auto* marked = find("192.0.2.2");
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->flags, kIfaceProtect | kIfaceMulticast | kIfaceIas);
    EXPECT_EQ(marked->input_filter, 12);
    EXPECT_EQ(marked->output_filter, 3);
    ASSERT_EQ(marked->entries.size(), 2U);
    EXPECT_EQ(marked->entries[0].flags, kSpecServer | kSpecProtect);
    EXPECT_EQ(marked->entries[0].protocol, 6);
    EXPECT_EQ(marked->entries[1].flags, kSpecClient | kSpecTrust);
    EXPECT_EQ(marked->entries[1].last_address, dotted("10.1.1.9"));
}

TEST_F(InterfacesFile, ReportsUnknownInterfacesAndBadWordsAndReadsOn) {
    // Rendered as the log service renders them, with the build's own dictionaries.
    ASSERT_GE(translate_load_language(kLanguageEnUtf8, KORVELL_STAGE_DIR "/lang/en"), 1);
    translate_load_resources(kLanguageEnUtf8, KORVELL_STAGE_DIR "/lang/en");
    read(
        "nosuchadapter0: protect\n"
        "192.0.2.9: multicast 10.0.0.1/80/sctp dhcp\n"
        "192.0.2.10: dhcp\n");
    // The file, the reason, 1 and the line number, then the interface or the word.
    const auto pairs = [](int line, const char* what) {
        return ", item=" + path_interfaces_cf() +
               ", reason=file format, number=1, second number=" + std::to_string(line) + ", action=" + what;
    };
    std::map<std::uint32_t, std::vector<std::string>> lines;
    while (const auto message = sink_.next(std::chrono::milliseconds(300))) {
        const auto view = MessageView::parse(*message);
        ASSERT_TRUE(view);
        const auto text = translate_render_message(kLanguageEnUtf8, *view);
        lines[view->message_id()].push_back(text.value_or("<no text>"));
    }
    ASSERT_EQ(lines[4640297].size(), 1U);
    EXPECT_TRUE(lines[4640297][0].ends_with(pairs(1, "nosuchadapter0"))) << lines[4640297][0];
    ASSERT_EQ(lines[4640298].size(), 1U);
    EXPECT_TRUE(lines[4640298][0].ends_with(pairs(2, "10.0.0.1/80/sctp"))) << lines[4640298][0];
    const auto* cut = find("192.0.2.9");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->flags, static_cast<std::uint32_t>(kIfaceMulticast));  // "dhcp" came after the bad word
    const auto* next = find("192.0.2.10");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->flags, static_cast<std::uint32_t>(kIfaceDhcp));
}

TEST_F(InterfacesFile, StaysQuietAboutADynamicInterface) {
    test::write_file(path_config_cf(), "interface.dynamic.ppp7=1\n");
    config_cache_flush();
    read("ppp7: protect\n");
    const auto ids = reported();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 4640297U), 0);
}

TEST_F(InterfacesFile, KeepsUnchangedRecordsAcrossReads) {
    const std::string file = "192.0.2.2: multicast 10.0.0.0&8\n192.0.2.3: dhcp\n";
    read(file);
    const auto before = iface_cf_live_table();
    read(file);
    EXPECT_EQ(iface_cf_live_table()[0], before[0]);
    EXPECT_EQ(iface_cf_live_table()[1], before[1]);
    read("192.0.2.2: multicast 10.0.0.0&8\n192.0.2.3: portscan\n");
    EXPECT_EQ(iface_cf_live_table()[0], before[0]);
    EXPECT_NE(iface_cf_live_table()[1], before[1]);
    EXPECT_EQ(before[1]->flags,
              static_cast<std::uint32_t>(kIfaceDhcp));  // a holder still holds the old record
}

}  // namespace
}  // namespace korvell::user
