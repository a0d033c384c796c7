// The OS layer's MessageBoxW: a modal box owned by the window that the handle names.
#include "Internal.h"
#include "vcl/QtAccess.h"

#include <QMessageBox>

namespace vcl::detail {
namespace {

QMessageBox::Icon icon_for(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButtons buttons_for(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_YESNO:
        return QMessageBox::Yes | QMessageBox::No;
    default:
        return QMessageBox::Ok;
    }
}

int answer_for(QMessageBox::StandardButton button, UINT type) {
    switch (button) {
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Ok:
        return IDOK;
    default: // closed without a button: the box's cancel answer
        return (type & MB_TYPEMASK) == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
}

} // namespace

int show_message_box(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    ensure_application();
    QWidget* parent = nullptr;
    if (TWinControl* control = vcl::find_control(owner)) {
        if (QWidget* widget = vcl::qt_widget(*control))
            parent = widget->window();
    }
    QMessageBox box(icon_for(type), QString::fromUtf16(caption), QString::fromUtf16(text),
                    buttons_for(type), parent);
    box.exec();
    return answer_for(box.standardButton(box.clickedButton()), type);
}

} // namespace vcl::detail
