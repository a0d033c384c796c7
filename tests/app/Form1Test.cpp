// The main form as the user meets it: its layout, window, resizing, keyboard, bar, error box,
// components and icon. Real widgets on the offscreen platform.
#include "DialogDriver.h"
#include "Unit1.h"
#include "vcl/QtAccess.h"
#include "win32/Messages.h"

#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

QWidget* widget(const TControl* control) {
    return vcl::qt_widget(*control);
}

// Gives each test a newly created form that is still hidden. Tests that depend on focus, keys or
// layout events call show() themselves; the others examine the form as it was created.
class MainForm : public testing::Test {
  protected:
    void SetUp() override {
        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
    }
    void TearDown() override {
        // Tests that free the form earlier set Form1 to null, which makes this delete harmless.
        delete Form1;
        Form1 = nullptr;
    }
    void show() {
        Form1->Show();
        // Keyboard focus is given only to an active window, so being visible would not be enough.
        // A failure here leaves this helper but does not stop the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget(Form1)));
    }
    QWidget* focused_button() const {
        QWidget* focus = QApplication::focusWidget();
        // Null when the focus is on anything but a push button, so a comparison with a button then
        // fails cleanly.
        return qobject_cast<QPushButton*>(focus) ? focus : nullptr;
    }
};

TEST_F(MainForm, ClientAreaControlsAndCaptionsAsDesigned) {
    EXPECT_EQ(Form1->ClientWidth(), 284);
    EXPECT_EQ(Form1->ClientHeight(), 112);
    EXPECT_EQ(widget(Form1)->size(), QSize(284, 112));
    EXPECT_EQ(Form1->Caption(), u"Form1");
    EXPECT_EQ(widget(Form1)->windowTitle(), QStringLiteral("Form1"));

    struct Expected {
        TControl* control;
        const char* name;
        QRect bounds;
        int tab_order;
    };
    // The bar's bounds leave 6 pixels at the right (284 - 5 - 273) and 4 at the bottom (112 - 91 -
    // 17). The resizing tests below rely on these margins.
    for (const Expected& e :
         {Expected{Form1->Button1, "Button1", QRect(8, 8, 75, 25), 0},
          Expected{Form1->Button2, "Button2", QRect(8, 35, 75, 25), 1},
          Expected{Form1->ProgressBar1, "ProgressBar1", QRect(5, 91, 273, 17), 2}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(widget(e.control)->geometry(), e.bounds);
        EXPECT_EQ(widget(e.control)->objectName(), QString::fromUtf8(e.name));
        EXPECT_EQ(e.control->TabOrder(), e.tab_order);
        EXPECT_EQ(e.control->Parent(), Form1);
    }
    EXPECT_EQ(Form1->Button1->Caption(), u"圧縮");
    EXPECT_EQ(Form1->Button2->Caption(), u"解凍");
    // Checks only that a handler is attached; calling it would start the command.
    EXPECT_TRUE(Form1->Button1->OnClick());
    EXPECT_TRUE(Form1->Button2->OnClick());
    EXPECT_EQ(Form1->ProgressBar1->Anchors(), (TAnchors{akLeft, akRight, akBottom}));
    EXPECT_EQ(Form1->Button1->Anchors(), (TAnchors{akLeft, akTop}));
}

TEST_F(MainForm, FontAndColourOfTheDesign) {
    EXPECT_EQ(Form1->Font().Name, u"Tahoma");
    // A negative height is the character height in pixels without the internal leading, so -11
    // must become a pixel size of 11 and not a point size.
    EXPECT_EQ(Form1->Font().Height, -11);
    EXPECT_EQ(widget(Form1)->font().pixelSize(), 11);
    EXPECT_EQ(widget(Form1->Button1)->font().pixelSize(), 11) << "controls use the form's font";
    EXPECT_FALSE(widget(Form1)->font().bold());
    EXPECT_EQ(Form1->Color(), clBtnFace);
    // clBtnFace is the colour of button faces, so the window's background is compared with the
    // palette's Button role rather than its Window role.
    EXPECT_EQ(widget(Form1)->palette().color(QPalette::Window),
              QGuiApplication::palette().color(QPalette::Button));
    EXPECT_TRUE(widget(Form1)->autoFillBackground());
}

TEST_F(MainForm, WindowHasTheCloseBoxOnlyAndIsSizeable) {
    Qt::WindowFlags flags = widget(Form1)->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    EXPECT_EQ(Form1->BorderIcons(), TBorderIcons{biSystemMenu});
    // Room on both sides of the designed width shows that the window can be made narrower as well
    // as wider.
    EXPECT_LT(widget(Form1)->minimumWidth(), 284);
    EXPECT_GT(widget(Form1)->maximumWidth(), 284);
    EXPECT_FALSE(widget(Form1)->isVisible()) << "hidden until the loop shows it";
    EXPECT_TRUE(Form1->HandleAllocated()) << "the main form's window exists at once";
}

TEST_F(MainForm, IsCentredOnThePrimaryScreenAtItsFirstShowing) {
    EXPECT_EQ(Form1->Position(), poMainFormCenter);
    show();
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QRect frame = widget(Form1)->frameGeometry();
    // One pixel of tolerance, since an odd difference between the screen and the frame cannot be
    // halved exactly.
    EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1) << frame.x();
    EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1) << frame.y();
    EXPECT_NE(frame.topLeft(), QPoint(438, 243)) << "the designer's place is not used";

    widget(Form1)->move(10, 10); // the user moves it; a later showing keeps that place
    widget(Form1)->hide();
    Form1->Show();
    EXPECT_EQ(widget(Form1)->frameGeometry().topLeft(), QPoint(10, 10));
}

