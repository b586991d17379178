#include "mobile/vpnconsole/console_context.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

namespace korvell::console {

ConsoleContext::ConsoleContext(Parts parts, QObject* parent)
    : QObject(parent),
      api_(std::move(parts.api)),
      install_dir_(parts.install_dir),
      fake_(parts.fake),
      log_(fake_ ? EventLog::Mode::Silent : EventLog::Mode::Service),
      session_(*api_, log_),
      connector_(*api_, log_),
      preferences_(install_dir_.toStdString()),
      profile_(
          std::make_unique<QSettings>(QDir(install_dir_).filePath("vpnconsole.ini"), QSettings::IniFormat)) {
    profile_->beginGroup("Options");
}

ConsoleContext::~ConsoleContext() {
    set_user_file(nullptr);
}

QString ConsoleContext::users_dir() const {
    return QDir(install_dir_).filePath("USERS");
}

void ConsoleContext::set_user_file(std::unique_ptr<UserFile> file) {
    if (user_file_ || file)
        api_->RegisterDataFile(nullptr);
    user_file_ = std::move(file);
}

void ConsoleContext::open_help(const QString& page) {
    // Installed beside the programs; the source tree's copy serves a build that is run in place.
    QString path = QDir(QCoreApplication::applicationDirPath()).filePath("help/" + page + ".html");
    if (!QFileInfo::exists(path))
        path = QDir(QStringLiteral(KORVELL_HELP_SOURCE_DIR)).filePath(page + ".html");
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void ConsoleContext::run_async(QObject* receiver, std::function<unsigned()> work,
                               std::function<void(unsigned)> done) {
    QPointer<QObject> target(receiver);
    QThreadPool::globalInstance()->start([target, work = std::move(work), done = std::move(done)]() {
        const unsigned result = work();
        if (target)
            QMetaObject::invokeMethod(
                target.data(),
                [target, done, result]() {
                    if (target)
                        done(result);
                },
                Qt::QueuedConnection);
    });
}

}  // namespace korvell::console
