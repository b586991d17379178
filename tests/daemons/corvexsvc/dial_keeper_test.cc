// The dial-up keeper against a scripted NetworkManager: what it dials before the daemons,
// what it leaves as it is or waits for, the redial after a dropped line (told, or found by the
// poll) and the retries a stop ends.
#include "daemons/corvexsvc/dial_keeper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/nm_standin.h"

namespace korvell::corvexsvc {
namespace {

using platform::DialUp;
using platform::testing::eventually;
using platform::testing::StandInNetworkManager;

// The text parameters of an event, by parameter name.
using Texts = std::map<std::uint32_t, std::string>;

class RecordingReporter : public Reporter {
  public:
    RecordingReporter() { connected_ = true; }
    std::size_t count(msg::Id event) {
        const std::lock_guard hold(lock_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }
    // The texts of the first event of this kind.
    Texts first(msg::Id event) {
        const std::lock_guard hold(lock_);
        const auto found = std::find(events_.begin(), events_.end(), event);
        return found == events_.end() ? Texts{} : texts_[static_cast<std::size_t>(found - events_.begin())];
    }

  protected:
    void send_event(msg::Id event, std::span<const user::qovl_param> params) override {
        const std::lock_guard hold(lock_);
        events_.push_back(event);
        Texts& texts = texts_.emplace_back();
        for (const auto& param : params)
            if (param.type == static_cast<std::uint32_t>(user::ParamType::String))
                texts[param.name] = reinterpret_cast<const char*>(param.value);
    }

  private:
    std::mutex lock_;
    std::vector<msg::Id> events_;
    std::vector<Texts> texts_;
};

constexpr const char* kScript = R"({"connections": [
  {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"},
  {"id": "Office", "type": "pppoe", "username": "bob", "password_flags": 2},
  {"id": "Broken", "type": "gsm", "password": "x", "dial": "fail"},
  {"id": "Up", "type": "cdma", "password": "y", "connected": true},
  {"id": "Serial", "type": "gsm", "number": "*99#", "password": "z", "device": "ttyACM0", "dial": "fail"},
  {"id": "Slow to go", "type": "gsm", "password": "w", "linger": 10},
  {"id": "Fleeting", "type": "gsm", "password": "v", "dial": ["connect", "vanish"]},
  {"id": "Modem A", "type": "gsm", "password": "a", "device": "ttyACM1"},
  {"id": "Modem B", "type": "gsm", "password": "b", "device": "ttyACM1"},
  {"id": "Stray", "type": "gsm", "password": "c", "device": "ttyACM2", "connected": true},
  {"id": "Modem C", "type": "gsm", "password": "d", "device": "TTYACM2"},
  {"id": "Guarded", "type": "gsm", "password": "e", "dial": ["deny", "connect"]},
  {"id": "Untold", "type": "gsm", "password": "f", "notices": false}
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

// The scripted NetworkManager, and a keeper over it with short pauses.
class DialKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(manager.ready()); }
    // The keeper of these entries, its setup changed by `adjust` first.
    DialKeeper& make_keeper(std::vector<std::string> entries,
                            const std::function<void(KeeperSetup&)>& adjust = {}) {
        auto setup = fast(manager, std::move(entries));
        if (adjust)
            adjust(setup);
        keeper_ = std::make_unique<DialKeeper>(reporter, std::move(setup));
        return *keeper_;
    }
    std::size_t dials(const std::string& entry) const {
        const auto journal = manager.journal();
        return static_cast<std::size_t>(
            std::count(journal.begin(), journal.end(), "ActivateConnection " + entry));
    }

    StandInNetworkManager manager{kScript};
    RecordingReporter reporter;

  private:
    std::unique_ptr<DialKeeper> keeper_;
};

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

TEST_F(DialKeeperTest, DialsEachEntryOnceAndLeavesAConnectedOneAsItIs) {
    auto& keeper = make_keeper({"Up", "Office", "Nowhere", "Mobile"});
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 3u);
    EXPECT_EQ(reporter.first(msg::event::CriticalText)[msg::param::Slot1],
              "RAS: no dial-up entry Nowhere (org.freedesktop.NetworkManager.UnknownConnection)");
    EXPECT_EQ(dials("Up"), 0u);
    EXPECT_EQ(dials("Office"), 1u);
    EXPECT_EQ(dials("Mobile"), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialDeviceInUse), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialPasswordMissing), 1u);  // Office: the dialog is cancelled
    EXPECT_EQ(reporter.count(msg::event::DialAddresses), 3u);
    EXPECT_EQ(reporter.count(msg::event::DialEntryAddress), 3u);
}

