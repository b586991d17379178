#include "mobile/vpnconsole/windows/single_instance.h"

#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace korvell::console {
namespace {

constexpr qsizetype kTagLength = 12;        // hex digits of the install folder's hash
constexpr qint64 kMaxRequestLength = 4096;  // a command line and its kind

QString private_directory(const QString& install_dir) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty() || !QFileInfo(base).isWritable())
        base = QDir::tempPath();
    // Consoles of different install folders (test instances) keep apart.
    const QByteArray tag =
        QCryptographicHash::hash(QDir(install_dir).absolutePath().toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(kTagLength);
    QString dir =
        QStringLiteral("%1/vpnconsole-%2-%3").arg(base).arg(::getuid()).arg(QString::fromLatin1(tag));
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

}  // namespace

SingleInstance::SingleInstance(const QString& install_dir) {
    const QString dir = private_directory(install_dir);
    socket_path_ = dir + "/socket";
    lock_ = std::make_unique<QLockFile>(dir + "/lock");
    lock_->setStaleLockTime(0);  // a lock is stale only when its holder has gone
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
    // Only a lock that another console holds makes this start a second one; a lock that cannot
    // be made at all leaves this console on its own.
    if (!lock_->tryLock(0) && lock_->error() == QLockFile::LockFailedError)
        return false;
    QLocalServer::removeServer(socket_path_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(socket_path_);
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine())
                    return;
                const QByteArray line = socket->readLine(kMaxRequestLength).trimmed();
                if (line.isEmpty())
                    return;
                const auto kind = static_cast<Forward>(line[0]);
                const int answer = on_request ? on_request(kind, QString::fromUtf8(line.mid(1))) : 0;
                socket->write(QByteArray::number(answer) + '\n');
                socket->flush();
            });
        }
    });
    return true;
}

std::optional<int> SingleInstance::send(Forward kind, const QString& text, int timeout_ms) const {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(timeout_ms))
        return std::nullopt;
    QByteArray line = QByteArray(1, static_cast<char>(kind)) + text.toUtf8();
    line.replace('\n', ' ');
    socket.write(line + '\n');
    socket.flush();
    // The running console may show a dialog before it answers (a wait for a running connect).
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(-1))
            return std::nullopt;
    bool ok = false;
    const int answer = socket.readLine().trimmed().toInt(&ok);
    return ok ? std::optional<int>(answer) : std::nullopt;
}

}  // namespace korvell::console
