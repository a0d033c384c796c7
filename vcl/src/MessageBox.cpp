// The OS layer's MessageBoxW: a modal box owned by the window that the handle names.
#include "Internal.h"
#include "vcl/Dialogs.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace vcl::detail {
namespace {

// Only the icon bits are compared, so button flags in the same value do not disturb the choice.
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

// A button set not listed here falls back to a lone OK button.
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

// The box sizes itself to its text; a short text would leave too little room for the caption
// in the window manager's title bar, beside the frame's icon and buttons.
void make_room_for_caption(QMessageBox& box) {
    // Without a grid layout the box simply keeps its natural width.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    QFont title_font = box.font();
    title_font.setBold(true);
    // A caption 200 pixels wide in bold asks for 200 * 5 / 4 + 150 = 400 pixels; an empty one
    // still asks for 150.
    int needed = QFontMetrics(title_font).horizontalAdvance(box.windowTitle()) * 5 / 4 + 150;
    // The box takes its size from its layout, so the width is demanded by an item in a new last
    // row. It spans all columns and has no height, which leaves the other rows where they are.
    grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

int run_box(HWND owner, const QString& text, const QString& caption, UINT type,
            const QString& details) {
    // Has to come before the QMessageBox, as no widget can be built without an application, and a
    // box may be wanted before any form exists.
    ensure_application();
    QWidget* parent = nullptr;
    // The handle may name a control inside a form; the box is parented to that control's top-level
    // window. A handle that finds no control leaves the box without a parent.
    if (TWinControl* control = vcl::find_control(owner)) {
        if (QWidget* widget = vcl::qt_widget(*control))
            parent = widget->window();
    }
    QMessageBox box(icon_for(type), caption, text, buttons_for(type), parent);
    if (!details.isEmpty())
        box.setDetailedText(details);
    make_room_for_caption(box);
    box.exec();
    // With no clicked button the lookup gives NoButton, which answer_for settles from the box's
    // type.
    return answer_for(box.standardButton(box.clickedButton()), type);
}

} // namespace

int show_message_box(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    return run_box(owner, QString::fromUtf16(text), QString::fromUtf16(caption), type, QString());
}

} // namespace vcl::detail

// Empty details take the ordinary MessageBoxW route. Otherwise run_box is called directly, because
// MessageBoxW has no parameter for the extra text.
int MessageBoxWithDetails(HWND Owner, const String& Text, const String& Caption, UINT Type,
                          const String& Details) {
    if (Details.empty())
        return MessageBoxW(Owner, Text.c_str(), Caption.c_str(), Type);
    return vcl::detail::run_box(Owner, vcl::detail::to_qstring(Text),
                                vcl::detail::to_qstring(Caption), Type,
                                vcl::detail::to_qstring(Details));
}
