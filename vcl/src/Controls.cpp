/*
 * Drives one toolkit widget per control for its place, parent, focus and visibility, and binds
 * windowed controls to message handles. Bounds are read from the widget itself; only the right and
 * bottom margins are stored, and align_controls works out new bounds from them. A message goes
 * from the handle through WindowBinding to WndProc, and a posted one first passes through the
 * toolkit's event queue. SetParent and the destructors keep m_parent and the parent's m_controls
 * in step.
 */
#include "vcl/Controls.h"

#include "Internal.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <unordered_map>

namespace vcl::detail {

// Binds a windowed control to a handle of the OS layer. Like the framework's own window
// procedure, it keeps exceptions out of whoever sent the message: they go to the error report.
class WindowBinding final : public win32::MessageTarget {
  public:
    explicit WindowBinding(TWinControl& control) : m_control(control) {}

    LRESULT window_proc(UINT msg, WPARAM wparam, LPARAM lparam) override {
        TMessage message{msg, wparam, lparam, 0};
        try {
            m_control.WndProc(message);
        } catch (...) {
            // Must be called inside the catch block, as HandleException rethrows the current
            // exception to read its text. The answer is 0 even if WndProc had already set a
            // Result.
            Application->HandleException(&m_control);
            return 0;
        }
        return message.Result;
    }

  private:
    TWinControl& m_control;
};

namespace {

// Messages posted to a window run from the toolkit's event queue of the GUI thread.
class QtMessageLoop final : public win32::MessageLoop {
  public:
    void post(std::function<void()> task) override {
        // Without an application there is no queue to run the task, so it is dropped.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // The queued connection runs the task on the application's thread in a later turn of its
        // loop, even when the post comes from that same thread.
        QMetaObject::invokeMethod(
            app, [task = std::move(task)] { run_guarded(task); }, Qt::QueuedConnection);
    }
};

QtMessageLoop& message_loop() {
    static QtMessageLoop* loop = new QtMessageLoop; // outlives every binding, never destroyed
    return *loop;
}

// Handle to control, for the message box's owner. Used on the GUI thread only.
std::unordered_map<HWND, TWinControl*>& bound_controls() {
    // Never destroyed, so a control that goes away during program exit can still erase its entry.
    static auto* controls = new std::unordered_map<HWND, TWinControl*>;
    return *controls;
}

class ResizeWatcher final : public QObject {
  public:
    ResizeWatcher(TWinControl& control, QObject* parent) : QObject(parent), m_control(control) {}

    // Only watches: the base class's answer lets the event go on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            Access::window_resized(m_control);
        return QObject::eventFilter(watched, event);
    }

  private:
    TWinControl& m_control;
};

} // namespace
} // namespace vcl::detail

using vcl::detail::ControlImpl;

QWidget* vcl::qt_widget(const TControl& control) {
    return detail::Access::impl(control).widget.data();
}

TWinControl* vcl::find_control(HWND window) {
    auto& controls = detail::bound_controls();
    auto found = controls.find(window);
    return found == controls.end() ? nullptr : found->second;
}

// --- TControl -------------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner) : TControl(AOwner, vcl::detail::make_impl<QWidget>()) {}

TControl::TControl(TComponent* AOwner, std::unique_ptr<ControlImpl> Impl)
    : TComponent(AOwner), m_impl(std::move(Impl)) {
    // Matches the initial m_tab_stop of false; SetTabStop changes both together.
    m_impl->widget->setFocusPolicy(Qt::NoFocus);
}

// Leaving the parent's list here is what lets the deleting loop in ~TWinControl come to an end.
// The widget pointer may already be null, and then the delete does nothing.
TControl::~TControl() {
    if (m_parent)
        m_parent->remove_control(*this);
    delete m_impl->widget.data();
}

void TControl::SetName(const String& Value) {
    TComponent::SetName(Value);
    if (QWidget* widget = m_impl->widget)
        widget->setObjectName(vcl::detail::to_qstring(Value));
}