TEST_F(DialKeeperTest, ThePollFindsADropThatTheServiceDoesNotTell) {
    auto& keeper = make_keeper({"Untold"});
    keeper.start();
    ASSERT_TRUE(manager.drop("Untold"));
    EXPECT_TRUE(eventually([&] { return dials("Untold") == 2; }));
    EXPECT_EQ(reporter.count(msg::event::DialLineDropped), 1u);
    EXPECT_EQ(reporter.count(msg::event::DialRedialling), 1u);
    // The new call is watched in turn.
    EXPECT_TRUE(eventually([&] { return reporter.count(msg::event::DialAddresses) == 2; }));
    ASSERT_TRUE(manager.drop("Untold"));
    EXPECT_TRUE(eventually([&] { return dials("Untold") == 3; }));
}

TEST_F(DialKeeperTest, TheServicesDropNoticeIsHeardWithoutWaitingForThePoll) {
    auto& keeper =
        make_keeper({"Mobile"}, [](KeeperSetup& setup) { setup.watch_interval = std::chrono::hours(1); });
    keeper.start();
    ASSERT_TRUE(manager.drop("Mobile"));
    EXPECT_TRUE(eventually([&] { return dials("Mobile") == 2; }));
    EXPECT_EQ(reporter.count(msg::event::DialLineDropped), 0u);  // that one is the poll's
    EXPECT_EQ(reporter.count(msg::event::DialRedialling), 1u);
}

// The scheduler's count of the times the threads of this process, but the calling one, went to
// sleep.
long sleeps_of_other_threads() {
    long sleeps = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(::gettid()))
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                sleeps += std::stol(line.substr(line.find(':') + 1));
    }
    return sleeps;
}

// A watcher whose line stays up sleeps until the service tells it something or the keeper ends,
// and the end of the keeper ends it at once.
TEST(DialKeeperWatcher, AnIdleWatcherSleepsUntilTheServiceTellsItOrTheKeeperEnds) {
    StandInNetworkManager manager(kScript);
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    auto setup = fast(manager, {"Mobile"});
    setup.watch_interval = std::chrono::hours(1);
    auto keeper = std::make_unique<DialKeeper>(reporter, setup);
    keeper->start();
    ASSERT_EQ(keeper->watching(), 1u);
    // The watcher is in its wait once its count stands still; a loaded machine may take a while.
    long before = sleeps_of_other_threads();
    for (int look = 0; look < 40; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = sleeps_of_other_threads();
        if (now == before)
            break;
        before = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Slices of 100 ms would give five or more.
    EXPECT_LE(sleeps_of_other_threads() - before, 1) << "the watcher woke while its line was up";
    const auto ending = std::chrono::steady_clock::now();
    keeper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(1));
}

TEST_F(DialKeeperTest, AHangUpWaitsUntilTheCallIsGoneBeforeTheRedial) {
    auto& keeper = make_keeper({"Slow to go"});
    keeper.start();
    // The dropped call stays on the bus, disconnected, for a while before it goes.
    ASSERT_TRUE(manager.drop("Slow to go"));
    ASSERT_TRUE(eventually([&] { return dials("Slow to go") == 2; }));
    EXPECT_EQ(manager.journal(),
              (std::vector<std::string>{"ActivateConnection Slow to go", "Drop Slow to go",
                                        "DeactivateConnection Slow to go", "Gone Slow to go",
                                        "ActivateConnection Slow to go"}));
}

TEST_F(DialKeeperTest, AWatcherEndsWhenItsRedialledCallIsGoneBeforeItIsFound) {
    auto& keeper = make_keeper({"Fleeting"});
    keeper.start();
    ASSERT_EQ(keeper.watching(), 1u);
    ASSERT_TRUE(manager.drop("Fleeting"));
    EXPECT_TRUE(eventually([&] { return keeper.watching() == 0; }));
    EXPECT_EQ(dials("Fleeting"), 2u);
    EXPECT_EQ(reporter.count(msg::event::DialRedialling), 1u);
}

