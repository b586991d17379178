// The dial-up layer against a scripted NetworkManager on a private bus.
#include "platform/dialup.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/nm_standin.h"

namespace korvell::platform {
namespace {

using testing::eventually;
using testing::StandInNetworkManager;

constexpr const char* kScript = R"({"connections": [
  {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"},
  {"id": "Office ISDN", "type": "pppoe", "username": "bob", "password_flags": 2, "dial": "fail"},
  {"id": "Wired", "type": "802-3-ethernet"},
  {"id": "Modem", "type": "cdma", "number": "#777", "connected": true, "address": "198.51.100.7",
   "device": "ttyUSB1"},
  {"id": "Serial", "type": "gsm", "device": "ttyACM0", "step": 150},
  {"id": "Lingering", "type": "gsm", "device": "ttyUSB2", "connected": true, "linger": 100}
]})";

class DialUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(manager.ready());
        dialup = DialUp::open(manager.address());
        ASSERT_NE(dialup, nullptr);
    }
    StandInNetworkManager manager{kScript};
    std::unique_ptr<DialUp> dialup;
};

TEST(DialUpAbsent, IsUnavailableWithoutNetworkManagerOnTheBus) {
    const testing::PrivateBus bus;
    EXPECT_EQ(DialUp::open(bus.address()), nullptr);
    EXPECT_EQ(DialUp::open("unix:path=/nonexistent/bus"), nullptr);
}

TEST_F(DialUpTest, ListsDialEntriesWithTheirParametersAndSavedPasswords) {
    EXPECT_EQ(dialup->entries(),
              (std::vector<std::string>{"Mobile", "Office ISDN", "Modem", "Serial", "Lingering"}));
    const auto mobile = dialup->params("Mobile");
    ASSERT_TRUE(mobile);
    EXPECT_EQ(mobile->phone_number, "*99#");
    EXPECT_EQ(mobile->user_name, "ann");
    EXPECT_EQ(mobile->password, "s3cret");
    EXPECT_TRUE(mobile->password_saved);
    EXPECT_EQ(mobile->configured_address, "");  // the server gives it
    EXPECT_EQ(dialup->params("Modem")->configured_address, "198.51.100.7");
    EXPECT_EQ(dialup->params("mobile")->password, "s3cret");  // entries are named without regard to case
    const auto office = dialup->params("Office ISDN");
    ASSERT_TRUE(office);
    EXPECT_EQ(office->user_name, "bob");
    EXPECT_FALSE(office->password_saved);  // the service does not keep it
    // The device is the interface the entry names, else the one the service would take.
    EXPECT_EQ(dialup->params("Serial")->device, "ttyACM0");
    EXPECT_EQ(mobile->device, "ttyUSB0");
    DialError refusal;
    EXPECT_FALSE(dialup->params("Wired", refusal));
    EXPECT_FALSE(dialup->params("Nowhere", refusal));
    EXPECT_EQ(refusal.text, "no dial-up entry Nowhere");
    EXPECT_EQ(refusal.code, "org.freedesktop.NetworkManager.UnknownConnection");
}

// An entry that names no interface goes where the service would put it: a free modem that can
// take the entry first, else a busy one.
TEST_F(DialUpTest, TheDeviceOfAnEntryWithoutInterfaceIsAFreeModemFirst) {
    EXPECT_EQ(dialup->dial_device("Modem"), "ttyUSB1");  // named, and busy
    EXPECT_EQ(dialup->dial_device("Office ISDN"), "ttyUSB0");
    std::string error;
    const auto handle = dialup->dial(*dialup->params("Mobile"), error);
    ASSERT_TRUE(handle) << error;
    ASSERT_TRUE(eventually([&] { return dialup->state(*handle) != DialState::Preparing; }));
    EXPECT_EQ(dialup->dial_device("Office ISDN"), "ttyACM0");  // ttyUSB0 is Mobile's now
    EXPECT_EQ(dialup->dial_device("Nowhere"), "");
}

TEST_F(DialUpTest, ACallPassesThroughTheStatesOfItsDevice) {
    std::string error;
    const auto handle = dialup->dial(*dialup->params("Serial"), error);
    ASSERT_TRUE(handle) << error;
    std::vector<DialState> seen;
    EXPECT_TRUE(eventually([&] {
        const auto state = dialup->state(*handle);
        if (state && (seen.empty() || seen.back() != *state))
            seen.push_back(*state);
        return state == DialState::Connected;
    }));
    EXPECT_EQ(seen, (std::vector<DialState>{DialState::Preparing, DialState::DeviceTaken, DialState::Dialing,
                                            DialState::Authenticating, DialState::Configuring,
                                            DialState::Configured, DialState::Connected}));
}

