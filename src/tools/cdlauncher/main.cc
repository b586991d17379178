// cdlauncher: the installation CD's autorun window. It reads autorun.inf beside itself (or one
// folder up, or at the root of its drive) and offers its entries, Browse and Exit.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstring>

#include "tools/cdlauncher/autorun.h"
#include "tools/cdlauncher/buttons.h"
#include "tools/cdlauncher/launcher_window.h"

namespace {

using namespace korvell::cdlauncher;

constexpr int kConnectTimeoutMs = 2000;

// One launcher a window title: the socket a running one listens on.
QString instance_socket(const QString& title) {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const auto digest = QCryptographicHash::hash(title.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return folder + QStringLiteral("/cdlauncher-") + QString::fromLatin1(digest);
}

bool hand_to_running(const QString& socket) {
    QLocalSocket client;
    client.connectToServer(socket);
    if (!client.waitForConnected(kConnectTimeoutMs))
        return false;
    client.write("show\n");
    client.waitForBytesWritten(kConnectTimeoutMs);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::filesystem::path launcher_folder = QCoreApplication::applicationDirPath().toStdString();
    const auto drive_root = mount_point(launcher_folder);
    const auto path = find_autorun(launcher_folder, drive_root);
    const auto read = read_autorun(path);
    const auto& autorun = read.autorun;
    const auto title = QString::fromStdString(fill(Text::Welcome, autorun.title));

    const auto socket = instance_socket(title);
    if (hand_to_running(socket))
        return 0;

    if (read.error != 0)
        QMessageBox::critical(nullptr, QString::fromStdString(fill(Text::ErrorCaption, autorun.title)),
                              QString::fromStdString(fill(Text::Failed, "read " + path.string(),
                                                          static_cast<unsigned>(read.error))));

    auto pictures = Pictures::load(autorun.firewall);
    if (pictures.background.isNull())
        return 1;
    LauncherWindow window(autorun, std::move(pictures), {launcher_folder, drive_root});

    QLocalServer::removeServer(socket);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server, &QLocalServer::newConnection, &window, [&] {
        while (auto* peer = server.nextPendingConnection()) {
            peer->deleteLater();
            window.showNormal();
            window.raise();
            window.activateWindow();
        }
    });
    server.listen(socket);

    window.show();
    return app.exec();
}
