#include "vcl/Forms.h"

#include "Internal.h"
#include "X11.h"
#include "vcl/QtAccess.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vcl::detail {

// Where a window of outer size `outer` stands centred on the primary screen; none without one.
std::optional<QPoint> centred_on_screen(QSize outer) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    QRect area = screen->availableGeometry();
    return QPoint(area.x() + (area.width() - outer.width()) / 2,
                  area.y() + (area.height() - outer.height()) / 2);
}

WORD virtual_key(int key) {
    if (key == Qt::Key_Escape)
        return VK_ESCAPE;
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return VK_RETURN;
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
        return static_cast<WORD>(key); // the same codes as the virtual keys
    return 0;
}

// A form's top-level window: tells the form of its first showing and of its closing, and
// centres a framed window once its frame is known.
class FormWidget final : public QWidget {
  public:
    FormWidget() : QWidget(nullptr, Qt::Window) {
        m_frame_watch.setInterval(k_look_interval_ms);
        QObject::connect(&m_frame_watch, &QTimer::timeout, this, [this] { centre_once_framed(); });
    }
    TForm* form = nullptr;

  protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (form && !form->m_shown_before) {
            form->m_shown_before = true;
            form->place_at_first_showing();
            form->focus_first_tab_stop();
            if (form->m_position != poDesigned && x11_connection()) {
                QPointF placed = QPointF(pos()) * devicePixelRatioF();
                m_placed = placed.toPoint();
                m_looks = 0;
                m_frame_watch.start();
            }
        }
    }

    void closeEvent(QCloseEvent* event) override {
        if (form && form->m_close_held) {
            // A request remembered already (the X server's, seen first) was asked about then.
            if (form->m_close_pending || form->close_query())
                form->m_close_pending = true;
            event->ignore();
            return;
        }
        if (form && !form->close_query()) {
            event->ignore();
            return;
        }
        event->accept();
        if (form)
            run_guarded([this] { form->on_closed(); });
    }

    void keyPressEvent(QKeyEvent* event) override {
        WORD key = virtual_key(event->key());
        if (!form || !form->m_on_key_down || key == 0) {
            QWidget::keyPressEvent(event);
            return;
        }
        TShiftState shift;
        if (event->modifiers() & Qt::ShiftModifier)
            shift.Include(ssShift);
        if (event->modifiers() & Qt::AltModifier)
            shift.Include(ssAlt);
        if (event->modifiers() & Qt::ControlModifier)
            shift.Include(ssCtrl);
        run_guarded([&] { form->m_on_key_down(form, key, shift); });
        if (key == 0)
            event->accept();
        else
            QWidget::keyPressEvent(event);
    }

  private:
    // The first centring counts the frame the toolkit knows of, which before the window manager
    // has framed the window is none, so the framed window would sit half a frame off. Once the
    // window manager has framed it and told of the frame, the framed window is centred once, in
    // the server's pixels (the frame is drawn in them, whatever the toolkit's scale), unless it
    // was moved meanwhile; from then on it stays wherever the user puts it. The looks are
    // counted, not timed, as a busy start may hold them back; a window that no window manager
    // frames keeps its first place.
    static constexpr int k_look_interval_ms = 20;
    static constexpr int k_looks = 500;

    void centre_once_framed() {
        if (!form || !isVisible() || ++m_looks > k_looks) {
            m_frame_watch.stop();
            return;
        }
        std::optional<QRect> frame = drawn_frame(*this);
        if (!frame)
            return;
        m_frame_watch.stop();
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || moved_since_placed(*frame))
            return;
        QRect area = screen_area_in_server_pixels(*screen);
        QPoint centred(area.x() + (area.width() - frame->width()) / 2,
                       area.y() + (area.height() - frame->height()) / 2);
        if (centred == frame->topLeft() || move_frame(*this, centred))
            return;
        // A window manager that takes no such request moves the window as the toolkit asks.
        QPointF step = QPointF(centred - frame->topLeft()) / devicePixelRatioF();
        move(pos() + step.toPoint());
    }

    // Framed, the window stands where its first place put either its frame or the window itself
    // (the toolkit knew of no frame then), to the rounding of that place to the server's pixels;
    // anywhere else, it was moved.
    bool moved_since_placed(const QRect& frame) {
        QMargins sides = drawn_frame_extents(*this).value_or(QMargins());
        int slack = 2 * static_cast<int>(std::ceil(devicePixelRatioF()));
        for (QPoint asked : {m_placed, m_placed - QPoint(sides.left(), sides.top())}) {
            if ((frame.topLeft() - asked).manhattanLength() <= slack)
                return false;
        }
        return true;
    }

    QTimer m_frame_watch;
    int m_looks = 0;
    QPoint m_placed; // the frame's first place, in the server's pixels
};

