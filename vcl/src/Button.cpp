/*
 * Puts a QPushButton behind TButton. Mouse, Space and Enter all end in the widget's clicked
 * signal, which calls Click through run_guarded, while a direct call of Click lets the handler's
 * exception through to the caller.
 */
#include "vcl/StdCtrls.h"

#include "Internal.h"
#include "vcl/QtAccess.h"

#include <QKeyEvent>
#include <QPushButton>

namespace vcl::detail {
namespace {

// Enter clicks a focused push button here, as Space does, also outside a dialog. The keypad's
// Enter comes with the keypad modifier.
class ButtonWidget final : public QPushButton {
  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Holding Enter down clicks once; the repeats are still accepted, so they do not
            // travel on to the parent widget.
            if (!event->isAutoRepeat())
                click();
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

} // namespace
} // namespace vcl::detail

TButton::TButton(TComponent* AOwner)
    : TWinControl(AOwner, vcl::detail::make_impl<vcl::detail::ButtonWidget>()) {
    auto* button = static_cast<QPushButton*>(vcl::qt_widget(*this));
    button->setAutoDefault(false);
    // The button is also the context object of the connection, so the captured pointer is not used
    // after the widget is gone.
    QObject::connect(button, &QPushButton::clicked, button,
                     [this] { vcl::detail::run_guarded([this] { Click(); }); });
    SetBounds(0, 0, 75, 25);
    SetTabStop(true);
}

String TButton::Caption() const {
    return vcl::detail::from_qstring(static_cast<QPushButton*>(vcl::qt_widget(*this))->text());
}

void TButton::SetCaption(const String& Value) {
    static_cast<QPushButton*>(vcl::qt_widget(*this))->setText(vcl::detail::to_qstring(Value));
}

void TButton::Click() {
    if (m_on_click)
        m_on_click(this);
}