TEST_F(MainForm, ResizingMovesTheBarWithTheBottomAndRightEdgesOnly) {
    show();
    struct Size {
        int width, height;
    };
    for (Size size : {Size{284, 112}, Size{400, 200}, Size{600, 112}, Size{284, 300}, Size{150, 80},
                      Size{800, 600}}) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        widget(Form1)->resize(size.width, size.height);
        QApplication::processEvents();
        EXPECT_EQ(Form1->ClientWidth(), size.width);
        // The bar keeps its margins: 21 is its height of 17 plus 4 below, 11 is 5 at the left plus
        // 6 at the right. At 400 x 200 that gives (5, 179, 389, 17). The sizes both grow and
        // shrink, so an error that builds up from step to step would show.
        EXPECT_EQ(widget(Form1->ProgressBar1)->geometry(),
                  QRect(5, size.height - 21, size.width - 11, 17));
        EXPECT_EQ(widget(Form1->Button1)->geometry(), QRect(8, 8, 75, 25));
        EXPECT_EQ(widget(Form1->Button2)->geometry(), QRect(8, 35, 75, 25));
    }
}

TEST_F(MainForm, SmallerThanItsControlsClipsThemWithoutScrollBars) {
    show();
    widget(Form1)->resize(40, 30);
    QApplication::processEvents();
    // The same margins at 40 x 30: 30 - 21 = 9 and 40 - 11 = 29. Button2 starts at 35, wholly
    // below the visible area, and must stay there.
    EXPECT_EQ(widget(Form1->ProgressBar1)->geometry(), QRect(5, 9, 29, 17));
    EXPECT_EQ(widget(Form1->Button2)->geometry(), QRect(8, 35, 75, 25)) << "clipped, not moved";
    EXPECT_TRUE(widget(Form1)->findChildren<QScrollBar*>().isEmpty());
    EXPECT_TRUE(widget(Form1)->findChildren<QAbstractScrollArea*>().isEmpty());
    // Going back to the designed size must restore the designed bounds exactly; nothing may be
    // lost by having been so small.
    widget(Form1)->resize(284, 112);
    QApplication::processEvents();
    EXPECT_EQ(widget(Form1->ProgressBar1)->geometry(), QRect(5, 91, 273, 17));
}

TEST_F(MainForm, FocusStartsOnButton1AndTabAlternatesBetweenTheButtons) {
    show();
    EXPECT_EQ(focused_button(), widget(Form1->Button1));
    // Three steps from Button1, so the focus passes each button and wraps around. The bar is third
    // in the tab order but takes no part.
    QWidget* expected[] = {widget(Form1->Button2), widget(Form1->Button1), widget(Form1->Button2)};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        // Going backwards starts from Button2, where the loop above ended, so each step lands on
        // the other button than the one listed: Button1, Button2, Button1.
        EXPECT_EQ(QApplication::focusWidget(),
                  next == widget(Form1->Button1) ? widget(Form1->Button2) : widget(Form1->Button1));
    }
    EXPECT_FALSE(Form1->ProgressBar1->Focused());
}

TEST_F(MainForm, EnterAndSpaceClickTheFocusedButtonEscapeDoesNothing) {
    int clicks1 = 0, clicks2 = 0;
    // Replaces the form's own handlers, so the keys are counted and no command opens a dialog.
    Form1->Button1->SetOnClick([&](TObject* Sender) {
        EXPECT_EQ(Sender, Form1->Button1);
        ++clicks1;
    });
    Form1->Button2->SetOnClick([&](TObject*) { ++clicks2; });
    show();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(clicks1, 2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Key_Enter is the key on the numeric pad; Key_Return, used above, is the main one. Both must
    // click.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(clicks2, 2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(clicks1, 2);
    EXPECT_EQ(clicks2, 2);
    EXPECT_TRUE(widget(Form1)->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), widget(Form1->Button2));
}

