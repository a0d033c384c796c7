// The application object, the screen cursor, window handles and the OS layer's message box.
#include "DialogDriver.h"
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"
#include "vcl/StdCtrls.h"
#include "win32/Messages.h"

#include <QGuiApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A form that records the messages its window procedure receives and answers with `answer`.
class RecordingForm : public TForm {
  public:
    using TForm::TForm;
    // Reports through a flag outside the form, because the form cannot be asked once it is freed.
    // The flag has to outlive the form.
    ~RecordingForm() override {
        if (destroyed)
            *destroyed = true;
    }

    std::vector<TMessage> seen;
    // Runs after the inherited procedure and after the message was recorded, so a Result it sets
    // goes to the sender but does not show in `seen`.
    std::function<void(TMessage&)> answer;
    bool* destroyed = nullptr;

  protected:
    // The inherited procedure goes first so that `answer` has the last word on Result. The message
    // is recorded before `answer` runs, so one whose answer throws is still in `seen`.
    void WndProc(TMessage& Message) override {
        TForm::WndProc(Message);
        seen.push_back(Message);
        if (answer)
            answer(Message);
    }
};

// The tests that count `seen` expect this message alone, so they also fail if any other message
// reaches the window procedure after the form is made.
constexpr UINT k_test_message = 0xC321;

// Application is one object shared by every test in the program. This test frees both forms
// itself, so it leaves no main form and no owned component behind for the next one.
TEST(Application, FirstCreatedFormIsTheMainFormAndGetsItsWindowAtOnce) {
    RecordingForm* first = nullptr;
    RecordingForm* second = nullptr;
    // CreateForm takes the pointer by reference and fills it in. The pointer's type decides which
    // class of form is made.
    Application->CreateForm(first);
    Application->CreateForm(second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Application->MainForm(), first);
    EXPECT_TRUE(first->HandleAllocated());
    // Only the main form is given its window at creation; any other form gets one when something
    // asks for it, as Handle() does in the tests below.
    EXPECT_FALSE(second->HandleAllocated());
    EXPECT_EQ(first->Owner(), Application);
    EXPECT_EQ(second->Owner(), Application);
    EXPECT_FALSE(vcl::qt_widget(*first)->isVisible()) << "hidden until Run shows it";
    delete first;
    EXPECT_EQ(Application->MainForm(), nullptr) << "a freed main form is forgotten";
    delete second;
    // Both forms left the application's list when they were deleted by hand. A form left over from
    // an earlier test would show up here as well.
    EXPECT_EQ(Application->ComponentCount(), 0);
}

// The title comes from the name of the test program, and the exception box below carries the same
// text. Renaming the program means changing both expectations.
TEST(Application, TitleIsTheProgramsFileName) {
    EXPECT_EQ(Application->Title(), u"vcl_tests");
}

TEST(Application, RunShowsTheMainFormEndsWhenItClosesAndFreesTheForms) {
    RecordingForm* form = nullptr;
    Application->CreateForm(form);
    bool destroyed = false;
    // Set before Run, which frees the form before it returns. After Run `form` dangles, and only
    // the locals can be checked.
    form->destroyed = &destroyed;
    bool was_visible = false;
    // Queued beforehand because Run blocks. The timer can fire only once the event loop turns, by
    // which time the form has to be visible, and closing it is what ends the loop.
    QTimer::singleShot(20, [&] {
        was_visible = vcl::qt_widget(*form)->isVisible();
        form->Close();
    });
    Application->Run();
    EXPECT_TRUE(was_visible);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(Application->MainForm(), nullptr);
}

// The check is that the call comes back at all: with no main form there is nothing whose closing
// could end a loop.
TEST(Application, RunReturnsAtOnceWithoutAMainForm) {
    Application->Run();
    SUCCEED();
}

TEST(WindowHandle, SendMessageRunsTheWindowProcedureAndReturnsItsResult) {
    RecordingForm form(nullptr);
    EXPECT_FALSE(form.HandleAllocated());
    // The first call to Handle() makes the window and binds it. Later calls have to give the same
    // value, since callers keep it and find_control maps it back to the form.
    HWND handle = form.Handle();
    EXPECT_TRUE(form.HandleAllocated());
    EXPECT_EQ(form.Handle(), handle) << "bound once";
    EXPECT_EQ(vcl::find_control(handle), &form);

    form.answer = [](TMessage& message) { message.Result = 42; };
    // The negative LParam shows that its sign survives the trip; WParam is unsigned.
    EXPECT_EQ(SendMessageW(handle, k_test_message, 7, -3), 42);
    ASSERT_EQ(form.seen.size(), 1u);
    EXPECT_EQ(form.seen[0].Msg, k_test_message);
    EXPECT_EQ(form.seen[0].WParam, 7u);
    EXPECT_EQ(form.seen[0].LParam, -3);
    // The sender got 42, yet the recorded copy has 0: it was taken after TForm::WndProc and before
    // `answer` wrote its result.
    EXPECT_EQ(form.seen[0].Result, 0) << "the inherited procedure answers 0";

    TForm plain(nullptr);
    EXPECT_EQ(SendMessageW(plain.Handle(), k_test_message, 1, 2), 0);
}

