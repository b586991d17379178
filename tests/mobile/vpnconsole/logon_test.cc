// The logon's rules and its steps against the stand-in library, and the dialog driven by keys.
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/gateway_rows.h"
#include "mobile/vpnconsole/core/logon.h"
#include "mobile/vpnconsole/windows/logon_dialog.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;
namespace fs = std::filesystem;

namespace {

// Answers the next message box with its default button and keeps its text and icon.
void answer_next_box(QString* text, QMessageBox::Icon* icon = nullptr) {
    QTimer::singleShot(0, [text, icon] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            *text = box->text();
            if (icon != nullptr)
                *icon = box->icon();
            box->accept();
        }
    });
}

}  // namespace

class LogonTest : public QObject {
    Q_OBJECT

  private slots:
    void password_rules_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("logon");
        QTest::addColumn<bool>("change");
        QTest::newRow("six characters") << "abc123" << false << false;
        QTest::newRow("digits and punctuation") << "12345!!" << true << false;
        QTest::newRow("letters and punctuation") << "abcde!!" << false << true;
        QTest::newRow("letters only") << "abcdefg" << false << false;
        QTest::newRow("two letters, five digits") << "ab12345" << true << true;
        QTest::newRow("a multibyte character counts once") << QString::fromUtf8("ä1ä2ää") << false << false;
    }
    void password_rules() {
        QFETCH(QString, password);
        QFETCH(bool, logon);
        QFETCH(bool, change);
        const std::string bytes = password.toStdString();
        QCOMPARE(logon_rule_met(bytes), logon);
        QCOMPARE(password_rule_met(bytes), change);
        // What Change Password accepts, the logon accepts too.
        QCOMPARE(logon_password_acceptable(bytes), logon || change);
    }

    void opening_a_database() {
        QTemporaryDir dir;
        const fs::path users = dir.path().toStdString();
        FakeApi api;
        OpenOutcome fresh = open_user_database(api, users, "alice", "pw 12 ab", false);
        QCOMPARE(fresh.code, rc::NoMoreData);
        QVERIFY(fresh.file);
        korvell::vantaapi::VantaStoreRecord record;
        record.version = 5;
        record.blob.SetData(reinterpret_cast<const std::uint8_t*>("db"), 2);
        QCOMPARE(fresh.file->VantaWrite(record), 0u);

        QCOMPARE(open_user_database(api, users, "alice", "pw 12 ab", false).code, 0u);
        const OpenOutcome wrong = open_user_database(api, users, "alice", "other", false);
        QCOMPARE(wrong.code, rc::BadKey);
        QCOMPARE(*wrong.message, Str::InvalidPassword);
        QVERIFY(fs::exists(users / "alice.dat"));  // nothing is lost

        const OpenOutcome weak = open_user_database(api, users, "bob", "abc123", true);
        QCOMPARE(*weak.message, Str::PasswordNotSecure);
        for (const char* name : {"../x", "a/b", ".."}) {
            const OpenOutcome outside = open_user_database(api, users, name, "pw", false);
            QCOMPARE(*outside.message, Str::InvalidUserName);
        }
        QVERIFY(!fs::exists(users.parent_path() / "x.dat"));
    }

    void a_logon_remembers_passwords_only_when_asked() {
        PreferencesRecord record;
        remember_logon(record, false, "secret", std::string("cert"));
        QCOMPARE(record.keep, 1);
        QCOMPARE(field_text(record.password), std::string());
        QCOMPARE(field_text(record.cert_password), std::string());
        remember_logon(record, true, "secret", std::string("cert"));
        QCOMPARE(field_text(record.password), std::string("secret"));
        QCOMPARE(field_text(record.cert_password), std::string("cert"));
    }

    void the_dialog_logs_a_new_user_on_and_refuses_a_wrong_password() {
        QTemporaryDir dir;
        auto fake = std::make_unique<FakeApi>();
        FakeApi& api = *fake;
        ConsoleContext ctx({std::move(fake), dir.path(), true});
        QDir(dir.path()).mkdir("USERS");
        ctx.preferences().read("pp");
        {
            LogonDialog logon(ctx, nullptr);
            int confirmations = 0;
            logon.confirm_new_password = [&](const QString& pw) {
                ++confirmations;
                return pw == "first pw 12";
            };
            logon.show();
            auto* name = logon.findChild<QLineEdit*>("userName");
            auto* password = logon.findChild<QLineEdit*>("password");
            name->setText("carol");
            QTest::keyClicks(password, "first pw 12");
            QTest::keyClick(password, Qt::Key_Return);
            QCOMPARE(logon.result(), int(QDialog::Accepted));
            QCOMPARE(confirmations, 1);
            QCOMPARE(api.take_calls().front(), std::string("Initialize"));
        }
        // The library writes the database through the registered file.
        korvell::vantaapi::VantaStoreRecord record;
        record.version = 5;
        record.blob.SetData(reinterpret_cast<const std::uint8_t*>("db"), 2);
        QCOMPARE(ctx.user_file()->VantaWrite(record), 0u);
        ctx.set_user_file(nullptr);
        QVERIFY(ctx.preferences().find("carol") != nullptr);
        QCOMPARE(field_text(ctx.preferences().find("carol")->password), std::string());  // not asked to save

        LogonDialog again(ctx, nullptr);
        again.show();
        again.findChild<QLineEdit*>("userName")->setText("carol");
        auto* password = again.findChild<QLineEdit*>("password");
        QTest::keyClicks(password, "not it");
        QString box;
        QMessageBox::Icon icon = QMessageBox::Critical;
        answer_next_box(&box, &icon);
        QTest::keyClick(password, Qt::Key_Return);
        QCOMPARE(box, gui_text(Str::InvalidPassword));
        QCOMPARE(icon, QMessageBox::NoIcon);  // the password logon's boxes carry no icon
        QVERIFY(again.isVisible());
        QVERIFY(ctx.user_file() == nullptr);
    }

    void only_the_password_logon_logs_on_by_itself_for_a_forwarded_line() {
        QTemporaryDir dir;
        ConsoleContext ctx({std::make_unique<FakeApi>(), dir.path(), true});
        QDir(dir.path()).mkdir("USERS");
        ctx.preferences().read("pp");
        PreferencesRecord& saved = ctx.preferences().select_user("carol", false);
        remember_logon(saved, true, "saved pw 12", std::string("cert pw"));
        {
            LogonDialog certificate(ctx, nullptr, true, true);
            certificate.show();
            QCoreApplication::processEvents();
            QVERIFY(certificate.isVisible());
            QCOMPARE(certificate.result(), int(QDialog::Rejected));
        }
        LogonDialog logon(ctx, nullptr, true);
        logon.show();
        QCoreApplication::processEvents();
        QCOMPARE(logon.result(), int(QDialog::Accepted));
        ctx.set_user_file(nullptr);
    }

    void rows_group_gateways_and_count_only_connected_ones() {
        FakeApi api;
        api.add_gateway("10.0.0.1", "office");
        api.add_tunnel("10.0.0.1", "10.1.0.0", "255.255.0.0", korvell::vantaapi::tunnel_state::Enabled);
        api.add_tunnel("10.0.0.1", "10.2.0.0", "255.255.0.0", korvell::vantaapi::tunnel_state::Enabled);
        api.add_tunnel("10.0.0.1", "10.3.0.0");
        api.add_gateway("10.0.0.2", "office");
        api.add_tunnel("10.0.0.2", "10.4.0.0");
        api.add_gateway("10.0.0.3");
        api.add_gateway("10.0.0.4");
        const GatewayRows rows = build_gateway_rows(api, "10.0.0.4", true);
        QCOMPARE(rows.rows.size(), std::size_t{3});
        QCOMPARE(rows.rows[0].name, QString("office"));
        QCOMPARE(rows.rows[0].state, Str::Connected);
        QCOMPARE(rows.rows[0].enabled, 2u);
        QCOMPARE(rows.rows[0].total, 3u);
        QVERIFY(rows.rows[0].group);
        QCOMPARE(rows.rows[1].state, Str::Disconnected);
        QCOMPARE(rows.rows[2].state, Str::Connecting);
        QCOMPARE(rows.busy_row, 2);
        QVERIFY(rows.any_connected);
    }

    // A group member that is connected counts its tunnels even when none is enabled; one that is
    // not connected counts nothing.
    void group_members_count_tunnels_only_when_connected() {
        namespace ts = korvell::vantaapi::tunnel_state;
        FakeApi api;
        api.add_gateway("10.0.0.1", "office");
        api.add_tunnel("10.0.0.1", "10.1.0.0", "255.255.0.0", ts::Enabling);
        api.add_tunnel("10.0.0.1", "10.2.0.0");
        api.add_gateway("10.0.0.2", "office");
        api.add_tunnel("10.0.0.2", "10.3.0.0", "255.255.0.0", ts::Enabled);
        api.add_tunnel("10.0.0.2", "10.4.0.0");
        api.add_gateway("10.0.0.3", "office");
        api.add_tunnel("10.0.0.3", "10.5.0.0");
        struct Case {
            const char* address;
            Str state;
            unsigned enabled, total;
        };
        const Case cases[] = {
            {"10.0.0.1", Str::Disconnected, 0, 2},
            {"10.0.0.2", Str::Connected, 1, 2},
            {"10.0.0.3", Str::Disconnected, 0, 0},
        };
        for (const Case& c : cases) {
            VantaSecurityGateway gateway{};
            std::strncpy(gateway.address, c.address, sizeof gateway.address - 1);
            const GatewayRow row = group_member_row(api, gateway, {}, false, true);
            QCOMPARE(row.state, c.state);
            QCOMPARE(row.enabled, c.enabled);
            QCOMPARE(row.total, c.total);
            // Until the Gateways list has seen a connected gateway, no member reads CONNECTED.
            const GatewayRow early = group_member_row(api, gateway, {}, false, false);
            QCOMPARE(early.state, Str::Disconnected);
            QCOMPARE(early.enabled, c.enabled);
        }
        VantaSecurityGateway current{};
        std::strncpy(current.address, "10.0.0.3", sizeof current.address - 1);
        QCOMPARE(group_member_row(api, current, "10.0.0.3", true, false).state, Str::Connecting);
    }

    // A gateway that the library reports not connected (0) or without its adapter (6) gives
    // its counts back, and its row reads DISCONNECTED even while a worker disconnects it; any
    // other answer keeps the counts that its tunnels give.
    void rows_count_a_gateway_unless_the_library_reports_it_down() {
        namespace ts = korvell::vantaapi::tunnel_state;
        struct Case {
            unsigned validate;
            bool connecting;
            Str state;
            unsigned enabled, total;
        };
        const Case cases[] = {
            {gateway_state::Connected, false, Str::Disconnecting, 1, 2},
            {gateway_state::NotConnected, false, Str::Disconnected, 0, 0},
            {gateway_state::AdapterGone, false, Str::Disconnected, 0, 0},
            {gateway_state::NotConnected, true, Str::Connecting, 0, 0},
            {korvell::vantaapi::rc::GatewayNotDefined, false, Str::Disconnecting, 1, 2},
        };
        for (const Case& c : cases) {
            FakeApi api;
            api.add_gateway("10.0.0.1");
            api.add_tunnel("10.0.0.1", "10.1.0.0", "255.255.0.0", ts::Enabled);
            api.add_tunnel("10.0.0.1", "10.2.0.0");
            api.add_gateway("10.0.0.2");
            api.add_tunnel("10.0.0.2", "10.3.0.0", "255.255.0.0", ts::Enabled);
            api.validate_results["10.0.0.1"] = c.validate;
            api.validate_results["10.0.0.2"] = c.validate;
            const GatewayRows rows = build_gateway_rows(api, "10.0.0.1", c.connecting);
            const QString label = QString("validate %1").arg(c.validate);
            QVERIFY2(rows.rows[0].state == c.state, qPrintable(label));
            QCOMPARE(rows.rows[0].enabled, c.enabled);
            QCOMPARE(rows.rows[0].total, c.total);
            // The same answer for a gateway nobody works on.
            const bool up = c.enabled > 0;
            QCOMPARE(rows.rows[1].state, up ? Str::Connected : Str::Disconnected);
            QCOMPARE(rows.rows[1].enabled, up ? 1u : 0u);
            QCOMPARE(rows.any_connected, up);
        }
    }
};

QTEST_MAIN(LogonTest)
#include "logon_test.moc"
