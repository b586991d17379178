#include "lib/libbundle/autoconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bundle_fixture.h"
#include "lib/libbundle/errors.h"

namespace korvell::bundle {
namespace {

namespace fs = std::filesystem;
using testing::bytes;

// A decrypted bundle whose autoconfig entry is `text` as given.
Bundle plain_bundle(std::string_view text, const std::vector<Entry>& files = {}) {
    return layout_bundle(text, files);
}

std::string lines(std::initializer_list<std::string_view> each) {
    std::string text;
    for (const auto line : each) {
        text += line;
        text += '\0';
    }
    return text;
}

TEST(BundleVersion, ComparesNumberByNumberAndRefusesMalformedLines) {
    const struct {
        std::string line;
        int result;
        Version found;
        int comparison;
    } cases[] = {
        {"VERSION 6.6.0 ", 0, {6, 6, 0}, 0},
        {"VERSION 6.10.0", 0, {6, 10, 0}, -1},
        {"version 6.5.99999 ", 0, {6, 5, 99999}, 1},
        {"VERSION {5.0.0}", 0, {5, 0, 0}, 1},
        {"VERSION 123456.0.0", 1, {}, 0},
        {"VERSION 6.6", 1, {}, 0},
        {"VERSION 6.6.0.1", 1, {}, 0},
        {"VERSION 6..0", 1, {}, 0},
        {"VERSION 6.x.0", 1, {}, 0},
        {"VERSION -6.6.0", 1, {}, 0},
        {"VERSIONS 6.6.0", 1, {}, 0},
        {"VERSION", 1, {}, 0},
        {"", 1, {}, 0},
        {"VERSION 6.6.0 " + std::string(kMaxLineLength, ' '), 1, {}, 0},
    };
    for (const auto& c : cases) {
        Version found{};
        int comparison = 7;
        EXPECT_EQ(bundle_get_version(plain_bundle(lines({c.line})), {6, 6, 0}, found, comparison), c.result)
            << c.line;
        if (c.result == 0) {
            EXPECT_EQ(found, c.found) << c.line;
            EXPECT_EQ(comparison, c.comparison) << c.line;
        }
    }
}

TEST(BundleVersion, NeedsTheLineToEndInsideTheEntry) {
    Bundle bundle = plain_bundle("VERSION 6.6.0");
    EXPECT_EQ(bundle.back(), 0);  // padding follows the entry, but it is not part of the text
    Version found{};
    int comparison = 0;
    EXPECT_EQ(bundle_get_version(bundle, {6, 6, 0}, found, comparison), 1);
}

TEST(BundleGateways, ReadsTheWritersLinesInEveryMethod) {
    const GatewayLine written[] = {
        {"192.0.2.1", "gw.example", "KEY", "client@example", "my key"},
        {"198.51.100.7", "", "CERT", "O=Example, CN=me", "ignored"},
        {"203.0.113.9", "gw3", "BOTH", "c3", ""},
    };
    GatewayList list;
    ASSERT_EQ(bundle_get_gateways(plain_bundle(autoconfig_text(kWriterVersion, written)), list), 0);
    ASSERT_EQ(list.gateways.size(), 3U);
    const auto& key = list.gateways[0];
    EXPECT_EQ(key.server_address, "192.0.2.1");
    EXPECT_EQ(key.server_phase1, "gw.example");
    EXPECT_EQ(key.auth_method, "KEY");
    EXPECT_EQ(key.client_phase1, "client@example");
    EXPECT_EQ(key.client_key, "my key");
    EXPECT_EQ(list.gateways[1].server_phase1, "");
    EXPECT_EQ(list.gateways[1].client_phase1, "O=Example, CN=me");
    EXPECT_EQ(list.gateways[1].client_key, "");
    EXPECT_EQ(list.gateways[2].client_key, "");
    bundle_free_gateways(list);
    EXPECT_TRUE(list.gateways.empty());
}

TEST(BundleGateways, TakesBracesSmallLettersAndUnknownKeys) {
    GatewayList list;
    const auto text =
        lines({"VERSION 6.6.0 ", "gateway SERVER_IP_ADDR\t10.0.0.1 COLOUR {dark blue} CLIENT_KEY {a{b}c}  ",
               "Gateway server_ip_addr x SERVER_PHASE1"});
    ASSERT_EQ(bundle_get_gateways(plain_bundle(text), list), 0);
    ASSERT_EQ(list.gateways.size(), 2U);
    EXPECT_EQ(list.gateways[0].server_address, "10.0.0.1");
    EXPECT_EQ(list.gateways[0].client_key, "a{b}c");
    EXPECT_FALSE(list.gateways[0].server_phase1);
    EXPECT_FALSE(list.gateways[1].server_address);  // keys are compared exactly
    EXPECT_EQ(list.gateways[1].server_phase1, "");  // a key without its value at the line's end
}

TEST(BundleGateways, FailsTheWholeTextOnAMalformedLine) {
    const std::string version = "VERSION 6.6.0 ";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"another first word", lines({version, "GATEWAY SERVER_IP_ADDR a", "USER x"})},
        {"an open brace", lines({version, "GATEWAY CLIENT_KEY {a{b}"})},
        {"an empty line", lines({version, "", "GATEWAY SERVER_IP_ADDR a"})},
        {"a long line", lines({version, "GATEWAY CLIENT_KEY " + std::string(kMaxLineLength, 'k')})},
        {"a line without its zero byte", lines({version}) + "GATEWAY SERVER_IP_ADDR a"},
        {"no first line", "VERSION 6.6.0"},
    };
    for (const auto& c : cases) {
        GatewayList list;
        EXPECT_EQ(bundle_get_gateways(plain_bundle(c.text), list), 1) << c.what;
    }
}

