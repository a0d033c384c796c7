// The push button: a tab stop that clicks on a mouse click, or on Space or Enter while it has the
// keyboard focus.
#pragma once

#include "vcl/Controls.h"

class VCL_API TButton : public TWinControl {
  public:
    explicit TButton(TComponent* AOwner);

    String Caption() const;
    void SetCaption(const String& Value);
    const TNotifyEvent& OnClick() const { return m_on_click; }
    void SetOnClick(TNotifyEvent Value) { m_on_click = std::move(Value); }

    /// Runs OnClick with this button as the sender. An exception from the handler passes to the
    /// caller; when the click comes from the user, the application's error report shows it.
    void Click();

  private:
    TNotifyEvent m_on_click;
};
