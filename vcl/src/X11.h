// What the layer asks of the X server and the window manager itself, where the toolkit's own view
// lags behind or is scaled: none of it on another platform (the offscreen one of the tests, say).
// Positions and sizes here are the server's pixels, whatever the toolkit's scale factor.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>

#include <optional>

class QScreen;
class QWidget;

namespace vcl::detail {

/// The X connection of the toolkit; null on another platform.
xcb_connection_t* x11_connection();
/// The atom of `name`, made if need be; XCB_ATOM_NONE when the server gives none.
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name);

/// The frame of the top-level `window` on screen, read now: its window grown by the frame that
/// the window manager says it drew (_NET_FRAME_EXTENTS). None until the window is in sight with
/// a frame the window manager has told of, and on another platform.
std::optional<QRect> drawn_frame(QWidget& window);
/// The frame's sides (left, top, right, bottom) that the window manager told of, if it did.
std::optional<QMargins> drawn_frame_extents(QWidget& window);
/// The screen's area for windows: the toolkit's, in the server's pixels, cut to the work area the
/// window manager sets where it sets one (the scaled area may be a pixel off).
QRect screen_area_in_server_pixels(QScreen& screen);
/// Asks the window manager to put the top-left of `window`'s frame at `top_left`
/// (_NET_MOVERESIZE_WINDOW). False, and nothing asked, where the window manager takes no such
/// request or on another platform.
bool move_frame(QWidget& window, QPoint top_left);

} // namespace vcl::detail
