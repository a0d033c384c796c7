// The OS layer's MessageBoxW: a modal box owned by the window that the handle names; and the box
// with details under its text.
#include "Internal.h"
#include "vcl/Dialogs.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <memory>
#include <optional>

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

// The toolkit's box fixes its size to its text whenever its layout changes, and shows details
// in a strip of a few lines as wide as the text: a path wraps every few words. This box is
// sized to its details instead, as wide as their longest line (up to two thirds of the screen)
// and, shown, as tall as their lines (up to two thirds of the screen), and the user may resize
// it; a size the user gave is kept when the details are shown or hidden.
class DetailsBox final : public QMessageBox {
  public:
    DetailsBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons,
               QWidget* parent, const QString& details, TDetailsView view)
        : QMessageBox(icon, caption, text, buttons, parent), m_view(view) {
        setDetailedText(details);
        // After the toolkit's own handler of the details button, which sizes the box anew.
        if (auto* button_box = findChild<QDialogButtonBox*>())
            connect(button_box, &QDialogButtonBox::clicked, this, [this] { fit(); });
    }

  protected:
    bool event(QEvent* event) override {
        bool handled = QMessageBox::event(event);
        if (event->type() == QEvent::Show && !m_shown) {
            m_shown = true;
            if (m_view == dvExpanded) {
                if (QAbstractButton* toggle = details_button())
                    toggle->click();
            }
            fit();
        } else if (event->type() == QEvent::LayoutRequest) {
            fit();
        }
        return handled;
    }

    void resizeEvent(QResizeEvent* event) override {
        QMessageBox::resizeEvent(event);
        // Sizes before the box was first fitted, the toolkit's own (which fix the size first) and
        // their echo from the window system are no choice of the user's.
        if (!m_fitted || m_fitting || minimumWidth() == maximumWidth() ||
            event->size() == m_toolkit_size)
            return;
        m_user_width = event->size().width();
        if (QTextEdit* edit = details(); edit && edit->isVisibleTo(this))
            m_user_height = event->size().height();
    }

  private:
    QTextEdit* details() const { return findChild<QTextEdit*>(); }

    QAbstractButton* details_button() const {
        for (QAbstractButton* button : buttons()) {
            if (buttonRole(button) == ActionRole)
                return button;
        }
        return nullptr;
    }

    // The width of the box's parts left and right of the details' text.
    int side_width(QTextEdit& edit) const {
        QMargins outer = layout()->contentsMargins();
        QMargins inner = edit.parentWidget() && edit.parentWidget()->layout()
                             ? edit.parentWidget()->layout()->contentsMargins()
                             : QMargins();
        return outer.left() + outer.right() + inner.left() + inner.right() + 2 * edit.frameWidth() +
               2 * static_cast<int>(edit.document()->documentMargin()) +
               edit.verticalScrollBar()->sizeHint().width();
    }

    int longest_line(QTextEdit& edit) const {
        QFontMetrics metrics(edit.document()->defaultFont());
        int longest = 0;
        for (const QString& line : edit.toPlainText().split(QLatin1Char('\n')))
            longest = std::max(longest, metrics.horizontalAdvance(line));
        return longest + 2; // rounding of the advances: a line as wide as the text would wrap
    }

    // The height the details take, as the text field lays them out in a box `box_width` wide.
    int details_height(QTextEdit& edit, int box_width) const {
        std::unique_ptr<QTextDocument> document(edit.document()->clone());
        document->setTextWidth(box_width - side_width(edit) +
                               2 * static_cast<int>(document->documentMargin()));
        return static_cast<int>(document->size().height()) + 2 * edit.frameWidth() + 2;
    }

    // As wide as the details' longest line, two thirds of the screen at most, and no narrower
    // than the toolkit made the box; or as wide as the user made it.
    int fitted_width(QTextEdit& edit) const {
        int wanted = std::min(longest_line(edit) + side_width(edit),
                              screen()->availableGeometry().width() * 2 / 3);
        return m_user_width.value_or(std::max(m_toolkit_size.width(), wanted));
    }

    struct Heights {
        int fitted, least;
    };

    // Shown, the details take their lines' height, within two thirds of the screen for the whole
    // box, or the user's height; the least is the toolkit's strip, or less for fewer lines.
    // Hidden, the box keeps the toolkit's height.
    Heights fitted_heights(QTextEdit& edit, int width) {
        int height = size().height();
        if (!edit.isVisibleTo(this))
            return {height, height};
        int rest = height - edit.height();
        int wanted = std::min(details_height(edit, width),
                              screen()->availableGeometry().height() * 2 / 3 - rest);
        int least = std::min(m_least_details, wanted);
        if (edit.minimumHeight() != least)
            edit.setMinimumHeight(least);
        if (edit.maximumHeight() != QWIDGETSIZE_MAX)
            edit.setMaximumHeight(QWIDGETSIZE_MAX);
        return {m_user_height.value_or(rest + std::max(wanted, least)), rest + least};
    }

    // Sizes the box to its details after the toolkit fixed its size; leaves the user free to
    // resize it, in width always, in height while the details are shown.
    void fit() {
        QTextEdit* edit = details();
        if (!edit || !isVisible() || m_fitting)
            return;
        m_fitting = true;
        if (minimumSize() == maximumSize())
            m_toolkit_size = size();
        if (!m_fitted) // the toolkit's strip of a few lines, fixed before the box was first shown
            m_least_details = std::min(edit->maximumHeight(), edit->sizeHint().height());
        int width = fitted_width(*edit);
        Heights heights = fitted_heights(*edit, width);
        bool open = edit->isVisibleTo(this);
        setMinimumSize(std::min(layout()->totalMinimumSize().width(), width), heights.least);
        setMaximumSize(QWIDGETSIZE_MAX, open ? QWIDGETSIZE_MAX : heights.fitted);
        resize(width, heights.fitted);
        m_fitting = false;
        m_fitted = true;
    }

    TDetailsView m_view;
    bool m_shown = false;
    bool m_fitting = false;
    bool m_fitted = false;
    QSize m_toolkit_size;
    int m_least_details = 0;
    std::optional<int> m_user_width;
    std::optional<int> m_user_height;
};

QWidget* owner_window(HWND owner) {
    if (TWinControl* control = vcl::find_control(owner)) {
        if (QWidget* widget = vcl::qt_widget(*control))
            return widget->window();
    }
    return nullptr;
}

int run_box(QMessageBox& box, UINT type) {
    make_room_for_caption(box);
    box.exec();
    return answer_for(box.standardButton(box.clickedButton()), type);
}

} // namespace

int show_message_box(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    ensure_application();
    QMessageBox box(icon_for(type), QString::fromUtf16(caption), QString::fromUtf16(text),
                    buttons_for(type), owner_window(owner));
    return run_box(box, type);
}

} // namespace vcl::detail

int MessageBoxWithDetails(HWND Owner, const String& Text, const String& Caption, UINT Type,
                          const String& Details, TDetailsView View) {
    if (Details.empty())
        return MessageBoxW(Owner, Text.c_str(), Caption.c_str(), Type);
    using namespace vcl::detail;
    ensure_application();
    DetailsBox box(icon_for(Type), to_qstring(Caption), to_qstring(Text), buttons_for(Type),
                   owner_window(Owner), to_qstring(Details), View);
    return run_box(box, Type);
}
