// Controls inside a form: bounds, anchors when the form is resized, the tab chain, and freeing.
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"
#include "vcl/StdCtrls.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Reads the position from the Qt widget behind the control, so the tests compare what the toolkit
// laid out and not just the numbers the control hands back.
QRect geometry_of(const TControl& control) {
    return vcl::qt_widget(control)->geometry();
}

TEST(ControlBounds, AreRelativeToTheParentsClientArea) {
    TForm form(nullptr);
    form.SetClientWidth(200);
    form.SetClientHeight(100);
    TWinControl child(&form);
    child.SetParent(&form);
    child.SetBounds(10, 20, 50, 30);
    EXPECT_EQ(geometry_of(child), QRect(10, 20, 50, 30));
    // Every value differs by one from the SetBounds call, so a setter that does nothing, or that
    // writes a neighbour's value, shows up in the four getters below.
    child.SetLeft(11);
    child.SetTop(21);
    child.SetWidth(51);
    child.SetHeight(31);
    EXPECT_EQ(child.Left(), 11);
    EXPECT_EQ(child.Top(), 21);
    EXPECT_EQ(child.Width(), 51);
    EXPECT_EQ(child.Height(), 31);
    // The Qt parent has to be the form's own widget, since Qt measures a child's geometry from its
    // parent widget.
    EXPECT_EQ(vcl::qt_widget(child)->parentWidget(), vcl::qt_widget(form));
    EXPECT_EQ(form.ControlCount(), 1);
    EXPECT_EQ(form.Controls(0), &child);
}

struct AnchorCase {
    const char* name;
    TAnchors anchors;
    QRect at_300x150; // the child starts at 10, 20, 50 x 30 in a 200 x 100 client area
};

class Anchors : public testing::TestWithParam<AnchorCase> {};

// The margins to keep are those at the time the anchors are set: in a 200 x 100 client area the
// child leaves 200 - 10 - 50 = 140 to its right and 100 - 20 - 30 = 50 below.
TEST_P(Anchors, KeepTheirMarginsWhenTheFormIsResized) {
    TForm form(nullptr);
    form.SetClientWidth(200);
    form.SetClientHeight(100);
    TWinControl child(&form);
    child.SetParent(&form);
    child.SetBounds(10, 20, 50, 30);
    child.SetAnchors(GetParam().anchors);
    form.Show();

    // Resizing the Qt widget goes round SetClientWidth, so the form has to learn of its new size
    // from the toolkit's resize event; processEvents lets that and any posted layout work run
    // before the geometry is read.
    vcl::qt_widget(form)->resize(300, 150); // as the user's dragging does
    QApplication::processEvents();
    EXPECT_EQ(geometry_of(child), GetParam().at_300x150);

    // The way back shows that resizing loses nothing: a control that drifted by rounding or
    // accumulated changes would not land on its first rectangle.
    vcl::qt_widget(form)->resize(200, 100);
    QApplication::processEvents();
    EXPECT_EQ(geometry_of(child), QRect(10, 20, 50, 30)) << "back to the design size";
}

