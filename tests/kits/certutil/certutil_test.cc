// The certificate utilities over real profiles: login to the default and to a user's own profile,
// the files that choose the profile, the certificate record and the CRL mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../kmpapi32/test_pki.h"
#include "kits/certutil/certutil.h"
#include "lib/libuser/config.h"
#include "lib/libuser/paths.h"

namespace korvell::certutil {
namespace {

namespace fs = std::filesystem;

const fs::path& root() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "korvell-certutil-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        ::setenv("VURIROZOD", pattern.c_str(), 1);
        return fs::path(pattern);
    }();
    return made;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream whole;
    whole << in.rdbuf();
    return whole.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The install directory is made before any path is built, and removed after the last test.
class InstallDirectory : public ::testing::Environment {
  public:
    void SetUp() override { root(); }
    void TearDown() override { fs::remove_all(root()); }
};
[[maybe_unused]] const auto* installed = ::testing::AddGlobalTestEnvironment(new InstallDirectory);

kmp::Pki& pki() {
    static kmp::Pki shared;
    return shared;
}

// Each test starts from an install directory that holds the default files the install makes.
class Profiles : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(root()))
            fs::remove_all(entry.path());
        user::config_cache_flush();
        util_free_crl_mirror();
        ASSERT_EQ(
            std::system(("bash " KORVELL_SOURCE_DIR "/dist/make-default-profile " + root().string()).c_str()),
            0);
    }
    void TearDown() override { util_relogin_entrust(nullptr); }

    // A user's own profile in the configuration directory, protected by "secret".
    std::string own_profile(const char* name, const kmp::Pki::Extensions& extensions = {}, long serial = 0,
                            long days_from_now = 0) {
        const std::string made =
            pki().profile(root(), name, days_from_now, nullptr, extensions, "secret", serial);
        const std::string file = std::string(name) + ".epf";
        fs::rename(made, root() / file);
        return file;
    }
};

TEST(Numbers, DecimalTextsAndTimeDifferences) {
    struct Case {
        const char* text;
        int accepted;
        std::int32_t value;
    };
    for (const Case& c : {Case{"0", 1, 0}, Case{"2147483647", 1, 2147483647}, Case{"", 0, 7},
                          Case{"12a", 0, 7}, Case{"-1", 0, 7}, Case{"2147483648", 0, 7}, Case{" 1", 0, 7}}) {
        std::int32_t value = 7;
        EXPECT_EQ(util_parse_int(c.text, &value), c.accepted) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(util_parse_int(nullptr, nullptr), 0);
    TimeValue out;
    util_time_diff(&out, {5, 100}, {3, 900});
    EXPECT_EQ(out.seconds, 1);
    EXPECT_EQ(out.microseconds, 999200);
    util_time_diff(&out, {3, 900}, {5, 100});
    EXPECT_EQ(out.seconds, -1);
    EXPECT_EQ(out.microseconds, -999200);
}

TEST(ErrorTexts, KitResultsReadAsTheConsoleShowsThem) {
    char text[kErrorSize];
    EXPECT_STREQ(util_entrust_error_text(kmp::result::WrongPassword, text),
                 "Entrust error (-160). Incorrect Password supplied");
    EXPECT_EQ(std::string(util_entrust_error_text(kmp::result::HashCheckFailed, text))
                  .rfind("Entrust error (-152). MAC check failed.", 0),
              0u);
    EXPECT_STREQ(util_entrust_error_text(kmp::result::CertificateExpired, text),
                 kmp::IKMPGetErrString(kmp::result::CertificateExpired));
}

TEST_F(Profiles, TheInstalledDefaultProfileIsTheGroupsAndOpensWithTheDefaultPassword) {
    EXPECT_EQ(mode_of(root() / "isakmp.epf"), 0640u);
    EXPECT_EQ(mode_of(root() / "isakmp.ini"), 0640u);
    EXPECT_EQ(util_is_default_entrust(), 1);
    ASSERT_EQ(util_relogin_entrust(""), 0) << util_get_error();
    EXPECT_NE(util_session(), nullptr);
    CertInfo mine, ca;
    ASSERT_EQ(util_get_my_certificate(&mine), 0);
    ASSERT_EQ(util_get_ca_certificate(&ca), 0);
    EXPECT_STREQ(mine.subject_dn, ca.subject_dn);
    // Another install draws another key.
    const std::string first = read_file(root() / "isakmp.epf");
    fs::remove(root() / "isakmp.epf");
    ASSERT_EQ(
        std::system(("bash " KORVELL_SOURCE_DIR "/dist/make-default-profile " + root().string()).c_str()), 0);
    EXPECT_NE(read_file(root() / "isakmp.epf"), first);
}

TEST_F(Profiles, TheInstallFollowsNoLinkPlantedInTheGroupsDirectory) {
    // The group may write the directory: a dangling link in a file's place must not make root
    // write, or give to the group, the file that it names.
    const fs::path outside = root().string() + "-outside";
    fs::remove(outside);
    fs::remove(root() / "isakmp.ini");
    fs::create_symlink(outside, root() / "isakmp.ini");
    ASSERT_EQ(
        std::system(("bash " KORVELL_SOURCE_DIR "/dist/make-default-profile " + root().string()).c_str()), 0);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::is_symlink(root() / "isakmp.ini"));
    EXPECT_EQ(mode_of(root() / "isakmp.ini"), 0640u);
}