TEST(BundleEntries, AreBoundedByTheBuffer) {
    Bundle bundle = plain_bundle(lines({"VERSION 6.6.0 "}), {{"a", bytes("xyz")}});
    ASSERT_TRUE(read_entries(bundle, 1));
    EXPECT_FALSE(read_entries(bundle, 2));  // a file count beyond the entries
    EXPECT_FALSE(read_entries(bundle, 0xFFFFFFFF));

    // The attached file's length word, raised past the end.
    const std::size_t length_at = kHeaderSize + kAutoconfigName.size() + 1 + 4 + 15 + 2;
    Bundle long_entry = bundle;
    long_entry[length_at] = 0xFF;
    EXPECT_FALSE(read_entries(long_entry, 1));
    Bundle long_first = bundle;
    long_first[kHeaderSize + kAutoconfigName.size() + 1 + 3] = 0x7F;
    Version found{};
    int comparison = 0;
    GatewayList list;
    EXPECT_EQ(bundle_get_version(long_first, {6, 6, 0}, found, comparison), 1);
    EXPECT_EQ(bundle_get_gateways(long_first, list), 1);

    // A name of 1024 characters is allowed; 1025 is not, nor one without its zero byte.
    const std::string longest(kMaxNameLength, 'n');
    EXPECT_TRUE(read_entries(plain_bundle("", {{longest, {}}}), 1));
    EXPECT_FALSE(read_entries(plain_bundle("", {{longest + "n", {}}}), 1));
    Bundle unterminated(kHeaderSize + 8, 'n');
    EXPECT_FALSE(read_entries(unterminated, 0));
    EXPECT_FALSE(read_entries(Bundle(10, 0), 0));
}

TEST(TokenReader, WithoutSeparatorsEndsAtTheTextAndStopsAtABrace) {
    TokenReader reader("  one{two three}  ", "");
    std::string token;
    ASSERT_TRUE(reader.next(token));
    EXPECT_EQ(token, "one");
    ASSERT_TRUE(reader.next(token));
    EXPECT_EQ(token, "two three");
    EXPECT_FALSE(reader.next(token));

    TokenReader with("a {} ", kLineSeparators);
    ASSERT_TRUE(with.next(token));
    EXPECT_EQ(token, "a");
    ASSERT_TRUE(with.next(token));
    EXPECT_EQ(token, "");
    EXPECT_TRUE(with.next(token));  // at the end, with separators: an empty token
    EXPECT_EQ(token, "");
}

