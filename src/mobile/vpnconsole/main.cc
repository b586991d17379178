// vpnconsole: the desktop console of the client. `vpnconsole [/n[:names]] [/d[:names]]` starts
// it (or hands the line to the one that runs); `vpnconsole --gallery DIR` draws every window.
#include <QApplication>
#include <QStringList>

#include "mobile/vpnconsole/windows/application.h"
#include "mobile/vpnconsole/windows/gallery.h"

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(icons);
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--gallery"))
        return korvell::console::run_gallery(arguments[2]);
    return korvell::console::run_console(app, arguments.mid(1));
}