TEST_F(MainForm, BarIsEmptyInZeroTo100AndKeepsAPositionAboveItsMaximum) {
    TProgressBar* bar = Form1->ProgressBar1;
    // The cast relies on the control being drawn by a QProgressBar, whose own value is compared
    // with what the control reports.
    auto* shown = static_cast<QProgressBar*>(widget(bar));
    EXPECT_EQ(bar->Min(), 0);
    EXPECT_EQ(bar->Max(), 100);
    EXPECT_EQ(bar->Position(), 0);
    // A QProgressBar that was never given a value stands one below its minimum, so this also shows
    // that a position was set.
    EXPECT_EQ(shown->value(), shown->minimum());
    EXPECT_FALSE(bar->TabStop());
    bar->SetMax(1000);
    // The control remembers 1500 although the range ends at 1000, while the widget can show no
    // more than its maximum. The two values therefore differ on purpose.
    bar->SetPosition(1500);
    EXPECT_EQ(bar->Position(), 1500);
    EXPECT_EQ(shown->value(), shown->maximum()) << "drawn full";
}

TEST_F(MainForm, ExceptionFromAClickHandlerShowsTheErrorBoxAndTheProgramGoesOn) {
    Form1->Button1->SetOnClick([](TObject*) { throw Exception(u"ディレクトリを作成できません"); });
    show();
    DialogDriver driver;
    // Must be arranged before the click: the box is modal, so the click returns only once
    // something has closed it.
    auto box = driver.expect_message_box();
    QTest::mouseClick(widget(Form1->Button1), Qt::LeftButton);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, QStringLiteral("ディレクトリを作成できません"));
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->title, QStringLiteral("form_tests")) << "the program's name";
    EXPECT_EQ(box->parent, widget(Form1));

    int clicks = 0;
    // A second click on the other button shows that the event loop still delivers input after the
    // exception.
    Form1->Button2->SetOnClick([&](TObject*) { ++clicks; });
    QTest::mouseClick(widget(Form1->Button2), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(widget(Form1)->isVisible());
}

TEST_F(MainForm, OwnsItsFourComponentsInStreamOrderAndFreesThem) {
    // Components are counted in the order in which they were created, and the dialog counts
    // although it has no place in the window.
    ASSERT_EQ(Form1->ComponentCount(), 4);
    EXPECT_EQ(Form1->Components(0), Form1->Button1);
    EXPECT_EQ(Form1->Components(1), Form1->Button2);
    EXPECT_EQ(Form1->Components(2), Form1->ProgressBar1);
    EXPECT_EQ(Form1->Components(3), Form1->OpenDialog1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Form1->Components(i)->Owner(), Form1);
    EXPECT_EQ(Form1->Owner(), Application);
    EXPECT_EQ(Application->MainForm(), Form1);
    EXPECT_EQ(Form1->OpenDialog1->Name(), u"OpenDialog1");
    EXPECT_EQ(Form1->OpenDialog1->FilterIndex(), 1);
    EXPECT_TRUE(Form1->OpenDialog1->Filter().empty());
    EXPECT_TRUE(Form1->OpenDialog1->InitialDir().empty());
    EXPECT_TRUE(Form1->OpenDialog1->FileName().empty());

    // QPointer becomes null when its widget is destroyed, so the widgets' end can be checked
    // without touching freed memory.
    QPointer<QWidget> button = widget(Form1->Button1);
    QPointer<QWidget> window = widget(Form1);
    delete Form1;
    Form1 = nullptr;
    EXPECT_TRUE(button.isNull());
    EXPECT_TRUE(window.isNull());
    // The deleted form must also have left its owner's list, or the application would still refer
    // to it.
    EXPECT_EQ(Application->ComponentCount(), 0);
}

TEST_F(MainForm, WindowShowsTheProgramIconInItsFiveSizes) {
    QIcon icon = widget(Form1)->windowIcon();
    ASSERT_FALSE(icon.isNull());
    QList<QSize> sizes = icon.availableSizes();
    // Each size must be present as an image of its own; availableSizes lists what the icon holds,
    // not what it could be scaled to.
    for (int size : {16, 24, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

TEST_F(MainForm, WindowProcedureGivesTheInheritedAnswer) {
    // The form is not shown: the message goes straight to its handle, which exists from creation.
    // The answer must be 0 even though the first parameter is 1.
    EXPECT_EQ(SendMessageW(Form1->Handle(), 0xC123, 1, 0), 0);
}

TEST_F(MainForm, ClosingTheWindowEndsRunAndFreesTheForm) {
    QPointer<QWidget> window = widget(Form1);
    bool shown = false;
    // Set up before Run, which returns only when the loop ends; without this close the test would
    // never finish. The test does not show the form itself, so `shown` proves that Run did.
    QTimer::singleShot(20, [&] {
        shown = window && window->isVisible();
        if (window)
            window->close(); // the close box
    });
    Application->Run();
    EXPECT_TRUE(shown);
    // Checked through the QPointer because Form1 still holds the old address at this point. It is
    // cleared next so that TearDown does not free the form a second time.
    EXPECT_TRUE(window.isNull());
    Form1 = nullptr; // freed by the application
}

} // namespace
