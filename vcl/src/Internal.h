// What the layer's sources share behind the public headers: the widget of each control, text
// conversion, the toolkit application and the guard around calls into the program's handlers.
#pragma once

#include "vcl/Controls.h"
#include "vcl/Forms.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <utility>

class QApplication;

namespace vcl::detail {

struct ControlImpl {
    explicit ControlImpl(QWidget* shown_by) : widget(shown_by) {}
    QPointer<QWidget> widget;
    QPointer<QObject> resize_watcher;
};

struct Access {
    static ControlImpl& impl(const TControl& control) { return *control.m_impl; }
    static void window_resized(TWinControl& control) { control.align_controls(); }
    static void remember_close(TForm& form) {
        if (!form.m_close_pending && form.close_query())
            form.m_close_pending = true;
    }
};

/// Makes sure that a request to close `form` while `held` is remembered also where the toolkit
/// would drop it (a modal box blocks the form). Call with false before the form goes.
void watch_held_close(TForm& form, bool held);

/// The toolkit application, created on first use when the process has none yet.
QApplication& ensure_application();
/// Deletes the toolkit application if this layer created it.
void release_application();

/// A control's implementation around a new widget of type W; the toolkit is brought up first.
template <typename W, typename... Args> std::unique_ptr<ControlImpl> make_impl(Args&&... args) {
    ensure_application();
    return std::make_unique<ControlImpl>(new W(std::forward<Args>(args)...));
}

QString to_qstring(const String& text);
String from_qstring(const QString& text);

/// The window a dialog is modal to: the active modal dialog, the active window, else the main
/// form's window; null when there is none.
QWidget* dialog_parent();

/// Runs a call into the program's code from an event of the toolkit: an exception that escapes
/// goes to the application's error report instead of the toolkit's event loop.
template <typename F> void run_guarded(F&& call) {
    try {
        call();
    } catch (...) {
        Application->HandleException(nullptr);
    }
}

/// Shows a modal message box for the OS layer's MessageBoxW.
int show_message_box(HWND owner, const char16_t* text, const char16_t* caption, UINT type);

} // namespace vcl::detail