// A handle may be kept longer than its form. It has to be looked up each time and found missing,
// so that sending gives 0, posting gives FALSE and find_control gives null instead of reaching
// freed memory.
TEST(WindowHandle, FreedFormsHandleNamesNoWindow) {
    auto* form = new RecordingForm(nullptr);
    HWND handle = form->Handle();
    delete form;
    EXPECT_EQ(SendMessageW(handle, k_test_message, 0, 0), 0);
    EXPECT_EQ(PostMessageW(handle, k_test_message, 0, 0), FALSE);
    EXPECT_EQ(vcl::find_control(handle), nullptr);
}

// Posting only queues: the window procedure does not run until ProcessMessages, which then
// delivers in the order of posting, here WParam 1 before 2.
TEST(WindowHandle, PostedMessagesWaitForProcessMessages) {
    RecordingForm form(nullptr);
    ASSERT_EQ(PostMessageW(form.Handle(), k_test_message, 1, 0), TRUE);
    ASSERT_EQ(PostMessageW(form.Handle(), k_test_message, 2, 0), TRUE);
    EXPECT_TRUE(form.seen.empty());
    Application->ProcessMessages();
    ASSERT_EQ(form.seen.size(), 2u);
    EXPECT_EQ(form.seen[0].WParam, 1u);
    EXPECT_EQ(form.seen[1].WParam, 2u);
    Application->ProcessMessages();
    EXPECT_EQ(form.seen.size(), 2u) << "each delivered once";
}

// A send from another thread blocks that thread until the window's own thread has run the
// procedure. The main thread therefore has to keep handling events here.
TEST(WindowHandle, SendFromAnotherThreadRunsOnTheWindowsThread) {
    RecordingForm form(nullptr);
    HWND handle = form.Handle();
    std::thread::id ran_on;
    form.answer = [&](TMessage& message) {
        ran_on = std::this_thread::get_id();
        message.Result = static_cast<LRESULT>(message.WParam * 2);
    };
    LRESULT result = 0;
    // Neither `result` nor `done` is atomic. Both are written by the sender and read only after
    // join(), which orders the accesses. `form.seen` and `ran_on` are touched on the main thread
    // alone.
    bool done = false;
    std::thread sender([&] {
        result = SendMessageW(handle, k_test_message, 21, 0);
        done = true;
    });
    // Each turn handles events for 5 ms, so the message has about 5 seconds to arrive. Joining
    // before this loop would deadlock: the sender waits for this thread and this thread for the
    // sender.
    for (int i = 0; i < 1000 && form.seen.empty(); ++i)
        QTest::qWait(5);
    sender.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// --- the default exception report ---------------------------------------------------------

struct ThrownCase {
    const char* name;
    // Throws the value under test; it is called from inside the click handler.
    std::function<void()> raise;
    QString shown;
};

class ExceptionReport : public testing::TestWithParam<ThrownCase> {};

// The click arrives through Qt's event delivery, which an exception must not cross. It has to be
// caught on the way out of the handler and shown, leaving the button usable.
TEST_P(ExceptionReport, FromAClickShowsTheErrorBoxAndTheLoopGoesOn) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    button.SetOnClick([&](TObject*) { GetParam().raise(); });
    form.Show();

    DialogDriver driver;
    // Asked for before the click, because the box opens and is answered inside mouseClick. The
    // fields of `box` are read once that returns.
    auto box = driver.expect_message_box();
    QTest::mouseClick(vcl::qt_widget(button), Qt::LeftButton);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, GetParam().shown);
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->title, QStringLiteral("vcl_tests"));
    EXPECT_EQ(box->buttons, QMessageBox::Ok);

    // The handler is replaced by one that counts: a second click that arrives proves that the
    // first exception left neither the button nor the form stuck.
    int clicks = 0;
    button.SetOnClick([&](TObject*) { ++clicks; });
    QTest::mouseClick(vcl::qt_widget(button), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(vcl::qt_widget(form)->isVisible());
}

