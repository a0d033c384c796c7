/*
 * Works out a window's outer rectangle from the frame size that the window manager publishes on
 * the X server, asked for over the toolkit's own connection. A missing connection, atom or
 * property travels up as an empty value, and frame_on_screen then falls back to the toolkit's
 * frame geometry.
 */
#include "X11.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vcl::detail {
namespace {

std::optional<QMargins> frame_extents(QWidget& window) {
    xcb_connection_t* connection = x11_connection();
    // Calling winId() on a window not yet created would force its creation, hence the test first.
    if (!connection || !window.testAttribute(Qt::WA_WState_Created))
        return std::nullopt;
    static const xcb_atom_t extents = intern_atom(connection, "_NET_FRAME_EXTENTS");
    if (extents == XCB_ATOM_NONE)
        return std::nullopt;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()), extents,
                         XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    std::optional<QMargins> margins;
    // Four 32-bit values make 16 bytes; an absent property has format 0 and fails here.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        // left, right, top, bottom
        const auto* side = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        // QMargins takes left, top, right, bottom, so 2, 3, 30, 4 from the property becomes (2,
        // 30, 3, 4).
        margins = QMargins(static_cast<int>(side[0]), static_cast<int>(side[2]),
                           static_cast<int>(side[1]), static_cast<int>(side[3]));
    }
    std::free(reply);
    return margins;
}

} // namespace

xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

QRect frame_on_screen(QWidget& window) {
    // A client area of 400x300 at (100, 100) with margins 1, 30, 1, 1 gives 402x331 at (99, 70).
    if (std::optional<QMargins> margins = frame_extents(window))
        return window.geometry().marginsAdded(*margins);
    return window.frameGeometry();
}

} // namespace vcl::detail