TEST(AutoconfigWriter, WritesOneLineForEachAddressGrantedToTheUserOrAGroup) {
    const GatewayDefinition gateways[] = {{"hq", "192.0.2.1", "hq.example"},
                                          {"branch", "198.51.100.2", ""},
                                          {"hq-again", "192.0.2.1", "other"},
                                          {"lab", "203.0.113.3", "lab"}};
    const Grantee user{"Alice", {"staff"}, "KEY", "alice@example", "her key"};
    const Grant grants[] = {{"USER", "alice", "hq"},       {"USERGROUP", "staff", "branch"},
                            {"USER", "alice", "hq-again"}, {"USER", "bob", "lab"},
                            {"USERGROUP", "Staff", "lab"}, {"GROUP", "staff", "lab"}};
    std::string text;
    ASSERT_EQ(autoconfig_for_user(grants, gateways, user, text), 0);
    GatewayList list;
    ASSERT_EQ(bundle_get_gateways(plain_bundle(text), list), 0);
    ASSERT_EQ(list.gateways.size(), 2U);
    EXPECT_EQ(list.gateways[0].server_phase1, "hq.example");
    EXPECT_EQ(list.gateways[1].server_address, "198.51.100.2");
    EXPECT_EQ(list.gateways[1].server_phase1, "198.51.100.2");
    EXPECT_EQ(list.gateways[1].client_key, "her key");

    const Grant missing[] = {{"USER", "ALICE", "nowhere"}};
    EXPECT_EQ(autoconfig_for_user(missing, gateways, user, text), NoNetentMatch);
    EXPECT_EQ(autoconfig_for_user(std::span(grants).subspan(3), gateways, user, text), NoGatewayAccess);
}

class ExtractFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = testing::scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path directory_;
};

TEST_F(ExtractFiles, WritesEachAttachedFileOverAnOldOne) {
    std::ofstream(directory_ / "ca.pem") << "an older and longer certificate";
    const Bundle bundle = plain_bundle(lines({"VERSION 6.6.0 "}), {{"ca.pem", bytes("new")}, {"empty", {}}});
    ASSERT_EQ(bundle_extract_files(bundle, 1, directory_.string()), 0);
    EXPECT_EQ(contents(directory_ / "ca.pem"), "new");
    EXPECT_TRUE(fs::exists(directory_ / "empty"));
    EXPECT_EQ(fs::file_size(directory_ / "empty"), 0U);
    EXPECT_EQ(bundle_extract_files(bundle, 0, directory_.string()), 1);
    EXPECT_EQ(bundle_extract_files(bundle, 1, (directory_ / "none").string()), CantOpenFile);
}

TEST_F(ExtractFiles, RefusesNamesThatLeaveTheDirectoryAndWritesNothing) {
    for (const char* name : {"", ".", "..", "../up", "sub/file", "sub\\file", "/etc/passwd"}) {
        const Bundle bundle = plain_bundle("", {{"first", bytes("1")}, {name, bytes("x")}});
        EXPECT_EQ(bundle_extract_files(bundle, 1, directory_.string()), 1) << name;
    }
    EXPECT_TRUE(fs::is_empty(directory_));
    Bundle counted = plain_bundle("", {{"first", bytes("1")}});
    counted[offsetof(Header, file_count)] = 2;
    EXPECT_EQ(bundle_extract_files(counted, 1, directory_.string()), 1);
    EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(ExtractFiles, FollowsNoLink) {
    const fs::path target = testing::scratch() / "outside";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, directory_ / "ca.pem");
    const Bundle bundle = plain_bundle("", {{"ca.pem", bytes("overwritten")}});
    EXPECT_EQ(bundle_extract_files(bundle, 1, directory_.string()), CantOpenFile);
    EXPECT_EQ(contents(target), "keep");
    fs::create_directory_symlink(directory_, testing::scratch() / "linked");
    EXPECT_EQ(bundle_extract_files(bundle, 1, (testing::scratch() / "linked").string()), CantOpenFile);
    fs::remove(testing::scratch() / "linked");
}

}  // namespace
}  // namespace korvell::bundle