TEST_F(DialKeeperTest, TellsEachDialWithItsDeviceAndARetryBeforeItsPause) {
    auto& keeper = make_keeper({"Serial"}, [&](KeeperSetup& setup) {
        setup.redial_pause = std::chrono::milliseconds(2000);
        setup.stopping = [&] { return dials("Serial") >= 2; };
    });
    std::thread start([&] { keeper.start(); });
    // The retry is told when the dial has failed, well before the pause is over.
    EXPECT_TRUE(eventually([&] { return reporter.count(msg::event::DialDialling) == 2; },
                           std::chrono::milliseconds(1000)));
    EXPECT_EQ(dials("Serial"), 1u);
    start.join();
    const Texts dialling = reporter.first(msg::event::DialDialling);
    EXPECT_EQ(dialling.at(msg::param::DialEntry), "Serial");
    EXPECT_EQ(dialling.at(msg::param::DialDevice), "ttyACM0");
    EXPECT_EQ(dialling.at(msg::param::DialNumber), "*99#");
}

TEST_F(DialKeeperTest, RetriesAFailedDialUntilTheServiceStops) {
    auto& keeper = make_keeper({"Broken", "Mobile"}, [&](KeeperSetup& setup) {
        setup.stopping = [&] { return dials("Broken") >= 3; };
    });
    keeper.start();
    EXPECT_EQ(dials("Broken"), 3u);
    EXPECT_EQ(reporter.count(msg::event::VantaapiProgress), 3u);
    // The stop ends the start step: the entries after it are not dialled, nothing is watched.
    EXPECT_EQ(dials("Mobile"), 0u);
    EXPECT_EQ(keeper.watchers(), 0u);
}

// NetworkManager hands a busy device to the newer dial: two entries on one modem must not take
// it from each other.
TEST_F(DialKeeperTest, AnEntryWhoseDeviceAnotherEntryHoldsIsNotDialled) {
    auto& keeper = make_keeper({"Modem A", "Modem B"});
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 1u);
    EXPECT_EQ(dials("Modem A"), 1u);
    EXPECT_EQ(dials("Modem B"), 0u);
    EXPECT_FALSE(manager.has("Taken Modem A"));
    const Texts held = reporter.first(msg::event::DialDeviceHeld);
    EXPECT_EQ(held.at(msg::param::DialEntry), "Modem A");
    EXPECT_EQ(held.at(msg::param::DialDevice), "ttyACM1");
    EXPECT_EQ(held.at(msg::param::ClientAddress), "10.64.0.2");
    EXPECT_EQ(reporter.first(msg::event::DialDeviceRefused).at(msg::param::DialEntry), "Modem B");
    EXPECT_EQ(reporter.count(msg::event::DialDialling), 1u);
}

TEST_F(DialKeeperTest, ACallThatNoEntryNamesIsHungUpToFreeTheDevice) {
    auto& keeper = make_keeper({"Modem C"});
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 1u);
    EXPECT_EQ(manager.journal(),
              (std::vector<std::string>{"DeactivateConnection Stray", "ActivateConnection Modem C"}));
    EXPECT_EQ(reporter.first(msg::event::DialDeviceFreed).at(msg::param::DialEntry), "Stray");
    EXPECT_EQ(reporter.count(msg::event::DialDeviceRefused), 0u);
}

// Mobile broadband entries seldom name an interface: the service puts them on any modem that
// can take them, a free one first, and otherwise takes a busy one over.
TEST(DialKeeperDevices, AnEntryThatNamesNoInterfaceIsCheckedOnTheModemItWouldTake) {
    constexpr const char* kCards = R"({"devices": %s, "connections": [
      {"id": "Card A", "type": "gsm", "password": "a"},
      {"id": "Card B", "type": "cdma", "password": "b"},
      {"id": "Other", "type": "gsm", "password": "c", "connected": %s}]})";
    struct Case {
        const char* devices;
        const char* other_connected;
        std::vector<std::string> entries;
        std::vector<std::string> journal;
        std::size_t watchers;
    };
    const Case cases[] = {
        // One modem: the second entry is left to the first, which holds it.
        {"[]", "false", {"Card A", "Card B"}, {"ActivateConnection Card A"}, 1},
        // A spare modem takes the second entry.
        {R"(["ttyUSB1"])",
         "false",
         {"Card A", "Card B"},
         {"ActivateConnection Card A", "ActivateConnection Card B"},
         2},
        // A call that ras.entry does not name gives the only modem up.
        {"[]", "true", {"Card A"}, {"DeactivateConnection Other", "ActivateConnection Card A"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices + std::string(" ") + c.other_connected);
        char script[1024];
        std::snprintf(script, sizeof script, kCards, c.devices, c.other_connected);
        StandInNetworkManager manager(script);
        ASSERT_TRUE(manager.ready());
        RecordingReporter reporter;
        DialKeeper keeper(reporter, fast(manager, c.entries));
        keeper.start();
        EXPECT_EQ(manager.journal(), c.journal);
        EXPECT_EQ(keeper.watchers(), c.watchers);
        EXPECT_EQ(reporter.count(msg::event::DialDeviceRefused), c.entries.size() - c.watchers);
    }
}

