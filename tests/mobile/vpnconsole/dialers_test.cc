// The dialers' decisions over a scripted NetworkManager: which entry auto-dial calls and with
// what, a failed dial, and the hang-up at log-off.
#include <QTest>

#include "mobile/vpnconsole/core/dialers.h"
#include "platform/nm_standin.h"

using namespace korvell::console;
using korvell::platform::DialUp;
using korvell::platform::testing::eventually;
using korvell::platform::testing::StandInNetworkManager;

namespace {

constexpr const char* kScript = R"({"connections": [
  {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"},
  {"id": "Broken", "type": "pppoe", "username": "bob", "password_flags": 2, "dial": "fail"},
  {"id": "America Online", "type": "gsm", "number": "*99#"},
  {"id": "Up", "type": "cdma", "connected": true}
]})";

// Follows the call as the progress dialog does, until it is connected or has failed.
DialProgress::Outcome settle(Dialers& dialers) {
    DialProgress progress;
    eventually([&] {
        progress = dialers.progress();
        return progress.outcome != DialProgress::Outcome::Waiting;
    });
    return progress.outcome;
}

}  // namespace

class DialersTest : public QObject {
    Q_OBJECT

  private slots:
    void withoutNetworkManagerOnlyNoneIsOffered() {
        Dialers dialers(nullptr);
        QVERIFY(!dialers.available());
        QCOMPARE(dialers.options_entries(), QStringList{"None"});
        QVERIFY(!dialers.prepare("Mobile"));
        QCOMPARE(dialers.hang_up_step(true), HangUpStep::Nothing);
    }

    void autoDialPreparesTheDialogAndSkipsWhatNeedsNoDial() {
        StandInNetworkManager manager(kScript);
        QVERIFY(manager.ready());
        Dialers dialers(DialUp::open(manager.address()));
        QCOMPARE(dialers.options_entries(),
                 (QStringList{"None", "Mobile", "Broken", "America Online", "Up"}));
        for (const char* nothing : {"", "None", "Nowhere", "Up"})  // "Up" is connected already
            QVERIFY2(!dialers.prepare(nothing), nothing);
        const auto prompt = dialers.prepare("Mobile");
        QVERIFY(prompt);
        QCOMPARE(prompt->caption, QString("Logon Information for Mobile"));
        QCOMPARE(prompt->user_name, QString("ann"));
        QCOMPARE(prompt->password, QString("s3cret"));
        QCOMPARE(prompt->phone_number, QString("<default>"));
        QVERIFY(prompt->save_password && prompt->ask);
        QVERIFY(!dialers.prepare("America Online")->ask);
    }

    void theAnswerDecidesNumberCredentialsAndWhatIsSaved() {
        StandInNetworkManager manager(kScript);
        QVERIFY(manager.ready());
        Dialers dialers(DialUp::open(manager.address()));
        const auto prompt = *dialers.prepare("Broken");
        // A typed number goes with the entry's own credentials.
        auto params = dialers.accept(prompt, {"typed", "pw", "555 0100", true});
        QCOMPARE(params.phone_number, std::string("555 0100"));
        QCOMPARE(params.user_name, std::string("bob"));
        QVERIFY(manager.journal().empty());
        // The default number takes the typed credentials, saved only when ticked and changed.
        params = dialers.accept(prompt, {"carol", "pw", "<default>", false});
        QCOMPARE(params.user_name, std::string("carol"));
        QVERIFY(manager.journal().empty());
        dialers.accept(prompt, {"bob", "", "<default>", true});
        QVERIFY(manager.journal().empty());
        dialers.accept(prompt, {"carol", "pw", "", true});
        QCOMPARE(manager.journal().front(),
                 std::string("Update Broken password=pw password-flags=0 username=carol"));
    }

    void aFailedDialEndsFailedWithoutACall() {
        StandInNetworkManager manager(kScript);
        QVERIFY(manager.ready());
        Dialers dialers(DialUp::open(manager.address()));
        const auto prompt = *dialers.prepare("Broken");
        QVERIFY(dialers.dial(dialers.accept(prompt, {"bob", "pw", "<default>", false})));
        QCOMPARE(settle(dialers), DialProgress::Outcome::Failed);
        QCOMPARE(dialers.progress().status, QString("ERROR, your dialing has failed."));
        QVERIFY(!dialers.has_call());
        QCOMPARE(dialers.hang_up_step(false), HangUpStep::Nothing);
        // A dial that the service refuses at once fails the same way.
        auto params = prompt.params;
        params.entry = "Gone";
        QVERIFY(!dialers.dial(params));
        QCOMPARE(dialers.progress().outcome, DialProgress::Outcome::Failed);
    }

    void logOffAsksBeforeHangingUpUnlessForced() {
        StandInNetworkManager manager(kScript);
        QVERIFY(manager.ready());
        for (const bool force : {false, true}) {
            Dialers dialers(DialUp::open(manager.address()));
            QVERIFY(dialers.dial(dialers.prepare("Mobile")->params));
            QCOMPARE(settle(dialers), DialProgress::Outcome::Connected);
            QVERIFY(!dialers.prepare("Mobile"));  // connected: not dialled again
            QCOMPARE(dialers.hang_up_step(force), force ? HangUpStep::HangUp : HangUpStep::Ask);
            QCOMPARE(dialers.finish_log_off(true), kHangUpPause);
            QVERIFY(!dialers.available());
            QVERIFY(eventually([&] { return manager.has("DeactivateConnection Mobile"); }));
        }
        // Answered No: the call stays up and is forgotten.
        Dialers dialers(DialUp::open(manager.address()));
        QVERIFY(dialers.dial(dialers.prepare("Mobile")->params));
        QCOMPARE(settle(dialers), DialProgress::Outcome::Connected);
        QCOMPARE(dialers.finish_log_off(false), std::chrono::milliseconds(0));
        QVERIFY(korvell::platform::find_call(*DialUp::open(manager.address()), "Mobile"));
    }

    void statesShowTheirStatusLines() {
        using korvell::platform::DialState;
        const std::pair<DialState, const char*> rows[] = {
            {DialState::Preparing, "Open port..."},
            {DialState::DeviceTaken, "Port opened..."},
            {DialState::Dialing, "Connect device and dialing..."},
            {DialState::Authenticating, "Authenticate User..."},
            {DialState::Configuring, "Auth project..."},
            {DialState::Configured, "Projected..."},
        };
        for (const auto& [state, text] : rows)
            QCOMPARE(state_text(state), QString(text));
    }
};

QTEST_MAIN(DialersTest)
#include "dialers_test.moc"