// Three sources of text: the framework's Exception gives its own message, a std::exception its
// what(), and a thrown int, which carries no text, a fixed one. The names become part of the test
// names, so they need to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Thrown, ExceptionReport,
    testing::Values(ThrownCase{"framework_exception",
                               [] { throw Exception(u"フォルダがありません"); },
                               QStringLiteral("フォルダがありません")},
                    ThrownCase{"std_exception", [] { throw std::runtime_error("disk full"); },
                               QStringLiteral("disk full")},
                    ThrownCase{"anything_else", [] { throw 42; }, QStringLiteral("unknown error")}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(ExceptionReport, FromAWindowProcedureIsShownAndTheMessageAnswered0) {
    RecordingForm form(nullptr);
    form.answer = [](TMessage& message) {
        // Set before the throw to show that a half-made answer is dropped: the sender gets 0, not
        // 5.
        message.Result = 5;
        throw Exception(u"bad message");
    };
    DialogDriver driver;
    auto sent_box = driver.expect_message_box();
    EXPECT_EQ(SendMessageW(form.Handle(), k_test_message, 0, 0), 0);
    EXPECT_TRUE(sent_box->shown);
    EXPECT_EQ(sent_box->text, QStringLiteral("bad message"));

    // A posted message has no sender waiting, so its exception surfaces during ProcessMessages.
    // The second box needs an expectation of its own.
    auto posted_box = driver.expect_message_box();
    PostMessageW(form.Handle(), k_test_message, 0, 0);
    Application->ProcessMessages();
    EXPECT_TRUE(posted_box->shown);
    EXPECT_EQ(posted_box->icon, QMessageBox::Critical);
}

// Exceptions are caught where an event enters the control, not in Click() itself, so code that
// calls Click() can handle them.
TEST(ExceptionReport, CalledDirectlyItPassesToTheCaller) {
    TButton button(nullptr);
    button.SetOnClick([](TObject*) { throw Exception(u"raised"); });
    EXPECT_THROW(button.Click(), Exception);
}

// --- the screen cursor --------------------------------------------------------------------

TEST(ScreenCursor, HourGlassOverridesEveryWindowUntilDefault) {
    // Qt keeps override cursors on one stack for the whole application. The test needs that stack
    // empty at the start, or the checks for null below would fail.
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    Screen->SetCursor(crHourGlass);
    EXPECT_EQ(Screen->Cursor(), crHourGlass);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // A second hour glass followed by one default: had each call pushed a cursor and the default
    // popped only one, the wait cursor would stay.
    Screen->SetCursor(crHourGlass);
    Screen->SetCursor(crDefault);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "one default undoes any number";
    // A default with nothing to undo has to be harmless too.
    Screen->SetCursor(crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// --- MessageBoxW --------------------------------------------------------------------------

struct BoxCase {
    const char* name;
    UINT type;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    // The button the driver presses to close the box; `answer` is the Windows id that MessageBoxW
    // then has to return for it.
    QMessageBox::StandardButton press;
    int answer;
};

class MessageBoxFlags : public testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxFlags, ShowTheirIconAndButtonsOwnedByTheWindow) {
    const BoxCase& c = GetParam();
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    auto box = driver.expect_message_box(c.press);
    // Blocks until the driver has pressed the button, so the expectation comes first. The text
    // goes before the caption, as in Windows.
    EXPECT_EQ(MessageBoxW(owner.Handle(), u"圧縮終了", u"実行結果", c.type), c.answer);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, QStringLiteral("圧縮終了"));
    EXPECT_EQ(box->title, QStringLiteral("実行結果"));
    EXPECT_EQ(box->icon, c.icon);
    EXPECT_EQ(box->buttons, c.buttons);
    EXPECT_EQ(box->parent, vcl::qt_widget(owner));
}

// The "error" case names no button flag, since MB_OK is zero, and still gets its OK button. The
// cases with two buttons press the second one, so an answer that was always the first would fail.
INSTANTIATE_TEST_SUITE_P(
    Flags, MessageBoxFlags,
    testing::Values(BoxCase{"information", MB_OK | MB_ICONINFORMATION, QMessageBox::Information,
                            QMessageBox::Ok, QMessageBox::Ok, IDOK},
                    BoxCase{"warning", MB_OK | MB_ICONWARNING, QMessageBox::Warning,
                            QMessageBox::Ok, QMessageBox::Ok, IDOK},
                    BoxCase{"error", MB_ICONERROR, QMessageBox::Critical, QMessageBox::Ok,
                            QMessageBox::Ok, IDOK},
                    BoxCase{"no_icon", MB_OK, QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok,
                            IDOK},
                    BoxCase{"yes_no", MB_YESNO | MB_ICONQUESTION, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No, IDNO},
                    BoxCase{"ok_cancel", MB_OKCANCEL, QMessageBox::NoIcon,
                            QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, IDCANCEL}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(MessageBox, WithAHandleThatNamesNoWindowHasNoOwner) {
    DialogDriver driver;
    auto box = driver.expect_message_box();
    // A made-up handle that belongs to no form. The box still has to appear and be answered, just
    // without a parent.
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x7), u"text", u"caption", MB_OK), IDOK);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->parent, nullptr);
}

} // namespace