namespace {

QColor resolve_color(TColor color, const QPalette& palette) {
    switch (color) {
    case clBtnFace:
        return palette.color(QPalette::Button);
    case clWindowText:
        return palette.color(QPalette::WindowText);
    default:
        if (color & clSystemColor)
            return palette.color(QPalette::Window);
        return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
    }
}

Qt::WindowFlags window_flags(TBorderIcons icons) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (!icons.Contains(biSystemMenu))
        return flags;
    flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons.Contains(biMinimize))
        flags |= Qt::WindowMinimizeButtonHint;
    if (icons.Contains(biMaximize))
        flags |= Qt::WindowMaximizeButtonHint;
    if (icons.Contains(biHelp))
        flags |= Qt::WindowContextHelpButtonHint;
    return flags;
}

} // namespace
} // namespace vcl::detail

using vcl::detail::FormWidget;

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, vcl::detail::make_impl<FormWidget>()) {
    auto* widget = static_cast<FormWidget*>(vcl::qt_widget(*this));
    widget->form = this;
    widget->setAutoFillBackground(true);
    widget->setWindowFlags(vcl::detail::window_flags(m_border_icons));
    SetColor(m_color);
}

TForm::~TForm() {
    vcl::detail::watch_held_close(*this, false);
    if (auto* widget = static_cast<FormWidget*>(vcl::qt_widget(*this))) {
        widget->form = nullptr;
        widget->hide();
    }
    if (Application)
        Application->form_destroyed(*this);
}

String TForm::Caption() const {
    return vcl::detail::from_qstring(vcl::qt_widget(*this)->windowTitle());
}

void TForm::SetCaption(const String& Value) {
    vcl::qt_widget(*this)->setWindowTitle(vcl::detail::to_qstring(Value));
}

int TForm::ClientWidth() const {
    return vcl::qt_widget(*this)->width();
}

int TForm::ClientHeight() const {
    return vcl::qt_widget(*this)->height();
}

void TForm::SetClientWidth(int Value) {
    QWidget* widget = vcl::qt_widget(*this);
    widget->resize(std::max(Value, 0), widget->height());
    // A hidden window gets its resize event only when shown; the controls follow now.
    align_controls();
}

void TForm::SetClientHeight(int Value) {
    QWidget* widget = vcl::qt_widget(*this);
    widget->resize(widget->width(), std::max(Value, 0));
    align_controls();
}

void TForm::SetBorderIcons(TBorderIcons Value) {
    m_border_icons = Value;
    QWidget* widget = vcl::qt_widget(*this);
    bool visible = widget->isVisible();
    widget->setWindowFlags(vcl::detail::window_flags(Value));
    if (visible)
        widget->show();
}

void TForm::SetPosition(TPosition Value) {
    m_position = Value;
}

void TForm::SetFont(const TFont& Value) {
    m_font = Value;
    QWidget* widget = vcl::qt_widget(*this);
    QFont font = QGuiApplication::font();
    if (!Value.Name.empty())
        font.setFamily(vcl::detail::to_qstring(Value.Name));
    if (Value.Height != 0)
        font.setPixelSize(std::abs(Value.Height));
    font.setBold(Value.Style.Contains(fsBold));
    font.setItalic(Value.Style.Contains(fsItalic));
    font.setUnderline(Value.Style.Contains(fsUnderline));
    font.setStrikeOut(Value.Style.Contains(fsStrikeOut));
    widget->setFont(font);
    if (Value.Color != clWindowText) {
        QPalette palette = widget->palette();
        QColor color = vcl::detail::resolve_color(Value.Color, palette);
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(role, color);
        widget->setPalette(palette);
    }
}

void TForm::SetColor(TColor Value) {
    m_color = Value;
    QWidget* widget = vcl::qt_widget(*this);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window,
                     vcl::detail::resolve_color(Value, QGuiApplication::palette()));
    widget->setPalette(palette);
}

void TForm::Show() {
    QWidget* widget = vcl::qt_widget(*this);
    SetVisible(true);
    widget->raise();
    widget->activateWindow();
}

void TForm::Close() {
    vcl::qt_widget(*this)->close();
}

void TForm::Update() {
    vcl::qt_widget(*this)->repaint();
}

void TForm::HoldClose(bool Hold) {
    m_close_held = Hold;
    vcl::detail::watch_held_close(*this, Hold);
    if (!Hold && m_close_pending) {
        m_close_pending = false;
        Close();
    }
}

void TForm::place_at_first_showing() {
    if (m_position == poDesigned)
        return;
    QWidget* widget = vcl::qt_widget(*this);
    if (std::optional<QPoint> centred =
            vcl::detail::centred_on_screen(widget->frameGeometry().size()))
        widget->move(*centred);
}

void TForm::focus_first_tab_stop() {
    TControl* first = nullptr;
    for (int i = 0; i < ControlCount(); ++i) {
        TControl* control = Controls(i);
        if (control->TabStop() && control->Visible() &&
            (!first || control->TabOrder() < first->TabOrder()))
            first = control;
    }
    if (auto* windowed = dynamic_cast<TWinControl*>(first))
        windowed->SetFocus();
}

bool TForm::close_query() {
    bool can_close = true;
    if (m_on_close_query)
        vcl::detail::run_guarded([&] { m_on_close_query(this, can_close); });
    return can_close;
}

void TForm::on_closed() {
    if (Application && Application->MainForm() == this)
        Application->Terminate();
}
