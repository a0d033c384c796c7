// The toolkit widget behind a control, for tests and for the layer's own sources. The program's
// code does not use it.
#pragma once

#include "vcl/Controls.h"

class QWidget;

namespace vcl {
/// The widget that shows `control`; null once the widget is gone.
VCL_API QWidget* qt_widget(const TControl& control);
/// The control whose window handle is `window`; null when none is bound to it.
VCL_API TWinControl* find_control(HWND window);
} // namespace vcl
