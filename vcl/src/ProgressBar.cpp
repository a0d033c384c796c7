#include "vcl/ComCtrls.h"

#include "Internal.h"
#include "vcl/QtAccess.h"

#include <QProgressBar>

#include <algorithm>

TProgressBar::TProgressBar(TComponent* AOwner)
    : TWinControl(AOwner, vcl::detail::make_impl<QProgressBar>()) {
    auto* bar = static_cast<QProgressBar*>(vcl::qt_widget(*this));
    bar->setOrientation(Qt::Horizontal);
    bar->setTextVisible(false);
    SetBounds(0, 0, 150, 16);
    SetTabStop(false);
    show_position();
}

void TProgressBar::SetMin(int Value) {
    m_min = Value;
    show_position();
}

void TProgressBar::SetMax(int Value) {
    m_max = Value;
    show_position();
}

void TProgressBar::SetPosition(int Value) {
    m_position = Value;
    show_position();
}

// The toolkit's bar ignores values outside its range, so it is given the position clamped; an
// empty range (Max not above Min) draws as empty rather than as a busy indicator.
void TProgressBar::show_position() {
    auto* bar = static_cast<QProgressBar*>(vcl::qt_widget(*this));
    if (m_max <= m_min) {
        bar->setRange(m_min, m_min + 1);
        bar->setValue(m_min);
        return;
    }
    bar->setRange(m_min, m_max);
    bar->setValue(std::clamp(m_position, m_min, m_max));
}
