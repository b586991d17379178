#include "mobile/vpnconsole/native_windows.h"

#include <QGuiApplication>

#if __has_include(<QtGui/qguiapplication_platform.h>)
#include <QtGui/qguiapplication_platform.h>
#endif

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#endif

namespace korvell::console {

#if QT_CONFIG(xcb)

namespace {

constexpr xcb_atom_t kNoAtom = XCB_ATOM_NONE;
// A property is read in 32-bit units: 64 KiB, more than any title or window list holds.
constexpr std::uint32_t kPropertyUnits = 64 * 1024 / sizeof(std::uint32_t);
// The source of an activation request: a pager, which window managers take as the user's own
// request and so do not refuse as focus stealing.
constexpr std::uint32_t kActivationFromPager = 2;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const auto reply = own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : kNoAtom;
}

struct Atoms {
    xcb_atom_t client_list;
    xcb_atom_t active_window;
    xcb_atom_t net_wm_name;
    xcb_atom_t utf8_string;
};

// The value of a property of this type; nothing when the window lacks it.
std::optional<QByteArray> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                   xcb_atom_t type) {
    if (name == kNoAtom || type == kNoAtom)
        return std::nullopt;
    const auto reply = own(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, kPropertyUnits), nullptr));
    if (!reply || reply->type != type)
        return std::nullopt;
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

// _NET_WM_NAME in UTF-8 where the window has it, else WM_NAME in Latin-1.
std::optional<QString> title_of(xcb_connection_t* connection, xcb_window_t window, const Atoms& atoms) {
    if (const auto name = property(connection, window, atoms.net_wm_name, atoms.utf8_string))
        return QString::fromUtf8(*name);
    if (const auto name = property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
        return QString::fromLatin1(*name);
    return std::nullopt;
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window) {
    const auto reply = own(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!reply)
        return {};
    const xcb_window_t* list = xcb_query_tree_children(reply.get());
    return {list, list + xcb_query_tree_children_length(reply.get())};
}

// The top-level windows of a screen: the window manager's list of its clients, else the root's
// children and, where a window manager frames them, their children.
std::vector<xcb_window_t> top_levels(xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms) {
    if (const auto list = property(connection, root, atoms.client_list, XCB_ATOM_WINDOW);
        list && !list->isEmpty()) {
        const auto* windows = reinterpret_cast<const xcb_window_t*>(list->constData());
        return {windows, windows + list->size() / static_cast<int>(sizeof(xcb_window_t))};
    }
    std::vector<xcb_window_t> found;
    for (const auto window : children(connection, root)) {
        found.push_back(window);
        for (const auto inner : children(connection, window))
            found.push_back(inner);
    }
    return found;
}

void raise_and_focus(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                     const Atoms& atoms) {
    // A window manager acts on the request to activate the window; without one it is raised and
    // focused directly.
    if (atoms.active_window != kNoAtom) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atoms.active_window;
        event.data.data32[0] = kActivationFromPager;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // Errors are taken here, not left to the console's event loop: a window may go at any time.
    std::free(xcb_request_check(
        connection, xcb_configure_window_checked(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above)));
    const auto attributes = own(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
        std::free(xcb_request_check(
            connection,
            xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME)));
    xcb_flush(connection);
}

}  // namespace

bool raise_window_titled(const QString& title) {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return false;
    const Atoms atoms{atom(connection, "_NET_CLIENT_LIST"), atom(connection, "_NET_ACTIVE_WINDOW"),
                      atom(connection, "_NET_WM_NAME"), atom(connection, "UTF8_STRING")};
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem;
         xcb_screen_next(&screens)) {
        const xcb_window_t root = screens.data->root;
        for (const auto window : top_levels(connection, root, atoms))
            if (title_of(connection, window, atoms) == title) {
                raise_and_focus(connection, root, window, atoms);
                return true;
            }
    }
    return false;
}

#else

bool raise_window_titled(const QString&) {
    return false;
}

#endif

}  // namespace korvell::console
