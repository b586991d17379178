// The tray menu offers what the console's state allows, in its fixed order.
#include <QTest>

#include "mobile/vpnconsole/core/tray_menu.h"

using namespace korvell::console;

namespace {

std::vector<TrayCommand> commands(const std::vector<TrayItem>& items) {
    std::vector<TrayCommand> out;
    for (const auto& item : items)
        out.push_back(item.command);
    return out;
}

const TrayItem& item_of(const std::vector<TrayItem>& items, TrayCommand command) {
    return *std::find_if(items.begin(), items.end(), [&](const TrayItem& i) { return i.command == command; });
}

}  // namespace

class TrayMenuTest : public QObject {
    Q_OBJECT

  private slots:
    void before_a_logon_only_opening_the_log_and_the_update_can_be_chosen() {
        const auto items = tray_menu({});
        using C = TrayCommand;
        const std::vector<C> order = {C::Open,       C::Separator,   C::Row,         C::Separator,
                                      C::DisplayLog, C::PortControl, C::FileSharing, C::Separator,
                                      C::Update,     C::Separator,   C::LogOff};
        QVERIFY(commands(items) == order);
        QVERIFY(!item_of(items, C::Row).enabled);
        QVERIFY(!item_of(items, C::PortControl).enabled);
        QVERIFY(!item_of(items, C::FileSharing).enabled);
        QVERIFY(!item_of(items, C::LogOff).enabled);
        QVERIFY(item_of(items, C::Open).enabled && item_of(items, C::DisplayLog).enabled);
        TrayState alone;
        alone.ports_alone = true;
        QVERIFY(item_of(tray_menu(alone), C::PortControl).enabled);
    }

    void a_logged_on_user_gets_the_first_eight_rows_to_connect_or_disconnect() {
        TrayState state;
        state.logged_on = true;
        for (int i = 0; i < 9; ++i)
            state.rows.push_back(
                {QStringLiteral("gw%1").arg(i), i == 1 ? Str::Connected : Str::Disconnected});
        const auto items = tray_menu(state);
        QStringList rows;
        for (const auto& item : items)
            if (item.command == TrayCommand::Row) {
                QVERIFY(item.enabled);
                QCOMPARE(item.row, rows.size());
                rows << item.text;
            }
        QCOMPARE(rows.size(), 8);
        QCOMPARE(rows[0], QStringLiteral("Connect gw0"));
        QCOMPARE(rows[1], QStringLiteral("Disconnect gw1"));
        QVERIFY(item_of(items, TrayCommand::LogOff).enabled);
        state.wait_shown = true;
        QVERIFY(!item_of(tray_menu(state), TrayCommand::LogOff).enabled);
    }

    void file_sharing_follows_its_state_data() {
        QTest::addColumn<int>("sharing");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("off") << int(Sharing::Off) << "Enable File and Print &Sharing" << true;
        QTest::newRow("on") << int(Sharing::On) << "Disable file and print sharing" << true;
        QTest::newRow("partly") << int(Sharing::Partly) << "Enable File and Print &Sharing" << false;
    }
    void file_sharing_follows_its_state() {
        QFETCH(int, sharing);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        TrayState state;
        state.logged_on = true;
        state.sharing = static_cast<Sharing>(sharing);
        const TrayItem& item = item_of(tray_menu(state), TrayCommand::FileSharing);
        QCOMPARE(item.text, text);
        QCOMPARE(item.enabled, enabled);
    }
};

QTEST_GUILESS_MAIN(TrayMenuTest)
#include "tray_menu_test.moc"
