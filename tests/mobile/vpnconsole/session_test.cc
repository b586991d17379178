// The library's callbacks: prompts answered on the GUI thread, and notices turned into signals.
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/session.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;

class SessionTest : public QObject {
    Q_OBJECT

  private slots:
    void a_prompt_without_a_main_window_is_cancelled() {
        FakeApi api;
        EventLog log(EventLog::Mode::Silent);
        Session session(api, log);
        char reply[64] = "stale";
        QCOMPARE(session.VantaPrompt("User name:", 0, reply), rc::UserCanceled);
        QCOMPARE(reply[0], '\0');
    }

    void a_library_thread_waits_for_the_answer_of_the_gui_thread() {
        FakeApi api;
        EventLog log(EventLog::Mode::Silent);
        Session session(api, log);
        std::vector<bool> hidden_asked;
        session.set_prompt_handler([&](const QString& text, bool hidden) -> std::optional<QString> {
            hidden_asked.push_back(hidden);
            if (text.startsWith("Cancel"))
                return std::nullopt;
            return QString(80, 'x');  // longer than a reply holds
        });
        char reply[64] = {};
        unsigned answered = 99, cancelled = 99;
        std::thread library([&] {
            answered = session.VantaPrompt("Password:", korvell::vantaapi::kPromptHidden, reply);
            cancelled = session.VantaPrompt("Cancel me", 0, nullptr);
        });
        QTRY_VERIFY(cancelled != 99);
        library.join();
        QCOMPARE(answered, 0u);
        QCOMPARE(cancelled, rc::UserCanceled);
        QCOMPARE(hidden_asked, (std::vector<bool>{true, false}));
        QCOMPARE(std::string(reply), std::string(63, 'x'));
    }

    void a_database_change_reports_a_connected_gateway_whose_tunnels_are_not_all_up() {
        FakeApi api;
        api.add_gateway("10.0.0.1");
        api.add_tunnel("10.0.0.1", "10.1.0.0", "255.255.0.0", korvell::vantaapi::tunnel_state::Enabled);
        api.add_tunnel("10.0.0.1", "10.2.0.0");
        EventLog log(EventLog::Mode::Silent);
        Session session(api, log);
        QSignalSpy boxes(&session, &Session::messageBox);
        bool busy = true;
        session.set_busy_probe([&] { return busy; });
        std::uint32_t what = 0;
        session.VantaNotify(rc::DatabaseChanged, &what);
        QCOMPARE(boxes.count(), 0);  // a connect is running: only the refresh
        busy = false;
        session.VantaNotify(rc::DatabaseChanged, &what);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.takeFirst().at(0).toUInt(), 0u);
        what = 7;
        session.VantaNotify(rc::DatabaseChanged, &what);
        QCOMPARE(boxes.count(), 0);
    }

    void notices_become_signals() {
        FakeApi api;
        EventLog log(EventLog::Mode::Silent);
        Session session(api, log);
        QSignalSpy idle(&session, &Session::idleDisconnect);
        QSignalSpy cancel(&session, &Session::promptCancelRequested);
        QSignalSpy boxes(&session, &Session::messageBox);
        session.VantaNotify(rc::IdleTimerFired, nullptr);
        session.VantaNotify(rc::XauthFailed, nullptr);
        session.VantaNotify(rc::DialerDisconnect, nullptr);
        QCOMPARE(idle.count(), 1);
        QCOMPARE(cancel.count(), 1);
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(boxes.at(1).at(0).toUInt(), rc::DialerDisconnect);
    }
};

QTEST_GUILESS_MAIN(SessionTest)
#include "session_test.moc"