TEST_F(Profiles, TheDefaultPasswordIsASetting) {
    // The install reads the setting as the daemons' reader does, which the login below uses: each
    // form of the line gives the profile the password that the login tries.
    struct Case {
        const char* config;
        const char* password;
    };
    // The last case stays for the rest of the test.
    const Case cases[] = {
        {"  IKEHOSTD.Default_Profile_Password \t=   another default \t\r\n", "another default"},
        {"ikehostd.default_profile_password = \"an \\\"escaped\\\" \\101\\n\\\\ one\"\n",
         "an \"escaped\" A\n\\ one"},
        {"# ikehostd.default_profile_password = commented\nikehostd.default_profile_password = first\n"
         "ikehostd.default_profile_password = second\n",
         "first"},
        {"ikehostd.default_profile_password=\n", ""},
        {"ikehostd.default_profile_passwords = not this key\n", "P4rtridgeW1ng"},
        {"{ no-such-host\nikehostd.default_profile_password = in a section for another host\n",
         "P4rtridgeW1ng"},
        {"ikehostd.default_profile_password=another default\n", "another default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        write_file(root() / "config.cf", c.config);
        user::config_cache_flush();
        fs::remove(root() / "isakmp.epf");
        ASSERT_EQ(
            std::system(("bash " KORVELL_SOURCE_DIR "/dist/make-default-profile " + root().string()).c_str()),
            0);
        EXPECT_EQ(default_password(), c.password);
        EXPECT_EQ(util_relogin_entrust(nullptr), 0) << util_get_error();
    }
    EXPECT_NE(util_relogin_entrust("P4rtridgeW1ng"), 0);
    EXPECT_NE(std::string(util_get_error()).find("Incorrect Password supplied"), std::string::npos);
    // The setting is no password for another profile.
    const std::string own = own_profile("alice");
    ASSERT_EQ(util_write_entrust_cf("isakmp.ini", own.c_str()), 0);
    EXPECT_EQ(util_relogin_entrust("another default"), -1);
    EXPECT_EQ(std::string(util_get_error()),
              "Cannot use default password for .epf file " + (root() / own).string());
}

TEST_F(Profiles, AnOwnProfileIsConfiguredWithItsPasswordAndResetToTheDefault) {
    const std::string own = own_profile("alice");
    fs::permissions(root() / own, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
    // A wrong password: the kit's text, and entrust.cf already names the profile.
    EXPECT_EQ(util_configure_entrust("wrong", own.c_str()), -1);
    EXPECT_NE(std::string(util_get_error()).find("Entrust error (-160). Incorrect Password supplied"),
              std::string::npos)
        << util_get_error();
    EXPECT_EQ(util_is_default_entrust(), 0);
    // An empty password is the default one, which another profile refuses without asking the kit.
    EXPECT_EQ(util_relogin_entrust(""), -1);
    EXPECT_EQ(std::string(util_get_error()),
              "Cannot use default password for .epf file " + (root() / own).string());

    ASSERT_EQ(util_configure_entrust("secret", own.c_str()), 0) << util_get_error();
    EXPECT_EQ(mode_of(root() / own), 0600u);
    EXPECT_EQ(
        read_file(root() / "entrust.cf"),
        "# Entrust.cf\n#\n#---------------------------------------------------+\n# Default settings\n#\n"
        "#Entrust_client_ini_file=isakmp.ini\n#Entrust_client_profile_file=isakmp.epf\n"
        "#Entrust_client_password=\n#\n# End Default settings\n"
        "#---------------------------------------------------+\n#\nEntrust_client_ini_file=isakmp.ini\n"
        "Entrust_client_profile_file=alice.epf\nEntrust_client_password=\n");
    EXPECT_EQ(read_file(root() / "my_dn.tmp"), "SUBJECT_DN=o=Test, cn=alice\nCA_DN=o=Test, cn=Test CA\n");
    EXPECT_EQ(util_is_default_entrust(), 0);

    ASSERT_EQ(util_reset_entrust_default(), 0) << util_get_error();
    EXPECT_EQ(util_is_default_entrust(), 1);
    EXPECT_EQ(read_file(root() / "my_dn.tmp").rfind("SUBJECT_DN=o=Korvell Client VPN, cn=", 0), 0u);
    // Naming the default files outright is the default too.
    ASSERT_EQ(util_write_entrust_cf("isakmp.ini", "isakmp.epf"), 0);
    EXPECT_EQ(util_is_default_entrust(), 1);
}

TEST_F(Profiles, AProfileWhoseOwnCertificateHasExpiredStillLogsIn) {
    // The kit reports that as a warning only.
    const std::string own = own_profile("old", {}, 0, -10);
    ASSERT_EQ(util_configure_entrust("secret", own.c_str()), 0) << util_get_error();
    EXPECT_NE(util_session(), nullptr);
}

TEST_F(Profiles, MissingFilesAndNamesThatWouldAddLinesAreRefused) {
    EXPECT_EQ(util_configure_entrust("secret", "nobody.epf"), -1);
    EXPECT_NE(std::string(util_get_error()).find((root() / "nobody.epf").string()), std::string::npos);
    EXPECT_EQ(util_configure_entrust(nullptr, "nobody.epf"), -1);
    // Only files of the configuration directory, and never another file's rights.
    write_file(root() / "elsewhere", "x");
    fs::permissions(root() / "elsewhere", fs::perms::owner_all | fs::perms::group_read);
    fs::create_directory(root() / "sub");
    for (const char* name : {"../elsewhere", "sub/../elsewhere", "/etc/passwd"}) {
        EXPECT_EQ(util_configure_entrust("secret", name), -1) << name;
        EXPECT_NE(std::string(util_get_error()).find("Invalid file name"), std::string::npos);
    }
    EXPECT_EQ(mode_of(root() / "elsewhere"), 0740u);
    EXPECT_EQ(util_write_entrust_cf("isakmp.ini", "x.epf\nEntrust_client_ini_file=/etc/passwd"), -1);
    EXPECT_FALSE(fs::exists(root() / "entrust.cf"));
    fs::remove(root() / "isakmp.ini");
    EXPECT_EQ(util_relogin_entrust(""), -1);
    EXPECT_NE(std::string(util_get_error()).find((root() / "isakmp.ini").string()), std::string::npos);
    EXPECT_EQ(util_get_my_certificate(nullptr), -1);
    EXPECT_STREQ(util_get_error(), "You must call function util_login_entrust() first");
}

TEST_F(Profiles, TheCertificateRecordHoldsNamesSerialPoliciesAndAltNamesThatFit) {
    std::string many =
        "email:alice@example.test,DNS:alice.example.test,IP:192.0.2.7,URI:http://example.test/a";
    for (int i = 0; i < 60; ++i)
        many += ",DNS:host" + std::to_string(i) + ".a-rather-long-domain-name.example.test";
    const std::string own =
        own_profile("alice",
                    {{NID_subject_alt_name, many},
                     {NID_crl_distribution_points, "URI:http://crl.example.test/test.crl"},
                     {NID_certificate_policies, "1.2.3.4,1.2.3.5"}},
                    0x123456789AL);
    ASSERT_EQ(util_configure_entrust("secret", own.c_str()), 0) << util_get_error();
    CertInfo info;
    ASSERT_EQ(util_get_my_certificate(&info), 0) << util_get_error();
    EXPECT_STREQ(info.version, "3");
    EXPECT_STREQ(info.subject_dn, "o=Test, cn=alice");
    EXPECT_STREQ(info.issuer_dn, "o=Test, cn=Test CA");
    EXPECT_STREQ(info.subject_cn, "alice");
    EXPECT_STREQ(info.subject_email, "alice@example.test");
    EXPECT_STREQ(info.distr_point, "http://crl.example.test/test.crl");
    EXPECT_STREQ(info.sign_algorithm, "RSA");
    EXPECT_EQ(std::strlen(info.not_valid_before), 24u);
    EXPECT_EQ(info.num_alt_names, 64u);
    const std::string names = info.altnames_list;
    EXPECT_EQ(
        names.rfind(" 0:rfc822NameCid = alice@example.test   1:dNSNameCid = alice.example.test   "
                    "2:iPAddressCid = 192.0.2.7   3:uniformResourceIdentifierCid = http://example.test/a  ",
                    0),
        0u);
    EXPECT_LT(names.size(), sizeof(info.altnames_list));
    EXPECT_EQ(names.find("63:"), std::string::npos);
    EXPECT_STREQ(info.serial_number, "123456789A");
    EXPECT_EQ(info.num_OIDs, 2u);
    EXPECT_STREQ(info.OIDs_list, " 0:1.2.3.4   1:1.2.3.5  ");
    EXPECT_EQ(std::strlen(info.fingerprint), 59u);
    EXPECT_GT(std::strlen(info.public_key), 0u);
}

TEST_F(Profiles, TheCrlMirrorIsReadWholeThenWrittenOnceInItsOwnForm) {
    const std::string own = own_profile("bob");
    const fs::path mirror = root() / "bob_mirror.cpb";
    write_file(mirror,
               "LDAP_IP=10.0.0.1 CRL_DP={cn=CRL2} SUBJECT={o=Test, cn=zed}\n\n"
               "LDAP_IP=x CRL_DP={cn=CRL1} SUBJECT={o=Test, cn=amy}\n"
               "LDAP_IP=y CRL_DP={cn=other} SUBJECT={o=Test, cn=zed}\n");
    ASSERT_EQ(util_configure_entrust("secret", own.c_str()), 0) << util_get_error();
    EXPECT_EQ(util_crl_mirror_size(), 2u);
    ASSERT_NE(util_crl_mirror_find("o=Test, cn=zed"), nullptr);
    EXPECT_EQ(util_crl_mirror_find("o=Test, cn=zed")->distribution_point, "cn=CRL2");
    EXPECT_EQ(read_file(mirror),
              "LDAP_IP=<unknown> CRL_DP={cn=CRL1} SUBJECT={o=Test, cn=amy}\n"
              "LDAP_IP=<unknown> CRL_DP={cn=CRL2} SUBJECT={o=Test, cn=zed}\n");

    // A field that does not fit, is unclosed or holds an apostrophe makes the file unusable.
    for (const std::string& bad : {"LDAP_IP=x CRL_DP={" + std::string(64, 'p') + "} SUBJECT={o=Test}\n",
                                   "LDAP_IP=x CRL_DP={cn=CRL} SUBJECT={" + std::string(256, 's') + "}\n",
                                   std::string("LDAP_IP=x CRL_DP={cn=CRL} SUBJECT={o=O'Brien}\n"),
                                   std::string("LDAP_IP=x CRL_DP={cn=CRL\n"),
                                   "LDAP_IP=x CRL_DP={cn=CRL} SUBJECT={" + std::string(2000, 's') + "}\n"}) {
        write_file(mirror, bad);
        EXPECT_EQ(util_relogin_entrust("secret"), -1) << bad;
        EXPECT_NE(std::string(util_get_error()).find("Invalid file format for file " + mirror.string()),
                  std::string::npos)
            << util_get_error();
        EXPECT_EQ(read_file(mirror), bad);
    }
    // No mirror file is no failure.
    fs::remove(mirror);
    EXPECT_EQ(util_relogin_entrust("secret"), 0) << util_get_error();
    EXPECT_EQ(util_crl_mirror_size(), 0u);
    // The name is cut in its last component only.
    EXPECT_EQ(crl_mirror_path("/etc/korvell.d/user.v2.epf"), "/etc/korvell.d/user_mirror.cpb");
    EXPECT_EQ(crl_mirror_path("/etc/korvell.d/user"), "/etc/korvell.d/user_mirror.cpb");
}

TEST_F(Profiles, TheEarlierLayoutIsConvertedOnlyWhenAllItsFilesExist) {
    EXPECT_EQ(util_convert_entrust_config(), 0);
    EXPECT_FALSE(fs::exists(root() / "entrust.cf"));
    for (const char* name : {"isakmp_tervane.ini", "isakmp_tervane.epf", "isakmp_tervane.pas"})
        write_file(root() / name, "x\n");
    EXPECT_EQ(util_convert_entrust_config(), 0);
    const std::string text = read_file(root() / "entrust.cf");
    EXPECT_NE(text.find("\nEntrust_client_ini_file=isakmp_tervane.ini\n"), std::string::npos);
    EXPECT_NE(text.find("\nEntrust_client_profile_file=isakmp_tervane.epf\n"), std::string::npos);
}

}  // namespace
}  // namespace korvell::certutil