// Calls that are still being made when the service starts: one comes up within the dial limit and
// counts as connected only then; the other never does, and is hung up and dialled anew.
TEST(DialKeeperCalls, ACallBeingMadeCountsOnceItIsUpAndOneThatStaysDownIsRedialled) {
    StandInNetworkManager manager(R"({"connections": [
      {"id": "Late", "type": "gsm", "password": "a", "connected": "activating", "step": 100},
      {"id": "Stuck", "type": "gsm", "password": "b", "device": "ttyACM0", "connected": "activating",
       "dial": ["hang", "connect"]}]})");
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    auto setup = fast(manager, {"Late", "Stuck"});
    setup.dial_limit = std::chrono::milliseconds(2000);
    DialKeeper keeper(reporter, setup);
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 2u);
    EXPECT_EQ(manager.journal(),
              (std::vector<std::string>{"DeactivateConnection Stuck", "ActivateConnection Stuck"}));
    const auto dialup = DialUp::open(manager.address());
    ASSERT_TRUE(dialup);
    for (const char* entry : {"Late", "Stuck"}) {
        SCOPED_TRACE(entry);
        const auto call = platform::find_call(*dialup, entry);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->state, platform::DialState::Connected);
    }
    EXPECT_EQ(reporter.first(msg::event::DialDeviceInUse).at(msg::param::DialEntry), "Late");
    EXPECT_EQ(reporter.count(msg::event::DialDeviceInUse), 1u);
    EXPECT_EQ(reporter.first(msg::event::VantaapiProgress)[msg::param::Slot1],
              "Dialling Stuck failed: the call was not connected in time");
}

// A call that the keeper found on its way up is someone else's: a stop while the keeper waits for
// it leaves it as it is, and tells no failed dial.
TEST(DialKeeperCalls, AStopLeavesACallBeingMadeToWhoeverMadeIt) {
    StandInNetworkManager manager(R"({"connections": [
      {"id": "Stuck", "type": "gsm", "password": "b", "connected": "activating", "dial": "hang"}]})");
    ASSERT_TRUE(manager.ready());
    RecordingReporter reporter;
    std::atomic<bool> stop{false};
    auto setup = fast(manager, {"Stuck"});
    setup.stopping = [&] { return stop.load(); };
    DialKeeper keeper(reporter, setup);
    std::atomic<bool> returned{false};
    std::thread start([&] {
        keeper.start();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned) << "the keeper waits for the call until the stop";
    stop = true;
    start.join();
    EXPECT_EQ(manager.journal(), std::vector<std::string>{});
    EXPECT_EQ(reporter.count(msg::event::VantaapiProgress), 0u);
    EXPECT_EQ(keeper.watchers(), 0u);
    const auto dialup = DialUp::open(manager.address());
    ASSERT_TRUE(dialup);
    const auto call = platform::find_call(*dialup, "Stuck");
    ASSERT_TRUE(call);
    EXPECT_NE(call->state, platform::DialState::Connected);
}

TEST_F(DialKeeperTest, ARefusalForWantOfRightsIsAccessDeniedAndRetried) {
    auto& keeper = make_keeper({"Guarded"});
    keeper.start();
    EXPECT_EQ(keeper.watchers(), 1u);
    EXPECT_EQ(dials("Guarded"), 2u);
    EXPECT_EQ(reporter.first(msg::event::CriticalText)[msg::param::Slot1],
              "RAS: Access Denied (org.freedesktop.NetworkManager.PermissionDenied)");
    EXPECT_EQ(reporter.count(msg::event::VantaapiProgress), 0u);
}

}  // namespace
}  // namespace korvell::corvexsvc
