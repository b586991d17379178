// The command line of a console start, as a second start forwards it.
#include <QTest>

#include "mobile/vpnconsole/core/command_line.h"

using korvell::console::command_name_matches;
using korvell::console::LogonCommand;
using korvell::console::parse_command_line;

class CommandLineTest : public QObject {
    Q_OBJECT

  private slots:
    void parses_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("connect");
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("nothing") << "" << true << false << false << QStringList{};
        QTest::newRow("/i and /p set no action") << "/i /p" << true << false << false << QStringList{};
        QTest::newRow("connect all") << "/n" << true << true << false << QStringList{};
        QTest::newRow("empty list is all") << "/n:" << true << true << false << QStringList{};
        QTest::newRow("one name") << "/n:office" << true << true << false << QStringList{"office"};
        QTest::newRow("names") << "/d:a.example,10.1.1.1" << true << false << true
                               << QStringList{"a.example", "10.1.1.1"};
        QTest::newRow("last list wins") << "/n:a /n:b" << true << true << false << QStringList{"b"};
        QTest::newRow("both") << "/n /d" << false << false << false << QStringList{};
        QTest::newRow("capital") << "/N" << false << false << false << QStringList{};
        QTest::newRow("unknown letter") << "/x" << false << false << false << QStringList{};
        QTest::newRow("in range but unknown") << "/e" << false << false << false << QStringList{};
        QTest::newRow("blank splits a name") << "/n:My Gateway" << false << false << false << QStringList{};
        QTest::newRow("blank and a small letter")
            << "/n:my gateway" << false << false << false << QStringList{};
    }
    void parses() {
        QFETCH(QString, line);
        QFETCH(bool, valid);
        const auto parsed = parse_command_line(line.toStdString());
        QCOMPARE(parsed.has_value(), valid);
        if (!parsed)
            return;
        QFETCH(bool, connect);
        QFETCH(bool, disconnect);
        QFETCH(QStringList, names);
        QCOMPARE(parsed->connect, connect);
        QCOMPARE(parsed->disconnect, disconnect);
        QStringList got;
        for (const auto& n : parsed->names)
            got << QString::fromStdString(n);
        QCOMPARE(got, names);
    }

    void names_match_address_or_group_without_case() {
        QVERIFY(command_name_matches("OFFICE", "10.0.0.1", "Office"));
        QVERIFY(command_name_matches("vpn.example", "VPN.Example", ""));
        QVERIFY(!command_name_matches("", "10.0.0.1", ""));
        QVERIFY(!command_name_matches("office", "10.0.0.1", "offices"));
        const std::string long_name(70, 'a');
        QVERIFY(command_name_matches(long_name, std::string(64, 'a') + "b", ""));
    }

    // A forwarded line is carried out once; the program's own line at every logon.
    void a_pending_line_is_used_once_and_the_own_line_every_time() {
        LogonCommand command("/n:office");
        QCOMPARE(command.take(), std::string("/n:office"));
        QCOMPARE(command.take(), std::string("/n:office"));
        command.set_pending("/d");
        command.set_pending("/n:lab");
        QCOMPARE(command.current(), std::string("/n:lab"));
        QCOMPARE(command.take(), std::string("/n:lab"));
        QCOMPARE(command.take(), std::string("/n:office"));
        LogonCommand none;
        none.set_pending("");
        QCOMPARE(none.take(), std::string());
        QCOMPARE(none.current(), std::string());
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
