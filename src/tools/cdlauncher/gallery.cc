// cdlauncher-gallery DIR: the launcher's window drawn into DIR/launcher_NAME.png for a few
// autorun.inf files (both backgrounds, the shortest and the longest column, a button under the
// mouse), for the eye. It starts nothing: no button is pressed.
#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <cstdio>

#include "tools/cdlauncher/autorun.h"
#include "tools/cdlauncher/launcher_window.h"

namespace {

using namespace korvell::cdlauncher;

struct Shot {
    const char* name;
    const char* autorun;
    int hovered;  // the button under the mouse, or -1
};

const Shot kShots[] = {
    {"launcher_one_entry",
     "[cdstart]\nTITLE=Korvell Client VPN\nFIREWALL=1\nHOTKEYTITLE1=&Install Korvell Client VPN,setup\n", -1},
    {"launcher_five_entries",
     "[cdstart]\nTITLE=Korvell Client VPN\nHOTKEYTITLE1=&Install Korvell Client VPN,setup\n"
     "HOTKEYTITLE2=Read the release notes,readme.txt\nHOTKEYTITLE3=Read the user guide,guide.pdf,guide.html\n"
     "HOTKEYTITLE4=Install the administrator tools,admin\nHOTKEYTITLE5=Register the product,register.html\n",
     -1},
    {"launcher_hover",
     "[cdstart]\nTITLE=Korvell Client VPN\nFIREWALL=1\nHOTKEYTITLE1=&Install Korvell Client VPN,setup\n"
     "HOTKEYTITLE2=Read the release notes,readme.txt\n",
     1},
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2 || !QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "usage: cdlauncher-gallery DIR\n");
        return 2;
    }
    const QDir directory(QString::fromLocal8Bit(argv[1]));
    int failures = 0;
    for (const auto& shot : kShots) {
        const auto autorun = parse_autorun(shot.autorun);
        // Places nowhere on this machine: the window is only drawn.
        LauncherWindow window(autorun, Pictures::load(autorun.firewall),
                              {"/nonexistent/cd/bin", "/nonexistent/cd"}, [] { return true; });
        window.show();
        QApplication::processEvents();
        if (shot.hovered >= 0) {
            const auto& button = window.buttons()[static_cast<std::size_t>(shot.hovered)];
            const QPointF point(button.x + button.width / 2.0, button.y + button.height / 2.0);
            QMouseEvent move(QEvent::MouseMove, point, window.mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QApplication::sendEvent(&window, &move);
            QApplication::processEvents();
        }
        const QString path = directory.filePath(QString::fromLatin1(shot.name) + QStringLiteral(".png"));
        if (!window.grab().save(path)) {
            std::fprintf(stderr, "cdlauncher-gallery: cannot write %s\n", qPrintable(path));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
