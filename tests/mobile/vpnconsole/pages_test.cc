// The pages and dialogs driven by keys and clicks, over the stand-in library.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/gateway_form.h"
#include "mobile/vpnconsole/core/port_rules.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/windows/certificate_dialog.h"
#include "mobile/vpnconsole/windows/create_group_dialog.h"
#include "mobile/vpnconsole/windows/gateway_sheet.h"
#include "mobile/vpnconsole/windows/gateways_page.h"
#include "mobile/vpnconsole/windows/group_dialog.h"
#include "mobile/vpnconsole/windows/main_sheet.h"
#include "mobile/vpnconsole/windows/options_page.h"
#include "mobile/vpnconsole/windows/pages.h"
#include "mobile/vpnconsole/windows/policies_page.h"
#include "mobile/vpnconsole/windows/port_control_page.h"
#include "mobile/vpnconsole/windows/prompt_dialog.h"
#include "mobile/vpnconsole/windows/tunnel_dialog.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;

namespace {

// Answers every message box that opens, in order, and records its text.
class Boxes : public QObject {
  public:
    explicit Boxes(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text());
                QAbstractButton* button = box->button(answer_);
                if (button == nullptr)
                    button = box->buttons().value(0);
                button->click();
            }
        });
        timer_.start();
    }
    QStringList texts;

  private:
    QMessageBox::StandardButton answer_;
    QTimer timer_;
};

template <typename T>
T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        qFatal("no widget %s", name);
    return found;
}

void type_into(QWidget* parent, const char* name, const QString& text) {
    auto* edit = child<QLineEdit>(parent, name);
    edit->clear();
    QTest::keyClicks(edit, text);
}

// The letter after a single '&', lower case; none when the text has no mnemonic.
QChar mnemonic(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&')
            continue;
        if (text[i + 1] != '&')
            return text[i + 1].toLower();
        ++i;
    }
    return {};
}

// The mnemonics that Alt reaches in a window as it is shown: its tabs, and its visible buttons,
// labels with a buddy and group boxes, each with the text that carries it.
QMultiMap<QChar, QString> visible_mnemonics(QWidget* window) {
    QMultiMap<QChar, QString> found;
    const auto note = [&](const QString& text) {
        if (const QChar letter = mnemonic(text); !letter.isNull())
            found.insert(letter, text);
    };
    for (auto* tabs : window->findChildren<QTabWidget*>())
        if (tabs->isVisible())
            for (int i = 0; i < tabs->count(); ++i)
                note(tabs->tabText(i));
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (button->isVisible())
            note(button->text());
    for (auto* label : window->findChildren<QLabel*>())
        if (label->isVisible() && label->buddy() != nullptr)
            note(label->text());
    for (auto* box : window->findChildren<QGroupBox*>())
        if (box->isVisible())
            note(box->title());
    return found;
}

}  // namespace

class PagesTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        qputenv("VURIROZOD", dir_->path().toUtf8());
        ConsoleContext::Parts parts;
        auto api = std::make_unique<FakeApi>();
        api_ = api.get();
        parts.api = std::move(api);
        parts.install_dir = dir_->path();
        parts.fake = true;
        ctx_ = std::make_unique<ConsoleContext>(std::move(parts));
    }
    void cleanup() {
        ctx_.reset();
        dir_.reset();
    }

    void a_waiting_connect_closes_the_certificate_dialog_as_with_ok() {
        ctx_->command_line().set_pending("/n:office");
        CertificateDialog dialog(*ctx_, nullptr);
        QVERIFY(dialog.run());
        QVERIFY(!dialog.isVisible());
        QCOMPARE(ctx_->command_line().current(), std::string());
    }

    void a_new_gateway_with_a_short_secret_stays_open_until_it_is_long_enough() {
        unsigned applied = 0;
        VantaSecurityGateway stored;
        GatewaySheet sheet(
            *ctx_, new_gateway_record({}), true,
            [&](VantaSecurityGateway& g) {
                ++applied;
                stored = g;
                return rc::Success;
            },
            nullptr);
        sheet.show();
        type_into(&sheet, "addressEdit", "192.0.2.1");
        type_into(&sheet, "phase1Edit", "client-1");
        type_into(&sheet, "secretEdit", "too short");
        Boxes boxes;
        sheet.accept();
        QCOMPARE(boxes.texts, QStringList{gui_text(Str::KeyTooShort)});
        QVERIFY(sheet.isVisible());
        QCOMPARE(applied, 0u);
        type_into(&sheet, "secretEdit", "a secret that is long enough");
        sheet.accept();
        QCOMPARE(applied, 1u);
        QVERIFY(!sheet.isVisible());
        QCOMPARE(field_string(stored.address), std::string("192.0.2.1"));
        QCOMPARE(std::string(stored.sharedKey), std::string("a secret that is long enough"));
        QCOMPARE(field_string(stored.ike.name), std::string("STRONG"));
        QCOMPARE(stored.type, korvell::vantaapi::kGatewayOwnLine);
    }

    void a_bad_address_keeps_the_user_on_the_gateway_page() {
        GatewaySheet sheet(*ctx_, nullptr);
        sheet.show();
        type_into(&sheet, "addressEdit", "   ");
        Boxes boxes;
        child<QTabWidget>(&sheet, "pages")->setCurrentIndex(1);
        QCOMPARE(boxes.texts, QStringList{gui_text(Str::InvalidAddress)});
        QCOMPARE(child<QTabWidget>(&sheet, "pages")->currentIndex(), 0);
    }

    void download_removes_hand_made_tunnels_only_when_the_sheet_is_confirmed() {
        VantaSecurityGateway& gateway =
            api_->add_gateway("192.0.2.5", {}, korvell::vantaapi::kGatewayOtherMake);
        set_field_text(gateway.localPhase1Id, std::string_view("client"));
        api_->add_tunnel("192.0.2.5", "10.5.0.0", "255.255.0.0");
        const VantaSecurityGateway before = api_->gateways.front();
        {
            GatewaySheet sheet(
                *ctx_, before, false, [&](VantaSecurityGateway&) { return rc::Success; }, nullptr);
            sheet.show();
            QTest::keyClick(child<QCheckBox>(&sheet, "downloadCheck"), Qt::Key_Space);
            child<QTabWidget>(&sheet, "pages")->setCurrentIndex(2);
            sheet.reject();
        }
        QCOMPARE(list_tunnels(*api_, "192.0.2.5").size(), std::size_t{1});
        {
            // A modify that fails leaves the gateway, and so its tunnels, as they were.
            GatewaySheet sheet(
                *ctx_, before, false, [&](VantaSecurityGateway&) { return rc::IsakmpFailed; }, nullptr);
            sheet.show();
            QTest::keyClick(child<QCheckBox>(&sheet, "downloadCheck"), Qt::Key_Space);
            Boxes boxes;
            sheet.accept();
            QCOMPARE(boxes.texts.size(), 1);
            QVERIFY(!sheet.applied());
        }
        QCOMPARE(list_tunnels(*api_, "192.0.2.5").size(), std::size_t{1});
        GatewaySheet sheet(
            *ctx_, before, false,
            [&](VantaSecurityGateway& g) {
                VantaSecurityGateway old = before;
                return api_->ModifySecurityGateway(&old, &g);
            },
            nullptr);
        sheet.show();
        // An existing gateway's secret is masked and read-only.
        QVERIFY(child<QLineEdit>(&sheet, "secretEdit")->isReadOnly());
        QTest::keyClick(child<QCheckBox>(&sheet, "downloadCheck"), Qt::Key_Space);
        sheet.accept();
        QVERIFY(sheet.applied());
        QCOMPARE(list_tunnels(*api_, "192.0.2.5").size(), std::size_t{0});
        QCOMPARE(api_->gateways.front().type, korvell::vantaapi::kGatewayOwnLine);
    }

    void editing_onto_another_gateways_address_is_refused() {
        api_->add_gateway("192.0.2.5", {}, korvell::vantaapi::kGatewayOtherMake);
        VantaSecurityGateway& second =
            api_->add_gateway("192.0.2.6", {}, korvell::vantaapi::kGatewayOtherMake);
        set_field_text(second.localPhase1Id, std::string_view("client"));
        const VantaSecurityGateway before = second;
        unsigned applied = 0;
        GatewaySheet sheet(
            *ctx_, before, false, [&](VantaSecurityGateway&) { return ++applied, rc::Success; }, nullptr);
        sheet.show();
        type_into(&sheet, "addressEdit", "192.0.2.5");
        Boxes boxes;
        sheet.accept();
        QCOMPARE(boxes.texts.size(), 1);
        QCOMPARE(applied, 0u);
    }

    void the_tunnel_mask_follows_the_address_until_typed_by_hand() {
        TunnelDialog dialog(*ctx_, nullptr);
        dialog.show();
        type_into(&dialog, "addressEdit", "10.1.2.0");
        QCOMPARE(child<QLineEdit>(&dialog, "maskEdit")->text(), QString("255.255.255.0"));
        type_into(&dialog, "maskEdit", "255.255.0.0");
        type_into(&dialog, "addressEdit", "172.16.0.0");
        QCOMPARE(child<QLineEdit>(&dialog, "maskEdit")->text(), QString("255.255.0.0"));
        QVERIFY(!dialog.mask_follows_address());
        // A new tunnel shows STRONG selected, as it will be stored.
        TunnelDialog fresh(*ctx_, nullptr);
        QCOMPARE(child<QComboBox>(&fresh, "policyCombo")->currentText(), QString("STRONG"));
    }

    void a_private_policy_survives_an_edit_of_its_tunnel() {
        VantaSecureTunnel tunnel;
        tunnel.persistent = 1;
        tunnel.destination = *parse_dotted_quad("10.9.0.0");
        tunnel.mask = *parse_dotted_quad("255.255.0.0");
        tunnel.vpn.auth = 4;
        tunnel.vpn.enc = 32;
        tunnel.vpn.lifeTimeout = 77;
        TunnelDialog dialog(*ctx_, false, tunnel, nullptr);
        QCOMPARE(child<QComboBox>(&dialog, "policyCombo")->currentText(), gui_text(Str::CustomPolicy));
        dialog.accept();
        QCOMPARE(dialog.tunnel().vpn.enc, std::uint8_t{32});
        QCOMPARE(dialog.tunnel().vpn.lifeTimeout, 77u);
    }

    void a_constant_policy_cannot_be_deleted() {
        PoliciesPage page(*ctx_, nullptr);
        page.show();
        QVERIFY(!child<QPushButton>(&page, "ikeDeleteButton")->isEnabled());
        QVERIFY(child<QPushButton>(&page, "ikePropertiesButton")->isEnabled());
    }

    void port_control_adds_deletes_by_row_and_keeps_port_500() {
        api_->port_controls.push_back({korvell::vantaapi::port_protocol::Udp, 500});
        PortControlPage page(*ctx_, nullptr);
        page.show();
        QCOMPARE(page.rows().size(), std::size_t{1});
        Boxes boxes;
        auto* list = child<QTreeWidget>(&page, "portList");
        list->setCurrentItem(list->topLevelItem(0));
        QTest::mouseClick(child<QPushButton>(&page, "deleteButton"), Qt::LeftButton);
        QCOMPARE(boxes.texts, QStringList{gui_text(Str::Port500Kept)});
        QCOMPARE(api_->port_controls.size(), std::size_t{1});

        QVERIFY(add_port_control(*api_, false, 139, true, false) == rc::Success);
        page.refill();
        QCOMPARE(page.sharing(), Sharing::Partly);
        QTest::keyClick(child<QCheckBox>(&page, "sharingCheck"), Qt::Key_Space);
        QCOMPARE(page.sharing(), Sharing::On);
        QCOMPARE(api_->port_controls.size(), std::size_t{7});
        QVERIFY(boxes.texts.size() == 1);  // the entry that was there already is no failure
        QTest::keyClick(child<QCheckBox>(&page, "sharingCheck"), Qt::Key_Space);
        QCOMPARE(page.sharing(), Sharing::Off);
        QCOMPARE(api_->port_controls.size(), std::size_t{1});
    }

    void a_refused_port_control_type_leaves_the_tray_on_the_type_in_force() {
        struct Refusing : FakeApi {
            unsigned SetPortControlType(VantaPortControlType) override { return rc::OutOfRange; }
        };
        ConsoleContext::Parts parts;
        parts.api = std::make_unique<Refusing>();
        parts.install_dir = dir_->path();
        parts.fake = true;
        ConsoleContext ctx(std::move(parts));
        PortControlPage page(ctx, nullptr);
        page.show();
        std::vector<VantaPortControlType> shown;
        connect(&page, &PortControlPage::stateChanged, this,
                [&](VantaPortControlType type, Sharing) { shown.push_back(type); });
        child<QComboBox>(&page, "typeCombo")
            ->setCurrentIndex(port_type_row(korvell::vantaapi::PortControlWideOpen));
        Boxes boxes;
        QTest::mouseClick(child<QPushButton>(&page, "applyButton"), Qt::LeftButton);
        QCOMPARE(boxes.texts.size(), 1);
        QCOMPARE(shown, std::vector<VantaPortControlType>{korvell::vantaapi::PortControlStandard});
    }

    void a_failed_mtu_probe_keeps_the_default_adjustment_as_a_change() {
        OptionsPage page(*ctx_, nullptr);
        page.probe = [] { return std::optional<unsigned>(); };
        page.show();
        Boxes boxes;
        QTest::keyClick(child<QCheckBox>(&page, "mtuCheck"), Qt::Key_Space);
        QTRY_COMPARE(boxes.texts.size(), 1);
        QVERIFY(child<QCheckBox>(&page, "mtuCheck")->isChecked());
        QCOMPARE(page.shown().mtu_adjustment, 8u);
        QVERIFY(page.modified());  // so that applying stores it
    }

    void declining_to_apply_restores_the_stored_options() {
        OptionsPage page(*ctx_, nullptr);
        page.probe = [] { return std::optional<unsigned>(1400); };
        page.show();
        {
            Boxes boxes;
            QTest::keyClick(child<QCheckBox>(&page, "mtuCheck"), Qt::Key_Space);
            QTRY_COMPARE(boxes.texts.size(), 1);
            QVERIFY(boxes.texts[0].contains("1400"));
        }
        QCOMPARE(page.shown().mtu_adjustment, 110u);
        QVERIFY(page.modified());
        {
            Boxes boxes(QMessageBox::No);
            page.offer_apply();
            QCOMPARE(boxes.texts, QStringList{gui_text(Str::ApplyPreferences)});
        }
        QVERIFY(!page.modified());
        QVERIFY(!child<QCheckBox>(&page, "mtuCheck")->isChecked());
    }

    void a_right_click_on_the_gateways_list_changes_nothing() {
        api_->add_gateway("10.0.0.1");
        api_->add_gateway("10.0.0.2", "office");
        GatewaysPage page(*ctx_, nullptr);
        page.show();
        auto* list = child<QTreeWidget>(&page, "list");
        QCOMPARE(list->topLevelItemCount(), 2);
        QCOMPARE(list->currentItem(), list->topLevelItem(0));
        const QPoint second = list->visualItemRect(list->topLevelItem(1)).center();
        QTest::mouseClick(list->viewport(), Qt::RightButton, {}, second);
        QTest::mouseDClick(list->viewport(), Qt::RightButton, {}, second);
        QCOMPARE(list->currentItem(), list->topLevelItem(0));
        QCOMPARE(list->selectedItems(), QList<QTreeWidgetItem*>{list->topLevelItem(0)});
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
        QCOMPARE(list->currentItem(), list->topLevelItem(1));
    }

    // A new gateway (here from a group's Add) whose address is an existing one's in another
    // spelling is refused before the library is asked; another address is added to the group.
    void a_new_gateway_at_an_address_already_defined_is_refused_without_the_library() {
        api_->add_gateway("10.0.0.1", "office");
        QString typed;
        ctx_->gateway_sheet = [&](QWidget*, VantaSecurityGateway& gateway, bool, const auto& apply) {
            set_field_text(gateway.address, typed);
            return apply(gateway) == rc::Success;
        };
        GatewaysPage page(*ctx_, nullptr);
        api_->take_calls();
        for (const char* spelling : {"010.0.0.001", "10.0.0.1"}) {
            typed = spelling;
            Boxes boxes;
            page.new_gateway("office");
            QCOMPARE(boxes.texts, QStringList{gui_text(Str::GatewayDefined)});
        }
        QVERIFY(api_->take_calls().empty());
        typed = "10.0.0.2";
        page.new_gateway("office");
        QCOMPARE(api_->gateways.size(), std::size_t{2});
        QCOMPARE(field_qstring(api_->gateways.back().comment), QString("office"));
    }

    // Every member goes, also after one that the library keeps; each failure is told once.
    void deleting_a_group_removes_every_member_and_reports_each_failure() {
        namespace ts = korvell::vantaapi::tunnel_state;
        api_->add_gateway("10.0.0.1", "office");
        api_->add_gateway("10.0.0.2", "office");
        api_->add_gateway("10.0.0.3", "office");
        api_->add_gateway("10.0.0.4");
        api_->add_tunnel("10.0.0.4", "10.4.0.0", "255.255.0.0", ts::Enabled);
        api_->remove_gateway_results["10.0.0.2"] = rc::IsakmpFailed;
        api_->remove_gateway_results["10.0.0.3"] = rc::GatewayNotDefined;
        GatewaysPage page(*ctx_, nullptr);
        page.show();
        QCOMPARE(page.rows().rows.size(), std::size_t{2});
        auto* remove = child<QPushButton>(&page, "deleteButton");
        QVERIFY(remove->isEnabled());  // "office" is selected and down
        {
            Boxes boxes(QMessageBox::Yes);
            remove->click();
            QCOMPARE(boxes.texts,
                     (QStringList{gui_text(Str::DeleteGroupQuestion), gui_text(Str::DaemonFailed),
                                  gui_text(Str::GatewayDeleteFailed)}));
        }
        QStringList left;
        for (const auto& gateway : api_->gateways)
            left << field_qstring(gateway.address);
        QCOMPARE(left, (QStringList{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
        // A connected row cannot be deleted.
        child<QTreeWidget>(&page, "list")->setCurrentItem(child<QTreeWidget>(&page, "list")->topLevelItem(1));
        QCOMPARE(page.rows().rows[1].state, Str::Connected);
        QVERIFY(!remove->isEnabled());
    }

    // The members are the gateways of the group's name, or the one gateway of that address
    // without a group; Connect and Delete follow the selected member's state.
    void group_properties_list_the_members_and_follow_their_state() {
        namespace ts = korvell::vantaapi::tunnel_state;
        api_->add_gateway("10.0.0.1", "office");
        api_->add_tunnel("10.0.0.1", "10.1.0.0", "255.255.0.0", ts::Enabled);
        api_->add_gateway("10.0.0.2", "office");
        api_->add_tunnel("10.0.0.2", "10.2.0.0");
        api_->add_gateway("10.0.0.3");
        api_->add_gateway("10.0.0.4", "Office");
        GatewaysPage page(*ctx_, nullptr);
        GroupDialog office(*ctx_, page, "office", nullptr);
        office.show();
        auto* list = child<QTreeWidget>(&office, "list");
        auto* connect = child<QPushButton>(&office, "connectButton");
        auto* remove = child<QPushButton>(&office, "deleteButton");
        QCOMPARE(list->topLevelItemCount(), 2);
        const auto row = [&](int i) {
            const QTreeWidgetItem* item = list->topLevelItem(i);
            return QStringList{item->text(0), item->text(1), item->text(2), item->text(3)};
        };
        QCOMPARE(row(0), (QStringList{"10.0.0.1", "office", gui_text(Str::Connected), "1/1"}));
        QCOMPARE(row(1), (QStringList{"10.0.0.2", "office", gui_text(Str::Disconnected), "0/0"}));
        QCOMPARE(connect->text(), gui_text(Str::DisconnectButton));
        QVERIFY(!remove->isEnabled());
        list->setCurrentItem(list->topLevelItem(1));
        QCOMPARE(connect->text(), gui_text(Str::ConnectButton));
        QVERIFY(remove->isEnabled());

        GroupDialog single(*ctx_, page, "10.0.0.3", nullptr);
        QCOMPARE(child<QTreeWidget>(&single, "list")->topLevelItemCount(), 1);

        GroupDialog empty(*ctx_, page, "nobody", nullptr);
        empty.show();
        QCOMPARE(child<QTreeWidget>(&empty, "list")->topLevelItemCount(), 0);
        for (const char* name : {"connectButton", "propertiesButton", "deleteButton"})
            QVERIFY2(!child<QPushButton>(&empty, name)->isEnabled(), name);
        QCOMPARE(empty.focusWidget(), child<QPushButton>(&empty, "addButton"));
    }

    // Connect takes the gateway of the selected place as the library holds it at the click,
    // not as it was when the list was filled.
    void group_properties_connect_the_member_as_it_is_stored_now() {
        api_->add_gateway("10.0.0.1", "office");
        api_->add_gateway("10.0.0.2", "office");
        api_->add_tunnel("10.0.0.2", "10.2.0.0");
        GatewaysPage page(*ctx_, nullptr);
        GroupDialog office(*ctx_, page, "office", nullptr);
        office.show();
        auto* list = child<QTreeWidget>(&office, "list");
        list->setCurrentItem(list->topLevelItem(1));
        api_->gateways[1].type = korvell::vantaapi::kGatewayOtherMake;
        api_->take_calls();
        child<QPushButton>(&office, "connectButton")->click();
        ctx_->connector().wait_idle();
        const auto calls = api_->take_calls();
        const auto made = [&](const std::string& call) {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        };
        QVERIFY(made("NonTervaneConnect 10.0.0.2"));
        QVERIFY(!made("Connect 10.0.0.2"));
    }

    void create_group_needs_a_name_of_at_most_31_characters() {
        CreateGroupDialog create(*ctx_, nullptr);
        create.show();
        auto* ok = child<QDialogButtonBox>(&create, "buttons")->button(QDialogButtonBox::Ok);
        {
            Boxes boxes;
            ok->click();
            QCOMPARE(boxes.texts, QStringList{gui_text(Str::RequiredMissing)});
        }
        QVERIFY(create.isVisible());
        QTest::keyClicks(child<QLineEdit>(&create, "name"), QString(40, 'g'));
        ok->click();
        QCOMPARE(create.result(), int(QDialog::Accepted));
        QCOMPARE(create.group_name(), QString(31, 'g'));
    }

    // Two widgets with one mnemonic make Alt+letter only move the focus between them.
    void every_page_of_the_main_window_reaches_each_control_by_its_own_letter() {
        MainSheet sheet(*ctx_, nullptr);
        sheet.show();
        for (const PageRow& row : sheet_pages()) {
            sheet.show_page(row.name);
            QCoreApplication::processEvents();
            const auto found = visible_mnemonics(&sheet);
            for (const QChar letter : found.uniqueKeys())
                QVERIFY2(found.count(letter) == 1,
                         qPrintable(
                             QString("%1: %2").arg(row.name, QStringList(found.values(letter)).join(", "))));
        }
    }

    void the_prompt_answer_is_bounded_and_hidden_when_asked() {
        PromptDialog dialog(*ctx_, nullptr);
        dialog.set_prompt("Password?", true);
        dialog.show();
        auto* edit = child<QLineEdit>(&dialog, "answerEdit");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QTest::keyClicks(edit, QString(80, 'x'));
        QCOMPARE(dialog.answer().size(), 63);
    }

  private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ConsoleContext> ctx_;
    FakeApi* api_ = nullptr;
};

QTEST_MAIN(PagesTest)
#include "pages_test.moc"