void TControl::SetParent(TWinControl* Value) {
    if (Value == m_parent)
        return;
    if (m_parent)
        m_parent->remove_control(*this);
    m_parent = Value;
    QWidget* widget = m_impl->widget;
    if (!widget)
        return;
    // QWidget::setParent moves the widget to 0, 0 and hides it, so the bounds are put back here
    // and the visibility at the end.
    QRect bounds = widget->geometry();
    widget->setParent(Value ? vcl::qt_widget(*Value) : nullptr);
    widget->setGeometry(bounds);
    if (!Value)
        return;
    // The widget must already be in its new parent: the tab chain links widgets of one window, and
    // the margins are measured against that parent.
    Value->insert_control(*this);
    remember_margins();
    widget->setVisible(m_visible);
}

int TControl::Left() const {
    QWidget* widget = m_impl->widget;
    return widget->isWindow() ? widget->frameGeometry().x() : widget->x();
}

int TControl::Top() const {
    QWidget* widget = m_impl->widget;
    return widget->isWindow() ? widget->frameGeometry().y() : widget->y();
}

// For a window this includes the frame, just as SetBounds takes it, so setting a width that was
// read leaves the size unchanged.
int TControl::Width() const {
    QWidget* widget = m_impl->widget;
    return widget->isWindow() ? widget->frameGeometry().width() : widget->width();
}

int TControl::Height() const {
    QWidget* widget = m_impl->widget;
    return widget->isWindow() ? widget->frameGeometry().height() : widget->height();
}

// The single setters pass the other three bounds through unchanged, and SetBounds then takes the
// margins anew.
void TControl::SetLeft(int Value) {
    SetBounds(Value, Top(), Width(), Height());
}

void TControl::SetTop(int Value) {
    SetBounds(Left(), Value, Width(), Height());
}

void TControl::SetWidth(int Value) {
    SetBounds(Left(), Top(), Value, Height());
}

void TControl::SetHeight(int Value) {
    SetBounds(Left(), Top(), Width(), Value);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    QWidget* widget = m_impl->widget;
    if (widget->isWindow()) {
        // A window's bounds are its outer frame; the client area is what is left inside it.
        QSize frame = widget->frameGeometry().size() - widget->size();
        widget->move(ALeft, ATop);
        // With a frame that adds 10 by 30 pixels, a size of 400 by 300 leaves a client area of 390
        // by 270. A size smaller than the frame gives 0.
        widget->resize(std::max(AWidth - frame.width(), 0), std::max(AHeight - frame.height(), 0));
    } else {
        widget->setGeometry(ALeft, ATop, std::max(AWidth, 0), std::max(AHeight, 0));
    }
    remember_margins();
}

void TControl::SetAnchors(TAnchors Value) {
    m_anchors = Value;
    // Measured again so that a newly anchored edge keeps the distance it has now.
    remember_margins();
}

// In a parent 300 wide, a control at 200 with width 75 gets a right margin of 25.
void TControl::remember_margins() {
    if (!m_parent)
        return;
    QWidget* widget = m_impl->widget;
    QWidget* parent = vcl::qt_widget(*m_parent);
    m_right_margin = parent->width() - (widget->x() + widget->width());
    m_bottom_margin = parent->height() - (widget->y() + widget->height());
}

// If that parent grows to 400, akLeft with akRight gives a width of 400 - 200 - 25 = 175, and
// akRight alone gives a left of 400 - 75 - 25 = 300. Without akRight nothing changes horizontally.
// The geometry is set directly because SetBounds would measure the margins again and lose the ones
// to be kept.
void TControl::apply_anchors(int parent_width, int parent_height) {
    QWidget* widget = m_impl->widget;
    QRect bounds = widget->geometry();
    int left = bounds.x(), top = bounds.y(), width = bounds.width(), height = bounds.height();
    if (m_anchors.Contains(akRight)) {
        if (m_anchors.Contains(akLeft))
            width = parent_width - left - m_right_margin;
        else
            left = parent_width - width - m_right_margin;
    }
    if (m_anchors.Contains(akBottom)) {
        if (m_anchors.Contains(akTop))
            height = parent_height - top - m_bottom_margin;
        else
            top = parent_height - height - m_bottom_margin;
    }
    // Too small a parent clips the control; its margins stay for when the parent grows again.
    widget->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
}

// Siblings are not renumbered; controls with equal values follow each other in the order they were
// placed.
void TControl::SetTabOrder(int Value) {
    m_tab_order = Value;
    if (m_parent)
        m_parent->update_tab_chain();
}

