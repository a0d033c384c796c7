// Forms, the application object and the screen.
//
// The application object owns the forms it creates; the first form created is the main form,
// and closing the main form ends Run. An exception that escapes an event handler or a window
// procedure is shown in an error box titled with the application's title, and the loop goes on.
#pragma once

#include "vcl/Controls.h"
#include "vcl/Graphics.h"

namespace vcl::detail {
class FormWidget;
}

enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = Set<TBorderIcon>;

/// The modifier keys held with a key.
enum TShiftStateItem { ssShift, ssAlt, ssCtrl };
using TShiftState = Set<TShiftStateItem>;
/// Key is the key's virtual-key code (VK_ESCAPE, VK_RETURN, 'A'..'Z', '0'..'9'; other keys are
/// not told); a handler that sets it to 0 takes the key.
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
/// CanClose comes true; a handler that sets it false keeps the window open.
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_ESCAPE = 0x1B;

/// Where a form appears at its first showing: at its stored Left and Top, or centred on the
/// primary screen (a main form has no other form to centre on).
enum TPosition { poDesigned, poScreenCenter, poMainFormCenter };

class VCL_API TForm : public TWinControl {
  public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    String Caption() const;
    void SetCaption(const String& Value);
    int ClientWidth() const;
    int ClientHeight() const;
    void SetClientWidth(int Value);
    void SetClientHeight(int Value);
    /// [biSystemMenu, biMinimize, biMaximize] by default. Without biSystemMenu there is no close
    /// box either. The border stays sizeable whatever the set.
    TBorderIcons BorderIcons() const { return m_border_icons; }
    void SetBorderIcons(TBorderIcons Value);
    TPosition Position() const { return m_position; }
    void SetPosition(TPosition Value);
    /// The font of the form and of every control on it.
    const TFont& Font() const { return m_font; }
    void SetFont(const TFont& Value);
    TColor Color() const { return m_color; }
    void SetColor(TColor Value);

    void Show();
    /// Closes the window; closing the main form terminates the application.
    void Close();
    /// Paints whatever part of the window needs painting, now.
    void Update();
    /// While held, a request to close the window (its close box, Alt+F4, Close) is remembered
    /// instead of carried out; releasing the hold carries out a remembered request.
    void HoldClose(bool Hold);

    /// Called for every request to close the window (its close box, Alt+F4, the window
    /// manager, Close), held or not, before it is carried out or remembered.
    const TCloseQueryEvent& OnCloseQuery() const { return m_on_close_query; }
    void SetOnCloseQuery(TCloseQueryEvent Value) { m_on_close_query = std::move(Value); }
    /// Called for a key pressed on the form that no control on it took (a button takes Space
    /// and Enter, not Escape).
    const TKeyEvent& OnKeyDown() const { return m_on_key_down; }
    void SetOnKeyDown(TKeyEvent Value) { m_on_key_down = std::move(Value); }

  private:
    friend class TApplication;
    friend class vcl::detail::FormWidget;
    friend struct vcl::detail::Access;

    void place_at_first_showing();
    void focus_first_tab_stop();
    void on_closed();
    /// Asks OnCloseQuery; true when the request may go on.
    bool close_query();

    TBorderIcons m_border_icons{biSystemMenu, biMinimize, biMaximize};
    TPosition m_position = poDesigned;
    TFont m_font;
    TColor m_color = clBtnFace;
    bool m_shown_before = false;
    bool m_close_held = false;
    bool m_close_pending = false;
    TCloseQueryEvent m_on_close_query;
    TKeyEvent m_on_key_down;
};

class VCL_API TApplication : public TComponent {
  public:
    explicit TApplication(TComponent* AOwner);
    ~TApplication() override;

    /// Brings up the desktop connection, the message box of the OS layer and the icon.
    void Initialize();
    bool MainFormOnTaskBar() const { return m_main_form_on_task_bar; }
    void SetMainFormOnTaskBar(bool Value) { m_main_form_on_task_bar = Value; }

    /// Creates a form of type T owned by the application into Reference. The first form
    /// created becomes the main form, and its window is created at once.
    template <typename T> void CreateForm(T*& Reference) {
        T* form = new T(this);
        Reference = form;
        form_created(*form);
    }
    TForm* MainForm() const { return m_main_form; }

    /// Shows the main form and handles events until the application terminates, then frees the
    /// forms. Returns at once when there is no main form. SIGTERM, SIGINT or SIGHUP meanwhile
    /// close the boxes and dialogs that are up and ask the main form to close, as its close box
    /// does; once the forms are freed, the signal ends the process (a second one at once).
    void Run();
    /// Handles every pending event, then returns. Called from another thread, it does nothing:
    /// the window's thread handles its events itself (see RunInBackground).
    void ProcessMessages();
    /// Runs Work on a thread of its own while this thread, the windows' thread, goes on handling
    /// its events: the windows repaint, answer the desktop and handle the messages that Work
    /// sends them. Returns once Work has returned; an exception from Work is raised here. Input
    /// that arrives meanwhile is handled as usual, so the handlers must refuse what may not run
    /// during Work.
    void RunInBackground(const std::function<void()>& Work);
    /// Ends Run once the event that is being handled returns.
    void Terminate();
    bool Terminated() const { return m_terminated; }

    /// The program's file name without its folder and extension, unless set otherwise.
    String Title() const;
    void SetTitle(const String& Value) { m_title = Value; }

    /// Shows the exception being handled (call it inside a catch block) in an error box with
    /// the error icon, titled with Title(). Sender is not used.
    void HandleException(TObject* Sender);

  private:
    friend class TForm;

    void form_created(TForm& form);
    void form_destroyed(TForm& form);

    TForm* m_main_form = nullptr;
    String m_title;
    bool m_main_form_on_task_bar = false;
    bool m_terminated = false;
    bool m_running = false;
    void* m_loop = nullptr;
};

class VCL_API TScreen : public TComponent {
  public:
    explicit TScreen(TComponent* AOwner) : TComponent(AOwner) {}

    /// The cursor over every window of the application; crDefault lets each widget show its own.
    TCursor Cursor() const { return m_cursor; }
    void SetCursor(TCursor Value);

  private:
    TCursor m_cursor = crDefault;
};

extern VCL_API TApplication* Application;
extern VCL_API TScreen* Screen;
