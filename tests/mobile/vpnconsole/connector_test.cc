// Connects and disconnects in the order of their API calls, against the stand-in library.
#include <QSignalSpy>
#include <QTest>

#include "mobile/vpnconsole/core/connector.h"
#include "mobile/vpnconsole/core/fake_api.h"

using namespace korvell::console;
namespace rc = korvell::vantaapi::rc;
using Calls = std::vector<std::string>;

class ConnectorTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        api_ = std::make_unique<FakeApi>();
        log_ = std::make_unique<EventLog>(EventLog::Mode::Silent);
        connector_ = std::make_unique<Connector>(*api_, *log_);
    }
    void cleanup() { connector_.reset(); }

    void a_gateway_of_our_line_negotiates_then_enables_each_tunnel() {
        api_->add_gateway("gw1");
        api_->add_tunnel("gw1", "10.1.0.0");
        api_->add_tunnel("gw1", "10.2.0.0");
        QSignalSpy conflicts(connector_.get(), &Connector::conflictBox);
        api_->conflict_result = rc::AddressConflict;
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), 0u);
        QCOMPARE(api_->take_calls(),
                 (Calls{"Disconnect gw1", "Connect gw1", "EnableSecureTunnel 10.1.0.0 gw1",
                        "EnableSecureTunnel 10.2.0.0 gw1"}));
        QCOMPARE(conflicts.count(), 1);
    }

    void a_gateway_without_tunnels_is_disconnected_again() {
        api_->add_gateway("gw1");
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), rc::Failed);
        QCOMPARE(api_->take_calls(), (Calls{"Disconnect gw1", "Connect gw1", "Disconnect gw1"}));
    }

    void a_failed_connect_reports_the_kept_code_or_58() {
        api_->add_gateway("gw1");
        api_->add_tunnel("gw1", "10.1.0.0");
        api_->connect_results["gw1"] = rc::Failed;
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), 58u);
        api_->connect_results["gw1"] = rc::NoIkehostd;
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), rc::NoIkehostd);
    }

    void a_key_exchange_failure_ends_the_connect_as_a_failure() {
        api_->add_gateway("gw1");
        api_->add_tunnel("gw1", "10.1.0.0");
        api_->add_tunnel("gw1", "10.2.0.0");
        api_->enable_results["10.1.0.0"] = rc::IsakmpFailed;
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), rc::IsakmpFailed);
        const Calls calls = api_->take_calls();
        QCOMPARE(calls.back(), std::string("Disconnect gw1"));
        QVERIFY(std::find(calls.begin(), calls.end(), "EnableSecureTunnel 10.2.0.0 gw1") == calls.end());
    }

    void another_make_is_connected_after_its_tunnels() {
        api_->add_gateway("other", {}, korvell::vantaapi::kGatewayOtherMake);
        api_->add_tunnel("other", "10.1.0.0");
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), 0u);
        QCOMPARE(api_->take_calls(),
                 (Calls{"Disconnect other", "EnableSecureTunnel 10.1.0.0 other", "NonTervaneConnect other"}));
    }

    void an_enable_that_fails_disables_and_disconnects() {
        api_->add_gateway("gw1");
        api_->add_tunnel("gw1", "10.1.0.0");
        api_->enable_results["10.1.0.0"] = rc::BadAddress;
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), rc::BadAddress);
        QCOMPARE(api_->take_calls(),
                 (Calls{"Disconnect gw1", "Connect gw1", "EnableSecureTunnel 10.1.0.0 gw1",
                        "DisableSecureTunnel 10.1.0.0 gw1", "Disconnect gw1"}));
    }

    void cancel_while_enabling_disconnects_without_a_box() {
        api_->add_gateway("gw1");
        api_->add_tunnel("gw1", "10.1.0.0");
        api_->enable_results["10.1.0.0"] = rc::UserCanceled;
        api_->on_enable = [this](const auto&) { connector_->cancel(); };
        QSignalSpy boxes(connector_.get(), &Connector::failureBox);
        connector_->start_one(api_->gateways[0], true);
        connector_->wait_idle();
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(api_->take_calls().back(), std::string("Disconnect gw1"));
        QVERIFY(!connector_->busy());
        QVERIFY(!connector_->cancelled());
    }

    void a_single_failure_is_shown_at_once() {
        api_->add_gateway("gw1");
        QSignalSpy boxes(connector_.get(), &Connector::failureBox);
        connector_->start_one(api_->gateways[0], true);
        connector_->wait_idle();
        QCOMPARE(boxes.count(), 1);
    }

    void every_gateway_connects_but_a_group_stops_at_its_first_success() {
        api_->add_gateway("solo1");
        api_->add_tunnel("solo1", "10.1.0.0");
        api_->add_gateway("g-a", "office");
        api_->add_tunnel("g-a", "10.2.0.0");
        api_->add_gateway("g-b", "office");
        api_->add_tunnel("g-b", "10.3.0.0");
        api_->add_gateway("g-c", "office");
        api_->add_tunnel("g-c", "10.4.0.0");
        api_->add_gateway("solo2");
        api_->add_tunnel("solo2", "10.5.0.0");
        api_->connect_results["g-a"] = rc::Failed;
        QSignalSpy ended(connector_.get(), &Connector::workEnded);
        QSignalSpy boxes(connector_.get(), &Connector::failureBox);
        connector_->start_list(connector_->all_gateways(true));
        connector_->wait_idle();
        QVERIFY(api_->connected("solo1"));
        QVERIFY(api_->connected("g-b"));
        QVERIFY(!api_->connected("g-c"));  // the group had connected through g-b
        QVERIFY(api_->connected("solo2"));
        QCOMPARE(ended.count(), 1);
        QCOMPARE(boxes.count(), 0);  // the library kept no code for g-a's failure

        api_->connect_results["solo2"] = rc::Failed;
        api_->connect_results.erase("g-a");
        connector_->start_list(connector_->matching({"SOLO2"}, true));
        connector_->wait_idle();
        QCOMPARE(boxes.count(), 1);  // the last connect failed
    }

    void disconnect_all_skips_gateways_without_an_enabled_tunnel() {
        api_->add_gateway("up");
        api_->add_tunnel("up", "10.1.0.0", "255.255.255.0", korvell::vantaapi::tunnel_state::Enabled);
        api_->add_gateway("down");
        api_->add_tunnel("down", "10.2.0.0");
        connector_->start_list(connector_->all_gateways(false));
        connector_->wait_idle();
        QCOMPARE(api_->take_calls(), (Calls{"Disconnect up", "ResetTimerCount"}));
    }

    void every_list_ends_with_its_end_signal_even_an_empty_one() {
        // A "Disconnecting..." wait dialog ends on it.
        QSignalSpy ended(connector_.get(), &Connector::workEnded);
        connector_->start_list({});
        connector_->wait_idle();
        QCOMPARE(ended.count(), 1);
    }

    void hides_the_window_only_when_every_tunnel_came_up() {
        connector_->set_min_on_connect(true);
        api_->add_gateway("gw1");
        for (const char* net : {"10.1.0.0", "10.2.0.0", "10.3.0.0"})
            api_->add_tunnel("gw1", net);
        api_->enable_results["10.2.0.0"] = rc::TunnelEnabled;
        QSignalSpy hide(connector_.get(), &Connector::hideSheet);
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), 0u);
        QCOMPARE(hide.count(), 0);
        api_->enable_results.clear();
        QCOMPARE(connector_->connect_gateway(api_->gateways[0]), 0u);
        QCOMPARE(hide.count(), 1);
    }

    void rows_select_by_exact_group_or_address() {
        api_->add_gateway("10.0.0.1");
        api_->add_gateway("10.0.0.2", "Office");
        api_->add_gateway("10.0.0.3", "Office");
        QCOMPARE(connector_->of_row("Office", true).size(), std::size_t{2});
        QCOMPARE(connector_->of_row("office", true).size(), std::size_t{0});
        QCOMPARE(connector_->of_row("10.0.0.1", true).size(), std::size_t{1});
        QCOMPARE(connector_->of_row("10.0.0.2", true).size(), std::size_t{0});  // it is in a group
        QCOMPARE(connector_->matching({"office", "10.0.0.1"}, true).size(), std::size_t{3});
    }

  private:
    std::unique_ptr<FakeApi> api_;
    std::unique_ptr<EventLog> log_;
    std::unique_ptr<Connector> connector_;
};

QTEST_GUILESS_MAIN(ConnectorTest)
#include "connector_test.moc"
