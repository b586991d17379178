#include "mobile/vpnconsole/core/update_launcher.h"

#include <QDir>
#include <QProcess>

#include "platform/registry.h"

namespace korvell::console {
namespace {

constexpr const char* kSharedUsageKey = "Software\\Korvell\\SharedUsage";
constexpr const char* kFolderValue = "FreshFeed";
constexpr const char* kProgram = "FFALL";

}  // namespace

void launch_update() {
    const auto folder = platform::registry_get_string(platform::Hive::Machine, kSharedUsageKey, kFolderValue);
    if (!folder || folder->empty())
        return;
    QProcess::startDetached(QDir(QString::fromStdString(*folder)).filePath(QString::fromLatin1(kProgram)),
                            {});
}

}  // namespace korvell::console
