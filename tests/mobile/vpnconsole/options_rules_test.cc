// What the Port Control and Options pages and the log viewer decide, without a window.
#include <sys/utsname.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "mobile/vpnconsole/core/certificates.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/log_view.h"
#include "mobile/vpnconsole/core/options.h"
#include "mobile/vpnconsole/core/port_rules.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/system_report.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;
namespace proto = korvell::vantaapi::port_protocol;

class OptionsRulesTest : public QObject {
    Q_OBJECT

  private slots:
    void pkapps_lines_name_ports_and_protocols() {
        QCOMPARE(pkapps_fields("app {Remote Desktop} proto TCP port 3389"),
                 (std::vector<std::string>{"app", "Remote Desktop", "proto", "TCP", "port", "3389"}));
        QCOMPARE(pkapps_fields("a {} b").size(), std::size_t{3});
        KnownApps apps;
        apps.add_line("app {Remote Desktop} proto TCP port 3389");
        apps.add_line("app dns proto UDP port 53");
        apps.add_line("app gre ip - protocol - 47");
        QCOMPARE(apps.port_name(3389, "TCP").value_or(""), std::string("Remote Desktop"));
        QVERIFY(!apps.port_name(3389, "UDP"));
        QCOMPARE(apps.port_name(53, "UDP").value_or(""), std::string("dns"));
        QCOMPARE(apps.protocol_name(47).value_or(""), std::string("gre"));
        QVERIFY(!apps.protocol_name(53));

        // Rows carry the entry itself: a name with parentheses cannot mislead a delete.
        const auto rows = port_rows({{proto::Tcp, 3389}, {proto::Udp, 40001}}, apps);
        QCOMPARE(rows.size(), std::size_t{2});
        QCOMPARE(rows[0].text, QString("40001\tUDP"));
        QCOMPARE(rows[1].text, QString("Remote Desktop (3389)\tTCP"));
        QCOMPARE(rows[1].entry.port, 3389u);
    }

    void sharing_is_on_partly_or_off() {
        std::vector<VantaPortControl> all(std::begin(kSharingEntries), std::end(kSharingEntries));
        QCOMPARE(sharing_state(all), Sharing::On);
        QCOMPARE(sharing_state({{proto::Tcp, 139}}), Sharing::Partly);
        QCOMPARE(sharing_state({{proto::Tcp, 22}}), Sharing::Off);
    }

    void the_tray_shows_open_while_ports_are_open_or_any_sharing_is_on() {
        using korvell::vantaapi::PortControlStandard;
        using korvell::vantaapi::PortControlWideOpen;
        QCOMPARE(tray_icon_resource(PortControlStandard, Sharing::Off, false), ":/icons/tray-protected.svg");
        QCOMPARE(tray_icon_resource(PortControlStandard, Sharing::Off, true),
                 ":/icons/tray-protected-connected.svg");
        QCOMPARE(tray_icon_resource(PortControlStandard, Sharing::Partly, false), ":/icons/tray-open.svg");
        QCOMPARE(tray_icon_resource(PortControlWideOpen, Sharing::Off, true),
                 ":/icons/tray-open-connected.svg");
    }

    void new_entries_are_checked_and_the_first_failure_reported() {
        FakeApi api;
        QCOMPARE(add_port_control(api, false, 500, true, true), kPortRequired);
        QCOMPARE(add_port_control(api, true, 255, false, false), rc::OutOfRange);
        QCOMPARE(add_port_control(api, false, 0, true, false), rc::OutOfRange);
        QCOMPARE(add_port_control(api, false, 65536, true, false), rc::OutOfRange);
        QCOMPARE(add_port_control(api, true, 47, false, false), rc::Success);
        QCOMPARE(add_port_control(api, false, 8080, false, true), rc::Success);
        // TCP already there fails; the UDP add that then succeeds does not hide it.
        QCOMPARE(add_port_control(api, false, 8081, true, false), rc::Success);
        QCOMPARE(add_port_control(api, false, 8081, true, true), rc::Failed);
        QCOMPARE(list_port_controls(api).size(), std::size_t{4});
        QCOMPARE(port_type_of_row(port_type_row(korvell::vantaapi::PortControlRecentHosts)),
                 korvell::vantaapi::PortControlRecentHosts);
        QCOMPARE(port_type_row(static_cast<VantaPortControlType>(9)), 1);
    }

    void mtu_discovery_outcomes() {
        auto found = mtu_ticked(1400u);
        QCOMPARE(found.adjustment, 110u);
        QVERIFY(found.ticked);
        QCOMPARE(found.message, std::optional(Str::MtuDetermined));
        auto none = mtu_ticked(1500u);
        QCOMPARE(none.adjustment, 0u);
        QVERIFY(!none.ticked);
        QCOMPARE(none.message, std::optional(Str::MtuNotNeeded));
        auto failed = mtu_ticked(std::nullopt);
        QCOMPARE(failed.adjustment, 8u);
        QVERIFY(failed.ticked);
        QCOMPARE(mtu_unticked().adjustment, 0u);
    }

