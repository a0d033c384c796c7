// A request to close a form whose close is held, seen where the X server delivers it. While a
// modal box is up, the toolkit drops a close request for the windows that the box blocks, so a
// request made then would be lost; it is remembered here first.
#include "Internal.h"
#include "X11.h"
#include "vcl/QtAccess.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <vector>

namespace vcl::detail {
namespace {

class HeldCloseFilter final : public QAbstractNativeEventFilter {
  public:
    explicit HeldCloseFilter(xcb_connection_t* connection)
        : m_protocols(intern_atom(connection, "WM_PROTOCOLS")),
          m_delete(intern_atom(connection, "WM_DELETE_WINDOW")) {}

    std::vector<TForm*> held;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || held.empty())
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (client->format != 32 || client->type != m_protocols ||
            client->data.data32[0] != m_delete)
            return false;
        for (TForm* form : held) {
            QWidget* widget = vcl::qt_widget(*form);
            if (widget && widget->testAttribute(Qt::WA_WState_Created) &&
                widget->winId() == client->window)
                Access::remember_close(*form);
        }
        return false; // the toolkit goes on as it would
    }

  private:
    xcb_atom_t m_protocols;
    xcb_atom_t m_delete;
};

HeldCloseFilter* filter() {
    static HeldCloseFilter* instance = [] {
        xcb_connection_t* connection = x11_connection();
        if (!connection)
            return static_cast<HeldCloseFilter*>(nullptr);
        auto* made = new HeldCloseFilter(connection); // lives as long as the process
        qGuiApp->installNativeEventFilter(made);
        return made;
    }();
    return instance;
}

} // namespace

void watch_held_close(TForm& form, bool held) {
    HeldCloseFilter* watcher = filter();
    if (!watcher)
        return;
    auto& forms = watcher->held;
    forms.erase(std::remove(forms.begin(), forms.end(), &form), forms.end());
    if (held)
        forms.push_back(&form);
}

} // namespace vcl::detail