// The form grows by 100 and 50. With left and right anchored the width becomes 300 - 10 - 140 =
// 150; with right alone the left edge moves to 10 + 100 = 110. With bottom and no top the child
// moves to 150 - 50 - 30 = 70; with both its height becomes 80. With no anchors it stays where it
// was.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Anchors,
    testing::Values(AnchorCase{"left_top", {akLeft, akTop}, QRect(10, 20, 50, 30)},
                    AnchorCase{
                        "left_right_bottom", {akLeft, akRight, akBottom}, QRect(10, 70, 150, 30)},
                    AnchorCase{"right_bottom", {akRight, akBottom}, QRect(110, 70, 50, 30)},
                    AnchorCase{"all", {akLeft, akTop, akRight, akBottom}, QRect(10, 20, 150, 80)},
                    AnchorCase{"none", {}, QRect(10, 20, 50, 30)}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(Anchors, TooSmallAParentClipsTheControlWhichRecoversWhenItGrows) {
    TForm form(nullptr);
    form.SetClientWidth(200);
    form.SetClientHeight(100);
    TWinControl child(&form);
    child.SetParent(&form);
    child.SetBounds(10, 20, 50, 30);
    // The right margin is 140 here. At a client width of 100 the child would need 100 - 10 - 140 =
    // -50, which has to show as 0. The margin must survive that clamping: at 250 the width is 250
    // - 10 - 140 = 100. The form is not shown and no events are processed, so the anchors have to
    // act within SetClientWidth.
    child.SetAnchors({akLeft, akTop, akRight});
    form.SetClientWidth(100);
    EXPECT_EQ(geometry_of(child).width(), 0);
    form.SetClientWidth(250);
    EXPECT_EQ(geometry_of(child), QRect(10, 20, 100, 30));
}

TEST(TabChain, FollowsTabOrderAndSkipsWhatIsNoTabStop) {
    TForm form(nullptr);
    std::vector<TButton*> buttons;
    // Creation order and tab order differ on purpose: buttons[1] has tab order 0, buttons[2] has 1
    // and buttons[0] has 2. A chain that followed creation would fail.
    for (int order : {2, 0, 1}) {
        auto* button = new TButton(&form);
        button->SetParent(&form);
        button->SetBounds(0, 30 * order, 75, 25);
        button->SetTabOrder(order);
        buttons.push_back(button);
    }
    auto* skipped = new TButton(&form);
    skipped->SetParent(&form);
    skipped->SetTabStop(false);
    form.Show();
    // Qt gives a widget the keyboard focus only in an active window, so Focused() means nothing
    // before this wait succeeds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(vcl::qt_widget(form)));
    EXPECT_TRUE(buttons[1]->Focused()) << "the first tab stop has the focus at the first showing";

    // Four presses for three stops, so that the chain is also seen to wrap: from buttons[1] it
    // goes to 2, 0, 1 and 2 again. A press that landed on the skipped button would add nothing to
    // the list and leave it short.
    std::vector<TButton*> visited;
    for (int i = 0; i < 4; ++i) {
        // The key goes to whichever widget has the focus now, because the press before moved it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        for (TButton* button : buttons)
            if (button->Focused())
                visited.push_back(button);
    }
    EXPECT_EQ(visited, (std::vector<TButton*>{buttons[2], buttons[0], buttons[1], buttons[2]}));
    EXPECT_FALSE(skipped->Focused());
}

TEST(ControlLifetime, FreedChildLeavesItsParentAndTheFormFreesWhatItShows) {
    auto* form = new TForm(nullptr);
    auto* owned = new TButton(form);
    owned->SetParent(form);
    auto* shown_only = new TButton(nullptr); // shown by the form, owned by nobody
    shown_only->SetParent(form);
    // A QPointer turns null when its widget is destroyed, which lets the test look at the widget's
    // fate after the form is gone.
    QPointer<QWidget> shown_widget = vcl::qt_widget(*shown_only);
    ASSERT_EQ(form->ControlCount(), 2);
    // Deleting the child takes it off both lists. The controls go from 2 to 1, while the
    // components go from 1 to 0, since the other button has no owner and was never counted there.
    delete owned;
    EXPECT_EQ(form->ControlCount(), 1);
    EXPECT_EQ(form->ComponentCount(), 0);
    // The form frees the button it shows though it does not own it, so shown_only must not be
    // deleted again after this.
    delete form;
    EXPECT_TRUE(shown_widget.isNull());
}

struct BorderCase {
    const char* name;
    TBorderIcons icons;
    bool close, minimize, maximize;
};

class BorderIcons : public testing::TestWithParam<BorderCase> {};

TEST_P(BorderIcons, DecideTheBoxesInTheCaption) {
    TForm form(nullptr);
    // The "default" row is picked by its name and never calls the setter: it checks what a new
    // form starts with, and the icons in that row are not applied.
    if (std::string(GetParam().name) != "default")
        form.SetBorderIcons(GetParam().icons);
    Qt::WindowFlags flags = vcl::qt_widget(form)->windowFlags();
    EXPECT_EQ(flags.testFlag(Qt::WindowCloseButtonHint), GetParam().close);
    EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), GetParam().minimize);
    EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), GetParam().maximize);
    // The caption itself stays in every case, even with an empty set.
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
}

