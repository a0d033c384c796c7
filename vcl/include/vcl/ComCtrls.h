// The progress bar: a horizontal bar that is not a tab stop. Its position is stored as given,
// also outside Min..Max; the bar draws it clamped to the range (full above Max).
#pragma once

#include "vcl/Controls.h"

class VCL_API TProgressBar : public TWinControl {
  public:
    explicit TProgressBar(TComponent* AOwner);

    int Min() const { return m_min; }
    int Max() const { return m_max; }
    int Position() const { return m_position; }
    int Step() const { return m_step; }
    void SetMin(int Value);
    void SetMax(int Value);
    void SetPosition(int Value);
    void SetStep(int Value) { m_step = Value; }

  private:
    void show_position();

    int m_min = 0;
    int m_max = 100;
    int m_position = 0;
    int m_step = 10;
};
