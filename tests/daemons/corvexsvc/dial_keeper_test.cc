// The dial-up keeper against a scripted NetworkManager: what it dials before the daemons,
// what it leaves as it is, the redial after a dropped line and the retries a stop ends.
#include "daemons/corvexsvc/dial_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/nm_standin.h"

namespace korvell::corvexsvc {
namespace {

using platform::DialUp;
using platform::testing::eventually;
using platform::testing::StandInNetworkManager;

class RecordingReporter : public Reporter {
  public:
    RecordingReporter() { connected_ = true; }
    std::size_t count(msg::Id event) {
        const std::lock_guard hold(lock_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

  protected:
    void send_event(msg::Id event, std::span<const user::qovl_param>) override {
        const std::lock_guard hold(lock_);
        events_.push_back(event);
    }

  private:
    std::mutex lock_;
    std::vector<msg::Id> events_;
};

constexpr const char* kScript = R"({"connections": [
  {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"},
  {"id": "Office", "type": "pppoe", "username": "bob", "password_flags": 2},
  {"id": "Broken", "type": "gsm", "password": "x", "dial": "fail"},
  {"id": "Up", "type": "cdma", "password": "y", "connected": true}
]})";

KeeperSetup fast(const StandInNetworkManager& manager, std::vector<std::string> entries) {
    KeeperSetup setup;
    setup.entries = std::move(entries);
    setup.open = [address = manager.address()] { return DialUp::open(address); };
    setup.redial_pause = std::chrono::milliseconds(20);
    setup.watch_interval = std::chrono::milliseconds(50);
    setup.after_drop = std::chrono::milliseconds(10);
    setup.state_poll = std::chrono::milliseconds(10);
    return setup;
}

std::size_t dials(const StandInNetworkManager& manager, const std::string& entry) {
    const auto journal = manager.journal();
    return static_cast<std::size_t>(
        std::count(journal.begin(), journal.end(), "ActivateConnection " + entry));
}

TEST(DialEntries, TakesNamesAsWrittenUpToTwenty) {
    EXPECT_TRUE(dial_entries("").empty());
    EXPECT_EQ(dial_entries("Mobile"), (std::vector<std::string>{"Mobile"}));
    EXPECT_EQ(dial_entries("Mobile, Office,"), (std::vector<std::string>{"Mobile", " Office"}));
    std::string many;
    for (int i = 0; i < 25; ++i)
        many += "e" + std::to_string(i) + ",";
    EXPECT_EQ(dial_entries(many).size(), kMaxDialEntries);
}

TEST(DialKeeper, WithoutEntriesOrWithoutNetworkManagerNothingIsDialled) {
    RecordingReporter reporter;
    bool opened = false;
    KeeperSetup none;
    none.open = [&] {
        opened = true;
        return std::unique_ptr<DialUp>();
    };
    DialKeeper(reporter, none).start();
    EXPECT_FALSE(opened);
    none.entries = {"Mobile"};
    DialKeeper keeper(reporter, none);
    keeper.start();
    EXPECT_TRUE(opened);
    EXPECT_EQ(keeper.watchers(), 0u);
    EXPECT_EQ(reporter.count(msg::event::DialUpUnavailable), 1u);
}

TEST(DialKeeper, DialsEachEntryOnceAndLeavesAConnectedOneAsItIs) {
    StandInNetworkManager manager(kScript);
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    DialKeeper keeper(reporter, fast(manager, {"Up", "Office", "Mobile"}));
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 3u);
    EXPECT_EQ(dials(manager, "Up"), 0u);
    EXPECT_EQ(dials(manager, "Office"), 1u);
    EXPECT_EQ(dials(manager, "Mobile"), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialDeviceInUse), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialPasswordMissing), 1u);  // Office: the dialog is cancelled
    EXPECT_EQ(reporter.count(msg::event::DialAddresses), 3u);
    EXPECT_EQ(reporter.count(msg::event::DialEntryAddress), 3u);
}

TEST(DialKeeper, RedialsAfterTheLineDrops) {
    StandInNetworkManager manager(kScript);
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    DialKeeper keeper(reporter, fast(manager, {"Mobile"}));
    keeper.start();
    ASSERT_TRUE(manager.drop("Mobile"));
    EXPECT_TRUE(eventually([&] { return dials(manager, "Mobile") == 2; }));
    EXPECT_EQ(reporter.count(msg::event::DialLineDropped), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialRedialling), 1u);
    // The new call is watched in turn.
    EXPECT_TRUE(eventually([&] { return reporter.count(msg::event::DialAddresses) == 2; }));
    ASSERT_TRUE(manager.drop("Mobile"));
    EXPECT_TRUE(eventually([&] { return dials(manager, "Mobile") == 3; }));
}

TEST(DialKeeper, RetriesAFailedDialUntilTheServiceStops) {
    StandInNetworkManager manager(kScript);
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    auto setup = fast(manager, {"Broken", "Mobile"});
    setup.stopping = [&] { return dials(manager, "Broken") >= 3; };
    DialKeeper keeper(reporter, setup);
    keeper.start();
    EXPECT_EQ(dials(manager, "Broken"), 3u);
    EXPECT_EQ(reporter.count(msg::event::VantaapiProgress), 3u);
    // The stop ends the start step: the entries after it are not dialled, nothing is watched.
    EXPECT_EQ(dials(manager, "Mobile"), 0u);
    EXPECT_EQ(keeper.watchers(), 0u);
}

}  // namespace
}  // namespace korvell::corvexsvc
