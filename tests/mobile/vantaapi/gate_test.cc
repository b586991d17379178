// The library's life cycle through its exported interface alone: a missing user, a service that
// does not run, and a second instance that must leave the first one's files alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mobile/vantaapi/vantaapi.h"
#include "platform/named_event.h"

namespace korvell::vantaapi {
namespace {

namespace fs = std::filesystem;

class Quiet final : public VantaUser {
  public:
    unsigned VantaPrompt(const char*, unsigned, char*) override { return rc::UserCanceled; }
    void VantaNotify(unsigned, void*) override {}
};

struct Install : ::testing::Test {
    Install() : dir(fs::temp_directory_path() / ("vantaapi-gate-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        ::setenv("VURIROZOD", dir.c_str(), 1);
    }
    ~Install() override {
        VantaShutdown();
        ::unsetenv("VURIROZOD");
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(Install, ANullUserChangesNothingAndAMissingServiceFailsUntilShutdown) {
    int state = -1;
    EXPECT_EQ(VantaInitialize(nullptr), rc::NullParameter);
    VantaGetVANTAAPISTATE(state);
    EXPECT_EQ(state, kStateNotInitialized);
    Quiet user;
    EXPECT_EQ(VantaInitialize(&user), rc::NotInitialized);
    VantaGetVANTAAPISTATE(state);
    EXPECT_EQ(state, kStateFailed);
    VantaSecurityGateway gateway;
    EXPECT_EQ(VantaGetNextSecurityGateway(&gateway), rc::NotInitialized);
    EXPECT_EQ(VantaShutdown(), rc::Success);
    VantaGetVANTAAPISTATE(state);
    EXPECT_EQ(state, kStateNotInitialized);
    EXPECT_EQ(VantaGetNextSecurityGateway(&gateway), rc::NoMoreData);
}

TEST_F(Install, ACertificateIsFoundByItsProfileSettingAndItsSubjectIsTaken) {
    char subject[kPhase1IdSize] = {};
    EXPECT_EQ(VantaFindCertificate(subject), rc::NoMoreData);
    // The two files as the certificate utilities write them.
    std::ofstream(dir / "entrust.cf")
        << "Entrust_client_ini_file=isakmp.ini\nEntrust_client_profile_file=user.epf\n";
    std::ofstream(dir / "my_dn.tmp") << "SUBJECT_DN=c=US, o=Lab, cn=client\nCA_DN=c=US, o=Lab, cn=ca\n";
    EXPECT_EQ(VantaFindCertificate(subject), rc::Success);
    EXPECT_STREQ(subject, "c=US, o=Lab, cn=client");
    fs::remove(dir / "entrust.cf");
    fs::remove(dir / "my_dn.tmp");
}

TEST_F(Install, ASecondInstanceAnswersFiveAndLeavesTheFirstOnesPolicyFiles) {
    auto state_event =
        platform::NamedEvent::create("CorvexDaemonStateEvent", platform::EventReset::Manual, true);
    auto toggle_event =
        platform::NamedEvent::create("CorvexDaemonToggleEvent", platform::EventReset::Auto, false);
    ASSERT_TRUE(state_event && toggle_event);
    // The first instance: another process holds the mutex and has written its files.
    auto first = platform::NamedMutex::create("_tervane_mutex");
    ASSERT_TRUE(first);
    std::ofstream(dir / "vpnsp.cf") << "SP_HANDLE 1\r\n";
    Quiet user;
    EXPECT_EQ(VantaInitialize(&user), rc::OneInstance);
    int module = 0;
    VantaGetVANTAAPIMODULE(module);
    EXPECT_EQ(module, static_cast<int>(rc::ModuleVantaapi));
    EXPECT_TRUE(fs::exists(dir / "vpnsp.cf"));
    EXPECT_STREQ(VantaText(rc::OneInstance),
                 "Only one instance of this application may be active at a time.");
    EXPECT_EQ(VantaShutdown(), rc::Success);
    EXPECT_TRUE(fs::exists(dir / "vpnsp.cf"));
}

// A library answers for a driver it cannot reach; it neither ends nor blocks its caller.
TEST_F(Install, AnUnreachableDriverIsAnsweredSixteenAndTheCallerGoesOn) {
    EXPECT_EXIT(std::_Exit(static_cast<int>(VantaOpenDriver())), ::testing::ExitedWithCode(rc::DriverMissing),
                "");
    EXPECT_EQ(VantaOpenDriver(), rc::DriverMissing);
    int module = 0;
    VantaGetVANTAAPIMODULE(module);
    EXPECT_EQ(module, static_cast<int>(rc::ModuleDriver));
    EXPECT_EQ(VantaCloseDriver(), rc::Success);
}

}  // namespace
}  // namespace korvell::vantaapi