    void turning_credential_saving_off_clears_them_before_the_gateways_are_stored() {
        QTemporaryDir dir;
        qputenv("VURIROZOD", dir.path().toUtf8());
        FakeApi api;
        api.add_gateway("192.0.2.1").saveCredentials = 1;
        api.add_gateway("192.0.2.2").saveCredentials = 1;
        Preferences preferences(dir.path().toStdString());
        api.take_calls();
        const OptionsValues before = load_options(api, nullptr);
        QVERIFY(before.save_credentials);
        OptionsValues after = before;
        after.save_credentials = false;
        apply_options(api, preferences, before, after);
        const auto calls = api.take_calls();
        QVERIFY(!calls.empty());
        QVERIFY2(calls.front().rfind("ClearSavedAuthentication", 0) == 0, calls.front().c_str());
        for (const auto& g : list_gateways(api))
            QCOMPARE(g.saveCredentials, std::uint8_t{0});
        QVERIFY(!load_options(api, nullptr).save_credentials);
    }

    void changing_the_password_rewrites_the_data_under_the_new_one() {
        QTemporaryDir dir;
        Preferences preferences(dir.path().toStdString());
        auto& record = preferences.select_user("alice", false);
        record.save_password = 1;
        UserFile file(dir.path().toStdString(), "alice", "old pass 12");
        korvell::vantaapi::VantaStoreRecord data;
        data.version = 5;
        const std::uint8_t bytes[] = {1, 2, 3};
        data.blob.SetData(bytes, sizeof bytes);
        QCOMPARE(file.VantaWrite(data), 0u);

        unsigned code = 0;
        QCOMPARE(change_logon_password(file, preferences, "wrong", "new pass 34", code),
                 std::optional(Str::OldPasswordWrong));
        QCOMPARE(change_logon_password(file, preferences, "old pass 12", "new pass 34", code), std::nullopt);
        korvell::vantaapi::VantaStoreRecord back;
        QCOMPARE(UserFile(dir.path().toStdString(), "alice", "new pass 34").VantaRead(back), 0u);
        QCOMPARE(back.blob.length(), 3u);
        QCOMPARE(field_text(preferences.current()->password), std::string("new pass 34"));

        // Without the save flag, no copy of the password is kept.
        preferences.current()->save_password = 0;
        set_field(preferences.current()->password, "");
        QCOMPARE(change_logon_password(file, preferences, "new pass 34", "third pw 56", code), std::nullopt);
        QCOMPARE(field_text(preferences.current()->password), std::string());
    }

    void the_text_log_is_shown_from_a_whole_line() {
        QTemporaryDir dir;
        const QString path = dir.filePath("logfile.txt");
        QCOMPARE(text_log_tail(path.toStdString()), QString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray text;
        for (int i = 0; text.size() < kTextLogTail + 500; ++i)
            text += "line " + QByteArray::number(i) + " of the log\r\n";
        file.write(text);
        file.close();
        const QString tail = text_log_tail(path.toStdString());
        QVERIFY(tail.size() <= kTextLogTail);
        QVERIFY(tail.startsWith("line "));
        QVERIFY(tail.endsWith(" of the log\n"));
        QVERIFY(!tail.contains('\r'));
    }

    void a_wrong_profile_password_reads_as_such() {
        QCOMPARE(
            gui_text(Str::CertConfigureFailed,
                     configure_failure_text("kmp: Incorrect Password supplied for profile user.epf")),
            QString("Unable to configure certificate - Invalid certificate password. \n\nResetting to the "
                    "default certificate."));
        QCOMPARE(configure_failure_text("profile not found"), QString("profile not found"));
    }

    void adapter_texts() {
        QCOMPARE(adapter_status_text(0), QString("OK"));
        QCOMPARE(adapter_status_text(0x40010008u), QString("LINE UP"));
        QCOMPARE(adapter_status_text(0x1234), QString("0x1234"));
        QCOMPARE(media_text("NDISWAN5", 1), QString("PPP"));
        QCOMPARE(media_text("eth0", 1), QString("Ethernet"));
        QCOMPARE(media_text("eth0", 9), QString("9"));
        FakeApi api;
        const QString report = system_report(api, {"Version 1", "", [] { return QString("Routes:\nx\n"); }});
        QVERIFY(report.contains("Adapter:\teth0\n"));
        QVERIFY(report.contains("Routes:\nx\n"));
        QVERIFY(report.contains("TunnelBytesOut:\t"));
        // The system's line names the running kernel; the loopback is no binding.
        utsname names{};
        QCOMPARE(uname(&names), 0);
        QVERIFY(report.contains(QString(" (Version: %1 %2 ").arg(names.sysname, names.release)));
        QVERIFY(!report.contains("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(OptionsRulesTest)
#include "options_rules_test.moc"
