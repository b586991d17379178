// The dialers' windows over a scripted NetworkManager: the progress dialog, the Auto Dialer
// dialog, auto-dial after logon and the hang-up at log-off.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/windows/auto_dial_dialog.h"
#include "mobile/vpnconsole/windows/dialer_dialog.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "platform/nm_standin.h"
#include "platform/registry.h"

using namespace korvell::console;
using korvell::platform::DialUp;
using korvell::platform::testing::StandInNetworkManager;

namespace {

constexpr const char* kScript = R"({"connections": [
  {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"},
  {"id": "Broken", "type": "pppoe", "username": "bob", "password": "pw", "dial": "fail"},
  {"id": "Slow", "type": "gsm", "password": "pw", "dial": "hang"},
  {"id": "America Online", "type": "gsm",
   "password": "aol-0123456789-0123456789-0123456789-0123456789-0123456789-0123456789"}
]})";

// Hands every modal window that opens to `answer`, in order, and keeps their class names.
class Modals : public QObject {
  public:
    explicit Modals(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == last_)
                return;
            last_ = modal;
            seen << QString::fromLatin1(modal->metaObject()->className());
            answer_(modal);
        });
        timer_.start();
    }
    QStringList seen;

  private:
    std::function<void(QWidget*)> answer_;
    QPointer<QWidget> last_;
    QTimer timer_;
};

// OK for the Auto Dialer dialog and `button` for a message box; the progress dialog runs.
void answer_with(QWidget* modal, QMessageBox::StandardButton button) {
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        box->button(button)->click();
    else if (auto* dialog = qobject_cast<AutoDialDialog*>(modal))
        dialog->accept();
}

}  // namespace

class DialerDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        manager_ = std::make_unique<StandInNetworkManager>(kScript);
        QVERIFY(manager_->ready());
        // The console reaches dial-up on the system bus: here, the stand-in's.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", manager_->address().c_str());
        dir_ = std::make_unique<QTemporaryDir>();
        qputenv("VURIROZOD", dir_->path().toUtf8());
        ConsoleContext::Parts parts;
        parts.api = std::make_unique<FakeApi>();
        parts.install_dir = dir_->path();
        parts.fake = true;
        ctx_ = std::make_unique<ConsoleContext>(std::move(parts));
        ctx_->preferences().select_user("ann", false);
    }
    void cleanup() {
        hang_up_auto_dial(nullptr, true);  // forgets what a case left
        ctx_.reset();
        dir_.reset();
        manager_.reset();
    }

    void theProgressDialogClosesWithOkOnlyOnceTheCallIsUp() {
        Dialers dialers(DialUp::open(manager_->address()));
        Modals modals([](QWidget* modal) { answer_with(modal, QMessageBox::Ok); });
        DialerDialog connected(*ctx_, dialers, dialers.prepare("Mobile")->params, nullptr);
        QCOMPARE(connected.windowTitle(), QString("Dialing Mobile."));
        QCOMPARE(connected.status(), QString("Connecting..."));
        QCOMPARE(connected.exec(), int(QDialog::Accepted));
        QCOMPARE(connected.status(), QString("Sub entry connected..."));
        QVERIFY(dialers.has_call());
        // A call that fails, and one that the service refuses at once, end as cancelled with the
        // status line, shown for a while, and no box to answer, and leave no call.
        for (const char* entry : {"Broken", "Gone"}) {
            Dialers failing(DialUp::open(manager_->address()));
            auto params = failing.prepare("Broken")->params;
            params.entry = entry;
            DialerDialog dialog(*ctx_, failing, params, nullptr);
            bool shown = false;  // the text is there while the dialog still is
            QTimer::singleShot(0, [&] {
                QTRY_COMPARE(dialog.status(), QString("ERROR, your dialing has failed."));
                QVERIFY(!failing.has_call());
                shown = dialog.isVisible();
            });
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(dialog.exec(), int(QDialog::Rejected));
            QVERIFY(shown);
            QVERIFY(clock.elapsed() >= kFailureShown.count() * 9 / 10);  // a coarse timer may be 5 % early
            QCOMPARE(dialog.status(), QString("ERROR, your dialing has failed."));
            QVERIFY(!failing.has_call());
        }
        QVERIFY(!modals.seen.contains("QMessageBox"));
    }

    void cancelHangsTheCallUp() {
        Dialers dialers(DialUp::open(manager_->address()));
        DialerDialog dialog(*ctx_, dialers, dialers.prepare("Slow")->params, nullptr);
        dialog.show();
        QTRY_COMPARE(dialog.status(), QString("Projected..."));
        dialog.findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialers.has_call());
        QTRY_VERIFY(manager_->has("DeactivateConnection Slow"));
    }

    void theAutoDialerDialogShowsTheEntryAndGivesWhatWasTyped() {
        Dialers dialers(DialUp::open(manager_->address()));
        const auto prompt = dialers.prepare("Mobile");
        AutoDialDialog dialog(*ctx_, *prompt, nullptr);
        dialog.show();
        QCOMPARE(dialog.findChild<QGroupBox*>("logonGroup")->title(),
                 QString("Logon Information for Mobile"));
        QCOMPARE(dialog.findChild<QLineEdit*>("userEdit")->text(), QString("ann"));
        QCOMPARE(dialog.findChild<QLineEdit*>("passwordEdit")->text(), QString("s3cret"));
        QCOMPARE(dialog.findChild<QLineEdit*>("phoneEdit")->text(), QString("<default>"));
        QVERIFY(dialog.findChild<QCheckBox*>("saveCheck")->isChecked());
        auto* user = dialog.findChild<QLineEdit*>("userEdit");
        user->clear();
        QTest::keyClicks(user, QString(70, 'u'));  // the field takes 64
        QTest::keyClick(dialog.findChild<QCheckBox*>("saveCheck"), Qt::Key_Space);
        const DialAnswer answer = dialog.answer();
        QCOMPARE(answer.user_name, QString(64, 'u'));
        QCOMPARE(answer.password, QString("s3cret"));
        QVERIFY(!answer.save_password);
    }

    void autoDialConnectsAndLogOffHangsUpAndPauses_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QStringList>("windows");
        QTest::newRow("asked first, then asked before the hang-up")
            << "Mobile" << false
            << QStringList{"korvell::console::AutoDialDialog", "korvell::console::DialerDialog",
                           "QMessageBox"};
        QTest::newRow("America Online without the dialog, forced log-off")
            << "America Online" << true << QStringList{"korvell::console::DialerDialog"};
    }
    void autoDialConnectsAndLogOffHangsUpAndPauses() {
        QFETCH(QString, entry);
        QFETCH(bool, force);
        QFETCH(QStringList, windows);
        set_field(ctx_->preferences().current()->dial_entry, entry.toStdString());
        Modals modals([](QWidget* modal) { answer_with(modal, QMessageBox::Yes); });
        QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::Connected);
        // Connected already: not dialled again.
        QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::NotConnected);
        QElapsedTimer clock;
        clock.start();
        hang_up_auto_dial(nullptr, force);
        QVERIFY(clock.elapsed() >= kHangUpPause.count());
        QCOMPARE(modals.seen, windows);
        QVERIFY(manager_->has("DeactivateConnection " + entry.toStdString()));
        // Neither entry's own credentials were changed for the call: America Online's long
        // password went as it is.
        for (const auto& line : manager_->journal())
            QVERIFY2(!QString::fromStdString(line).startsWith("UpdateUnsaved"), line.c_str());
    }

    void americaOnlineIsLeftToItsOwnProgramWhereItIsInstalled() {
        QTemporaryDir program;
        const QString started = program.filePath("started");
        QFile script(program.filePath("AOL.EXE"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(("#!/bin/sh\ntouch '" + started + "'\n").toUtf8());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(korvell::platform::registry_set_string(korvell::platform::Hive::Machine,
                                                       "Software\\America Online\\AOL\\CurrentVersion",
                                                       "AppPath", program.path().toStdString()));
        set_field(ctx_->preferences().current()->dial_entry, "America Online");
        QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::Connected);  // without the Auto Dialer
        QTRY_VERIFY(QFile::exists(started));
        QVERIFY(!manager_->has("ActivateConnection America Online"));
        // Its connection is the program's: log-off has nothing to hang up.
        QElapsedTimer clock;
        clock.start();
        hang_up_auto_dial(nullptr, true);
        QVERIFY(clock.elapsed() < kHangUpPause.count());
    }

    void aFailedOrCancelledAutoDialEndsWithEightAndNothingToHangUp() {
        set_field(ctx_->preferences().current()->dial_entry, "Broken");
        {
            Modals modals([](QWidget* modal) { answer_with(modal, QMessageBox::Ok); });
            QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::NotConnected);
            QCOMPARE(modals.seen,
                     (QStringList{"korvell::console::AutoDialDialog", "korvell::console::DialerDialog"}));
        }
        set_field(ctx_->preferences().current()->dial_entry, "Mobile");
        {
            Modals modals([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
            QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::NotConnected);
        }
        QVERIFY(!manager_->has("ActivateConnection Mobile"));
        Modals modals([](QWidget*) {});
        QElapsedTimer clock;
        clock.start();
        hang_up_auto_dial(nullptr, false);
        QVERIFY(clock.elapsed() < kHangUpPause.count());
        QCOMPARE(modals.seen, QStringList());
    }

    void withoutDialUpTheStoredChoiceIsEmptiedAndNothingIsShown() {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        set_field(ctx_->preferences().current()->dial_entry, "Mobile");
        Modals modals([](QWidget*) {});
        QCOMPARE(run_auto_dial(*ctx_, nullptr), AutoDialResult::NotConnected);
        QCOMPARE(field_text(ctx_->preferences().current()->dial_entry), std::string());
        OptionsPage page(*ctx_, nullptr);
        QCOMPARE(page.shown().dial_entry, QString());
        QVERIFY(!page.modified());
        QCOMPARE(modals.seen, QStringList());
    }

  private:
    std::unique_ptr<StandInNetworkManager> manager_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ConsoleContext> ctx_;
};

QTEST_MAIN(DialerDialogTest)
#include "dialer_dialog_test.moc"
