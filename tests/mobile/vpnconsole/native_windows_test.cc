// Another program's window on an X11 display of the test's own (Xvfb): found by its exact
// title, raised and focused; and the America Online entry, whose open window ends the progress
// dialog as connected without a dial.
#include <xcb/xcb.h>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mobile/vpnconsole/console_context.h"
#include "mobile/vpnconsole/core/fake_api.h"
#include "mobile/vpnconsole/native_windows.h"
#include "mobile/vpnconsole/windows/dialer_dialog.h"
#include "platform/line_child.h"
#include "platform/nm_standin.h"

using namespace korvell::console;
using korvell::platform::DialUp;
using korvell::platform::testing::StandInNetworkManager;

namespace {

constexpr const char* kScript = R"({"connections": [
  {"id": "America Online", "type": "gsm", "password": "aol"}
]})";

// A window of another program: its own connection, a title as WM_NAME or _NET_WM_NAME.
class ForeignWindow {
  public:
    ForeignWindow(const char* title, bool net_wm_name) : connection_(xcb_connect(nullptr, nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 10, 10, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t name = net_wm_name ? atom("_NET_WM_NAME") : xcb_atom_t{XCB_ATOM_WM_NAME};
        const xcb_atom_t type = net_wm_name ? atom("UTF8_STRING") : xcb_atom_t{XCB_ATOM_STRING};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, name, type, 8,
                            static_cast<std::uint32_t>(std::strlen(title)), title);
        xcb_map_window(connection_, window_);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // sync
    }
    ~ForeignWindow() { xcb_disconnect(connection_); }

    bool focused() {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const bool mine = reply != nullptr && reply->focus == window_;
        std::free(reply);
        return mine;
    }
    // Top of the stack: the root's last child.
    bool on_top() {
        auto* reply = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        const int count = reply ? xcb_query_tree_children_length(reply) : 0;
        const bool top = count > 0 && xcb_query_tree_children(reply)[count - 1] == window_;
        std::free(reply);
        return top;
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

// Xvfb on a display it picks itself, for the life of the test program.
class VirtualDisplay {
  public:
    VirtualDisplay()
        : server_({"Xvfb", "-displayfd", korvell::platform::testing::LineChild::kFdArgument, "-screen", "0",
                   "640x480x24", "-nolisten", "tcp"}) {
        if (!server_.line().empty())
            name_ = ":" + server_.line();
    }
    const std::string& name() const { return name_; }

  private:
    korvell::platform::testing::LineChild server_;
    std::string name_;
};

}  // namespace

class NativeWindowsTest : public QObject {
    Q_OBJECT

  private slots:
    void findsAWindowOnlyByItsExactTitleAndRaisesIt() {
        // Each title property, and a near miss that stays where it is.
        for (const bool net_wm_name : {true, false}) {
            ForeignWindow target("America  Online", net_wm_name);
            ForeignWindow near("America Online", true);
            QVERIFY(!target.on_top());
            QVERIFY(raise_window_titled("America  Online"));
            QVERIFY(target.on_top());
            QVERIFY(target.focused());
        }
        QVERIFY(!raise_window_titled("America  Online"));
    }

    void americaOnlineWithItsWindowOpenClosesAsConnectedWithoutADial() {
        StandInNetworkManager manager(kScript);
        QVERIFY(manager.ready());
        QTemporaryDir dir;
        qputenv("VURIROZOD", dir.path().toUtf8());
        ConsoleContext::Parts parts;
        parts.api = std::make_unique<FakeApi>();
        parts.install_dir = dir.path();
        parts.fake = true;
        ConsoleContext ctx(std::move(parts));
        {
            ForeignWindow program("America  Online", true);
            Dialers dialers(DialUp::open(manager.address()));
            DialerDialog dialog(ctx, dialers, dialers.prepare("America Online")->params, nullptr);
            QCOMPARE(dialog.exec(), int(QDialog::Accepted));
            QVERIFY(program.focused());
            QVERIFY(!dialers.has_call());
            QVERIFY(!manager.has("ActivateConnection America Online"));
        }
        // Without the window the entry is dialled like any other.
        Dialers dialers(DialUp::open(manager.address()));
        DialerDialog dialog(ctx, dialers, dialers.prepare("America Online")->params, nullptr);
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY(dialers.has_call());
        QVERIFY(manager.has("ActivateConnection America Online"));
    }
};

int main(int argc, char** argv) {
    const VirtualDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", display.name().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    NativeWindowsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "native_windows_test.moc"
