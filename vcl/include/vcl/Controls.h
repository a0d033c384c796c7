// Controls: a control has a place and size inside its parent, anchors that keep its margins
// when the parent is resized, and a tab order. A windowed control also has a window handle,
// through which the OS layer's SendMessageW and PostMessageW reach its window procedure.
#pragma once

#include "vcl/Classes.h"
#include "vcl/Messages.h"

#include <memory>
#include <vector>

enum TAnchorKind { akLeft, akTop, akRight, akBottom };
using TAnchors = Set<TAnchorKind>;

/// Cursor identifiers of the screen cursor.
using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crHourGlass = -11;

class TWinControl;

namespace vcl::detail {
struct ControlImpl;
class WindowBinding;
struct Access;
} // namespace vcl::detail

class VCL_API TControl : public TComponent {
  public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    void SetName(const String& Value) override;

    /// The windowed control that shows this one; null until set. Setting it places the control
    /// in that parent at its current bounds.
    TWinControl* Parent() const { return m_parent; }
    void SetParent(TWinControl* Value);

    /// Place and size in pixels: relative to the parent's client area, or for a form the outer
    /// window on the screen.
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void SetLeft(int Value);
    void SetTop(int Value);
    void SetWidth(int Value);
    void SetHeight(int Value);
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

    /// The edges whose distance to the parent's edges stays fixed; [akLeft, akTop] by default.
    /// The distances are taken from the bounds and the parent's client size when either is set.
    TAnchors Anchors() const { return m_anchors; }
    void SetAnchors(TAnchors Value);

    /// Position in the parent's tab cycle; lower first. Only tab stops take part.
    int TabOrder() const { return m_tab_order; }
    void SetTabOrder(int Value);
    bool TabStop() const { return m_tab_stop; }
    void SetTabStop(bool Value);

    bool Visible() const { return m_visible; }
    void SetVisible(bool Value);

  protected:
    TControl(TComponent* AOwner, std::unique_ptr<vcl::detail::ControlImpl> Impl);
    vcl::detail::ControlImpl& Impl() const { return *m_impl; }

  private:
    friend class TWinControl;
    friend struct vcl::detail::Access;

    void remember_margins();
    void apply_anchors(int parent_width, int parent_height);

    std::unique_ptr<vcl::detail::ControlImpl> m_impl;
    TWinControl* m_parent = nullptr;
    TAnchors m_anchors{akLeft, akTop};
    int m_right_margin = 0;
    int m_bottom_margin = 0;
    int m_tab_order = -1;
    bool m_tab_stop = false;
    bool m_visible = true;
};

class VCL_API TWinControl : public TControl {
  public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    /// The window handle, bound on first use. Messages sent or posted to it run WndProc on this
    /// control's thread; an exception that escapes WndProc goes to the application's error
    /// report and the message is answered with 0.
    HWND Handle();
    bool HandleAllocated() const { return m_handle != nullptr; }

    /// The controls whose parent this is, in the order they were placed.
    int ControlCount() const { return static_cast<int>(m_controls.size()); }
    TControl* Controls(int Index) const { return m_controls.at(Index); }

    bool Focused() const;
    void SetFocus();

  protected:
    TWinControl(TComponent* AOwner, std::unique_ptr<vcl::detail::ControlImpl> Impl);
    /// Answers a message sent or posted to Handle(). The default answer is 0.
    virtual void WndProc(TMessage& Message);
    /// Moves and sizes the controls inside by their anchors, for the current client size.
    void align_controls();

  private:
    friend class TControl;
    friend class vcl::detail::WindowBinding;
    friend struct vcl::detail::Access;

    void insert_control(TControl& control);
    void remove_control(TControl& control);
    void update_tab_chain();
    void destroy_window();

    std::vector<TControl*> m_controls;
    std::unique_ptr<vcl::detail::WindowBinding> m_binding;
    HWND m_handle = nullptr;
};
