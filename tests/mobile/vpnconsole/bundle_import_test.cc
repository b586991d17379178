// Bundles waiting in the install folder become gateways of the user at logon.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "lib/libbundle/autoconfig.h"
#include "lib/libbundle/format.h"
#include "mobile/vpnconsole/core/bundle_import.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/core/fields.h"

using namespace korvell::console;
using namespace korvell::bundle;
namespace fs = std::filesystem;

namespace {

const GatewayLine kLines[] = {
    {"192.0.2.1", "gw.example", "KEY", "<ANY>", "a shared key of twenty-plus"},
    {"198.51.100.7", "gw2", "CERT", "me", ""},
};

void write_bundle_file(const fs::path& path, const std::string& password) {
    Bundle bundle =
        layout_bundle(autoconfig_text(kWriterVersion, kLines), std::vector<Entry>{{"ca.pem", {'c', 'a'}}});
    QCOMPARE(encrypt(bundle, password, kModePlain, kCipherTripleDes), 0);
    QCOMPARE(write_bundle(path.string(), bundle), 0);
}

}  // namespace

class BundleImportTest : public QObject {
    Q_OBJECT

  private slots:
    void a_bundle_becomes_gateways_files_and_a_kept_copy() {
        QTemporaryDir dir;
        const fs::path install = dir.path().toStdString();
        write_bundle_file(install / "office.rm7", "bundle pw");
        QCOMPARE(waiting_bundles(install), std::vector<std::string>{"office.rm7"});
        FakeApi api;
        api.add_gateway("192.0.2.1");  // defined before: replaced
        EventLog log(EventLog::Mode::Silent);
        int asked = 0;
        QStringList notices;
        BundleQuestions ask;
        ask.load = [](const QString& file) { return file == "office.rm7"; };
        ask.password = [&](bool again) -> std::optional<QString> {
            ++asked;
            return again ? std::nullopt : std::optional<QString>("bundle pw");
        };
        ask.client_id = [] { return QString(); };
        ask.notice = [&](const QString& text) { notices << text; };
        QCOMPARE(import_bundle(api, log, install, "office.rm7", "the default", ask), 0);
        QCOMPARE(asked, 1);  // the default password failed once
        QCOMPARE(api.gateways.size(), std::size_t{2});
        const VantaSecurityGateway& first = api.gateways[0];  // the old definition went first
        QCOMPARE(field_string(first.address), std::string("192.0.2.1"));
        QCOMPARE(field_string(first.remotePhase1Id), std::string("gw.example"));
        QVERIFY(field_string(first.localPhase1Id).starts_with("default-ikeuser-"));
        QCOMPARE(first.useCertificate, 0u);
        QCOMPARE(first.type, korvell::vantaapi::kGatewayOwnLine);
        QCOMPARE(notices.size(), 1);  // the certificate gateway
        QVERIFY(fs::exists(install / "DOWNLOADED" / "ca.pem"));
        QVERIFY(fs::exists(install / "oldpolicies" / "office.rm7"));
        QVERIFY(!fs::exists(install / "office.rm7"));
    }

    void a_declined_or_unreadable_bundle_stays_and_nothing_is_removed() {
        QTemporaryDir dir;
        const fs::path install = dir.path().toStdString();
        write_bundle_file(install / "kept.rm7", "right");
        FakeApi api;
        api.add_gateway("192.0.2.1");
        EventLog log(EventLog::Mode::Silent);
        BundleQuestions ask;
        ask.load = [](const QString&) { return false; };
        QCOMPARE(import_bundle(api, log, install, "kept.rm7", "right", ask), 1);
        ask.load = [](const QString&) { return true; };
        ask.password = [](bool) -> std::optional<QString> { return std::nullopt; };
        QCOMPARE(import_bundle(api, log, install, "kept.rm7", "wrong", ask), 1);
        QVERIFY(fs::exists(install / "kept.rm7"));
        QCOMPARE(api.gateways.size(), std::size_t{1});
        QCOMPARE(import_bundle(api, log, install, "../kept.rm7", "right", ask), 1);
    }

    void a_bundle_that_cannot_be_kept_stays_where_it_was() {
        QTemporaryDir dir;
        const fs::path install = dir.path().toStdString();
        write_bundle_file(install / "office.rm7", "right");
        // A file in the way of the oldpolicies folder: neither the move nor a copy can work.
        QVERIFY(QFile(QString::fromStdString((install / "oldpolicies").string())).open(QIODevice::WriteOnly));
        FakeApi api;
        EventLog log(EventLog::Mode::Silent);
        BundleQuestions ask;
        ask.load = [](const QString&) { return true; };
        ask.client_id = [] { return QStringLiteral("me"); };
        import_bundle(api, log, install, "office.rm7", "right", ask);
        QCOMPARE(api.gateways.size(), std::size_t{2});
        QVERIFY(fs::exists(install / "office.rm7"));
    }
};

QTEST_GUILESS_MAIN(BundleImportTest)
#include "bundle_import_test.moc"