// The system menu governs the other boxes: biMinimize without it gives no box at all, not even the
// one it names.
INSTANTIATE_TEST_SUITE_P(
    Sets, BorderIcons,
    testing::Values(BorderCase{"default", {biSystemMenu, biMinimize, biMaximize}, true, true, true},
                    BorderCase{"system_menu_only", {biSystemMenu}, true, false, false},
                    BorderCase{"minimize_without_system_menu", {biMinimize}, false, false, false},
                    BorderCase{"empty", {}, false, false, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(FormPlacement, DesignedPositionKeepsTheStoredPlace) {
    TForm form(nullptr);
    form.SetBounds(123, 45, 200, 100);
    form.Show();
    EXPECT_EQ(form.Left(), 123);
    EXPECT_EQ(form.Top(), 45);
    // frameGeometry includes the window frame, so the stored place is the outer corner of the
    // window and not that of its client area.
    EXPECT_EQ(vcl::qt_widget(form)->frameGeometry().topLeft(), QPoint(123, 45));
}

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget; returning true would swallow the paint that is
        // being counted.
        return false;
    }
};

TEST(FormUpdate, PaintsTheWindowBeforeItReturns) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(vcl::qt_widget(form)));
    // Paints left over from the first showing are dealt with before the counters are installed, so
    // what they count comes from Update.
    QApplication::processEvents();
    PaintCounter form_paints, button_paints;
    vcl::qt_widget(form)->installEventFilter(&form_paints);
    vcl::qt_widget(button)->installEventFilter(&button_paints);
    form.Update(); // no event processing in between
    EXPECT_GT(form_paints.paints, 0);
    EXPECT_GT(button_paints.paints, 0) << "the controls on it too";
}

} // namespace

namespace {

// Escape on a focused button reaches the form, which may take it; Space stays the button's.
TEST(FormKeys, AKeyNoControlTakesReachesTheForm) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    int clicks = 0;
    button.SetOnClick([&](TObject*) { ++clicks; });
    std::vector<std::pair<WORD, bool>> seen; // key, with Shift
    // The handler takes each key it sees by setting it to 0, and records it first because the
    // value is gone afterwards.
    form.SetOnKeyDown([&](TObject* sender, WORD& key, TShiftState shift) {
        EXPECT_EQ(sender, &form);
        seen.emplace_back(key, shift.Contains(ssShift));
        key = 0;
    });
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(vcl::qt_widget(form)));
    vcl::qt_widget(button)->setFocus();
    QTest::keyClick(vcl::qt_widget(button), Qt::Key_Escape);
    QTest::keyClick(vcl::qt_widget(button), Qt::Key_Q, Qt::ShiftModifier);
    QTest::keyClick(vcl::qt_widget(button), Qt::Key_Space);
    // Space is missing from the list because the button used it, which the single click confirms.
    // The letter arrives as its key code 'Q', with Shift told apart in the second member.
    EXPECT_EQ(seen, (std::vector<std::pair<WORD, bool>>{{VK_ESCAPE, false}, {'Q', true}}));
    EXPECT_EQ(clicks, 1);
}

// Every request to close is asked about, held or not; a refusal keeps the window, and a request
// that was let through while held is carried out at the release.
TEST(FormClose, EveryRequestIsAskedAboutFirst) {
    TForm form(nullptr);
    bool allow = false;
    int asked = 0;
    form.SetOnCloseQuery([&](TObject* sender, bool& can_close) {
        EXPECT_EQ(sender, &form);
        // The answer starts as true at every request, also after an earlier refusal, so a handler
        // that does nothing lets the form close.
        EXPECT_TRUE(can_close);
        ++asked;
        can_close = allow;
    });
    form.Show();
    QWidget* window = vcl::qt_widget(form);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    form.Close();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->isVisible());

    form.HoldClose(true);
    form.Close();
    EXPECT_EQ(asked, 2);
    // Releasing after a refusal must not ask again: a question here would make the count below 4
    // where 3 is expected.
    form.HoldClose(false);
    EXPECT_TRUE(window->isVisible()) << "a refused request is not remembered";

    allow = true;
    form.HoldClose(true);
    form.Close();
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(window->isVisible());
    // The release asks once more and the handler still allows it, so the count goes from 3 to 4
    // and the window closes within this call.
    form.HoldClose(false);
    EXPECT_EQ(asked, 4); // the remembered request, carried out, is a request too
    EXPECT_FALSE(window->isVisible());
}

} // namespace