void TControl::SetTabStop(bool Value) {
    m_tab_stop = Value;
    m_impl->widget->setFocusPolicy(Value ? Qt::StrongFocus : Qt::NoFocus);
    if (m_parent)
        m_parent->update_tab_chain();
}

void TControl::SetVisible(bool Value) {
    // Remembered because SetParent applies it again after the move has hidden the widget.
    m_visible = Value;
    QWidget* widget = m_impl->widget;
    if (m_parent || widget->isWindow())
        widget->setVisible(Value);
}

// --- TWinControl ----------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner)
    : TWinControl(AOwner, vcl::detail::make_impl<QWidget>()) {}

TWinControl::TWinControl(TComponent* AOwner, std::unique_ptr<ControlImpl> Impl)
    : TControl(AOwner, std::move(Impl)) {
    QWidget* widget = vcl::qt_widget(*this);
    // The widget is the watcher's parent and deletes it if the widget goes first; the stored
    // pointer lets the destructor remove it earlier.
    auto* watcher = new vcl::detail::ResizeWatcher(*this, widget);
    widget->installEventFilter(watcher);
    this->Impl().resize_watcher = watcher;
}

TWinControl::~TWinControl() {
    // The handle and the watcher go first, so that neither a message nor a resize reaches this
    // control while its children are being destroyed.
    destroy_window();
    delete Impl().resize_watcher.data();
    // The controls shown inside go first, then whatever else this one owns, while the window
    // they live in still exists.
    while (!m_controls.empty())
        delete m_controls.back();
    // A control that was both shown and owned here has already left the owner's list when it was
    // deleted above, so it is not deleted twice.
    DestroyComponents();
}

// Binds once and returns the same handle until destroy_window; the map entry is what find_control
// looks up.
HWND TWinControl::Handle() {
    if (!m_handle) {
        m_binding = std::make_unique<vcl::detail::WindowBinding>(*this);
        m_handle = win32::BindWindow(*m_binding, vcl::detail::message_loop());
        vcl::detail::bound_controls()[m_handle] = this;
    }
    return m_handle;
}

void TWinControl::destroy_window() {
    if (!m_handle)
        return;
    // The handle is unbound before the binding is freed, as the OS layer was given a reference to
    // it.
    win32::UnbindWindow(m_handle);
    vcl::detail::bound_controls().erase(m_handle);
    m_handle = nullptr;
    m_binding.reset();
}

void TWinControl::WndProc(TMessage& Message) {
    Message.Result = 0;
}

bool TWinControl::Focused() const {
    QWidget* widget = vcl::qt_widget(*this);
    return widget && widget->hasFocus();
}

void TWinControl::SetFocus() {
    if (QWidget* widget = vcl::qt_widget(*this))
        widget->setFocus(Qt::OtherFocusReason);
}

void TWinControl::insert_control(TControl& control) {
    // A negative order means none was given, so the third control placed gets 2. An order already
    // set is kept, also when the control moves to another parent.
    if (control.m_tab_order < 0)
        control.m_tab_order = static_cast<int>(m_controls.size());
    m_controls.push_back(&control);
    update_tab_chain();
}

// Takes the control off the list without destroying it.
void TWinControl::remove_control(TControl& control) {
    m_controls.erase(std::remove(m_controls.begin(), m_controls.end(), &control), m_controls.end());
    control.m_parent = nullptr;
}

void TWinControl::align_controls() {
    QWidget* widget = vcl::qt_widget(*this);
    if (!widget)
        return;
    for (TControl* control : m_controls)
        control->apply_anchors(widget->width(), widget->height());
}

// Rebuilds the cycle from the tab stops alone. With orders 2, 0 and 1, the second control is
// linked to the third and the third to the first. The pairs must be linked from front to back,
// since each call places its second widget after its first. With fewer than two stops there is
// nothing to link.
void TWinControl::update_tab_chain() {
    std::vector<TControl*> stops;
    for (TControl* control : m_controls) {
        if (control->TabStop())
            stops.push_back(control);
    }
    std::stable_sort(stops.begin(), stops.end(),
                     [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
    for (size_t i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(vcl::qt_widget(*stops[i - 1]), vcl::qt_widget(*stops[i]));
}