TEST_F(DialUpTest, DialsFollowsTheCallToConnectedAndHangsUp) {
    EXPECT_TRUE(find_call(*dialup, "modem"));  // found without regard to case
    EXPECT_FALSE(find_call(*dialup, "Mobile"));
    std::string error;
    const auto handle = dialup->dial(*dialup->params("Mobile"), error);
    ASSERT_TRUE(handle) << error;
    EXPECT_TRUE(eventually([&] { return dialup->state(*handle) == DialState::Connected; }));
    const auto call = find_call(*dialup, "Mobile");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->handle, *handle);
    EXPECT_EQ(call->device_type, "modem");
    EXPECT_EQ(call->device_name, "ttyUSB0");
    const auto addresses = dialup->addresses(*handle);
    ASSERT_TRUE(addresses);
    EXPECT_EQ(addresses->client, "10.64.0.2");
    EXPECT_EQ(addresses->server, "10.64.0.1");
    EXPECT_TRUE(dialup->hang_up(*handle));
    EXPECT_FALSE(dialup->state(*handle));
    EXPECT_FALSE(find_call(*dialup, "Mobile"));
    EXPECT_FALSE(dialup->hang_up(*handle));
    EXPECT_EQ(manager.journal(),
              (std::vector<std::string>{"ActivateConnection Mobile", "DeactivateConnection Mobile"}));
}

TEST_F(DialUpTest, ACallOnItsWayDownIsNoLongerTheEntrysCall) {
    ASSERT_TRUE(find_call(*dialup, "Lingering"));
    ASSERT_TRUE(manager.drop("Lingering"));
    // Still listed, disconnected, until the service lets it go.
    const auto calls = dialup->calls();
    const auto listed = std::find_if(calls.begin(), calls.end(),
                                     [](const DialCall& call) { return call.entry == "Lingering"; });
    ASSERT_NE(listed, calls.end());
    EXPECT_EQ(listed->state, DialState::Disconnected);
    EXPECT_FALSE(find_call(*dialup, "Lingering"));
}

// Any peer of the bus can send a StateChanged signal with the call's path: only
// NetworkManager's own notice tells that the line is going down.
TEST_F(DialUpTest, OnlyNetworkManagersOwnNoticeEndsTheWatch) {
    using std::chrono::milliseconds;
    std::string error;
    const auto handle = dialup->dial(*dialup->params("Mobile"), error);
    ASSERT_TRUE(handle) << error;
    ASSERT_TRUE(eventually([&] { return dialup->state(*handle) == DialState::Connected; }));
    const StopSignal stop;
    EXPECT_FALSE(dialup->await_end(*handle, milliseconds(50), stop));  // listens from here on
    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_new(&other), 0);
    sd_bus_set_address(other, manager.address().c_str());
    sd_bus_set_bus_client(other, 1);
    ASSERT_GE(sd_bus_start(other), 0);
    constexpr std::uint32_t kDeactivating = 3;
    EXPECT_GE(sd_bus_emit_signal(other, handle->c_str(), "org.freedesktop.NetworkManager.Connection.Active",
                                 "StateChanged", "uu", kDeactivating, 0u),
              0);
    sd_bus_flush_close_unref(other);
    EXPECT_FALSE(dialup->await_end(*handle, milliseconds(300), stop)) << "a forged notice was taken";
    ASSERT_TRUE(manager.drop("Mobile"));
    EXPECT_TRUE(dialup->await_end(*handle, milliseconds(5000), stop));
}

TEST_F(DialUpTest, AFailedDialEndsDisconnectedAndTheCallGoes) {
    auto params = *dialup->params("Office ISDN");
    params.password = "typed";
    params.phone_number = "555 0100";  // PPPoE has no number: it is not passed on
    std::string error;
    const auto handle = dialup->dial(params, error);
    ASSERT_TRUE(handle) << error;
    EXPECT_TRUE(eventually([&] {
        const auto state = dialup->state(*handle);
        return !state || *state == DialState::Disconnected;
    }));
    EXPECT_TRUE(eventually([&] { return !dialup->state(*handle); }));
    // The typed password went with this call only; every other setting was kept.
    const auto journal = manager.journal();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0], "UpdateUnsaved Office ISDN password=typed password-flags=0 username=bob");
    EXPECT_EQ(journal[1], "kept connection ppp pppoe lcp-echo-interval");
    // Once the call is gone the entry has its own values again: nothing typed stays saved.
    const auto office = dialup->params("Office ISDN");
    ASSERT_TRUE(office);
    EXPECT_FALSE(office->password_saved);
    EXPECT_EQ(office->password, "");
    const auto after = manager.journal();
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[2], "ActivateConnection Office ISDN");
    EXPECT_EQ(after[3], "UpdateUnsaved Office ISDN password= password-flags=2 username=bob");
}

TEST_F(DialUpTest, SavesCredentialsWithTheEntry) {
    ASSERT_TRUE(dialup->save_credentials("Office ISDN", "carol", "new one"));
    const auto office = dialup->params("Office ISDN");
    ASSERT_TRUE(office);
    EXPECT_EQ(office->user_name, "carol");
    EXPECT_EQ(office->password, "new one");
    EXPECT_TRUE(office->password_saved);
    EXPECT_FALSE(dialup->save_credentials("Nowhere", "x", "y"));
}

}  // namespace
}  // namespace korvell::platform
