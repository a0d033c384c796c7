/*
 * Reads window frames and work areas straight from the X server, and asks the window manager to
 * move windows, over the connection that Qt already holds. The functions that take a widget first
 * check for a connection and a created native window, then use the small helpers above them. Each
 * query sends a request and waits for its reply, so a call costs one or more round trips. A
 * missing connection, failed reply or absent property ends in an empty optional, false or the
 * toolkit's own figure, never in an exception thrown here. Atoms for fixed names are looked up
 * once and kept in function statics.
 */
#include "X11.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vcl::detail {
namespace {

// xcb allocates replies with malloc, so they must go back through free, not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// The 32-bit values of `window`'s property `name` of type `type`, at most `count` of them.
std::vector<uint32_t> cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                xcb_atom_t type, uint32_t count) {
    // The null last argument drops any error details; a failed request shows only as a null reply.
    // `count` is in 32-bit units, not bytes.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, count), nullptr));
    // A property that does not exist comes back with format 0, so it ends here too.
    if (!reply || reply->format != 32)
        return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 16 bytes give 4 values.
    int length = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + length);
}

// winId() creates the native window when there is none, so callers test WA_WState_Created first to
// keep a mere query from creating it.
xcb_window_t native_window(QWidget& window) {
    return static_cast<xcb_window_t>(window.winId());
}

// The frame that the window manager says it drew around `window`: left, top, right, bottom.
std::optional<QMargins> frame_extents(xcb_connection_t* connection, xcb_window_t window) {
    static const xcb_atom_t extents = intern_atom(connection, "_NET_FRAME_EXTENTS");
    if (extents == XCB_ATOM_NONE)
        return std::nullopt;
    std::vector<uint32_t> side = cardinals(connection, window, extents, XCB_ATOM_CARDINAL, 4);
    if (side.size() != 4)
        return std::nullopt;
    // The property lists left, right, top, bottom, while QMargins takes left, top, right, bottom:
    // {1, 2, 30, 4} becomes QMargins(1, 30, 2, 4).
    return QMargins(static_cast<int>(side[0]), static_cast<int>(side[2]), static_cast<int>(side[1]),
                    static_cast<int>(side[3]));
}

// Viewable means that the window and all its ancestors are mapped; a failed request counts as not
// viewable.
bool viewable(xcb_connection_t* connection, xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t root_window(xcb_connection_t* connection) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// The work area of the current desktop (_NET_WORKAREA); none when the window manager sets none.
std::optional<QRect> work_area(xcb_connection_t* connection, xcb_window_t root) {
    static const xcb_atom_t area = intern_atom(connection, "_NET_WORKAREA");
    static const xcb_atom_t current = intern_atom(connection, "_NET_CURRENT_DESKTOP");
    std::vector<uint32_t> desktop = cardinals(connection, root, current, XCB_ATOM_CARDINAL, 1);
    // Without a current desktop property, the first desktop is taken.
    uint32_t index = desktop.empty() ? 0 : desktop[0];
    std::vector<uint32_t> areas = cardinals(connection, root, area, XCB_ATOM_CARDINAL, 4096);
    // Each desktop has four values, so index 2 needs at least 12 and reads 8 to 11. Widening to
    // size_t keeps a huge index from wrapping round to 0 and passing the test.
    if (areas.size() < 4 * (static_cast<size_t>(index) + 1))
        return std::nullopt;
    const uint32_t* rect = &areas[4 * index];
    return QRect(static_cast<int>(rect[0]), static_cast<int>(rect[1]), static_cast<int>(rect[2]),
                 static_cast<int>(rect[3]));
}

// The list is read anew on each call, so a change of window manager is noticed; only the atom of
// the property's name is kept.
bool supported_by_window_manager(xcb_connection_t* connection, xcb_window_t root,
                                 xcb_atom_t feature) {
    static const xcb_atom_t supported = intern_atom(connection, "_NET_SUPPORTED");
    for (uint32_t atom : cardinals(connection, root, supported, XCB_ATOM_ATOM, 4096)) {
        if (atom == feature)
            return true;
    }
    return false;
}

} // namespace

xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Geometry gives a position relative to the parent, which may be the window manager's frame, so
// only its size is used and the origin is translated to the root. A 300x200 client at (101, 130)
// with margins 1, 30, 1, 1 gives a 302x231 frame at (100, 100).
std::optional<QRect> drawn_frame(QWidget& window) {
    xcb_connection_t* connection = x11_connection();
    if (!connection || !window.testAttribute(Qt::WA_WState_Created))
        return std::nullopt;
    xcb_window_t id = native_window(window);
    std::optional<QMargins> margins = frame_extents(connection, id);
    if (!margins || !viewable(connection, id))
        return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr));
    if (!geometry)
        return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, geometry->root, 0, 0), nullptr));
    if (!origin)
        return std::nullopt;
    QRect client(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    return client.marginsAdded(*margins);
}

// Unlike drawn_frame, this does not require the window to be viewable.
std::optional<QMargins> drawn_frame_extents(QWidget& window) {
    xcb_connection_t* connection = x11_connection();
    if (!connection || !window.testAttribute(Qt::WA_WState_Created))
        return std::nullopt;
    return frame_extents(connection, native_window(window));
}

QRect screen_area_in_server_pixels(QScreen& screen) {
    qreal ratio = screen.devicePixelRatio();
    QRect logical = screen.availableGeometry();
    QRect scaled(qRound(logical.x() * ratio), qRound(logical.y() * ratio),
                 qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    xcb_connection_t* connection = x11_connection();
    if (!connection)
        return scaled;
    // The scaled area may be a pixel off; the window manager's own says where it ends.
    if (std::optional<QRect> area = work_area(connection, root_window(connection))) {
        // The work area can span several screens, so it is cut to this one. The extra pixel on
        // each side lets it correct rounding in either direction: a height of 693 at ratio 1.5
        // rounds to 1040, and a work area 1039 high brings it back to 1039. An empty overlap falls
        // through to the scaled area.
        QRect exact = area->intersected(scaled.adjusted(-1, -1, 1, 1));
        if (!exact.isEmpty())
            return exact;
    }
    return scaled;
}

// True means only that the request was sent; no answer is awaited, so the frame may not have moved
// yet on return.
bool move_frame(QWidget& window, QPoint top_left) {
    xcb_connection_t* connection = x11_connection();
    if (!connection || !window.testAttribute(Qt::WA_WState_Created))
        return false;
    xcb_window_t root = root_window(connection);
    static const xcb_atom_t move_resize = intern_atom(connection, "_NET_MOVERESIZE_WINDOW");
    if (move_resize == XCB_ATOM_NONE || !supported_by_window_manager(connection, root, move_resize))
        return false;
    // North-west gravity: the position is the frame's top-left; x and y given; from the
    // application itself.
    constexpr uint32_t k_north_west = 1, k_x = 1u << 8, k_y = 1u << 9, k_application = 1u << 12;
    // Zeroing leaves the width and height slots at 0; their flags are not set, so the size is not
    // part of the request.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = native_window(window);
    message.type = move_resize;
    message.data.data32[0] = k_north_west | k_x | k_y | k_application;
    // The cast keeps the bits of a negative coordinate: -5 travels as 0xFFFFFFFB.
    message.data.data32[1] = static_cast<uint32_t>(top_left.x());
    message.data.data32[2] = static_cast<uint32_t>(top_left.y());
    // The event goes to the root with the substructure masks, which is where a window manager
    // listens; `message.window` names the window meant.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // xcb buffers requests, and with no reply to wait for, this one could otherwise stay unsent.
    xcb_flush(connection);
    return true;
}

} // namespace vcl::detail
