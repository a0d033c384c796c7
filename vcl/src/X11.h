// What the layer asks of the X server itself where the toolkit's own view may lag behind:
// none of it on another platform (the offscreen one of the tests, say).
#pragma once

#include <QMargins>
#include <QRect>

#include <xcb/xcb.h>

#include <optional>

class QWidget;

namespace vcl::detail {

/// The X connection of the toolkit; null on another platform.
xcb_connection_t* x11_connection();
/// The atom of `name`, made if need be; XCB_ATOM_NONE when the server gives none.
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name);

/// The frame of the top-level `window` on screen: its geometry grown by the frame that the
/// window manager says it drew around it (_NET_FRAME_EXTENTS, read now), else by the margins
/// the toolkit knows. The toolkit may read the extents before the window manager has set them,
/// and then not again.
QRect frame_on_screen(QWidget& window);

} // namespace vcl::detail
