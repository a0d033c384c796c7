// The push button and the progress bar.
#include "vcl/StdCtrls.h"
#include "vcl/ComCtrls.h"
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"

#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

TEST(Button, IsATabStopWithACaptionAndClicksWithItselfAsSender) {
    TButton button(nullptr);
    EXPECT_TRUE(button.TabStop());
    EXPECT_EQ(vcl::qt_widget(button)->focusPolicy(), Qt::StrongFocus);
    button.SetCaption(u"圧縮");
    EXPECT_EQ(button.Caption(), u"圧縮");
    EXPECT_EQ(static_cast<QPushButton*>(vcl::qt_widget(button))->text(), QStringLiteral("圧縮"));
    // Null at first, so the check below also fails if the click never reaches the handler.
    TObject* sender = nullptr;
    button.SetOnClick([&](TObject* Sender) { sender = Sender; });
    button.Click();
    EXPECT_EQ(sender, &button);
    TButton silent(nullptr);
    silent.Click(); // no handler: nothing happens
}

// One key press and the number of clicks it should cause. The name becomes part of the test's
// name, where googletest accepts only letters, digits and underscores.
struct KeyCase {
    const char* name;
    Qt::Key key;
    int clicks;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

class ButtonKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ButtonKeys, OnTheFocusedButton) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    int clicks = 0;
    button.SetOnClick([&](TObject*) { ++clicks; });
    form.Show();
    // Activation comes from the window system some time after Show, and a widget has the keyboard
    // focus only in the active window, so the key must not be sent earlier.
    ASSERT_TRUE(QTest::qWaitForWindowActive(vcl::qt_widget(form)));
    // No call here sets the focus: showing the form must have given it to its button.
    ASSERT_TRUE(button.Focused());
    QTest::keyClick(vcl::qt_widget(button), GetParam().key, GetParam().modifiers);
    EXPECT_EQ(clicks, GetParam().clicks);
    // Matters most for Escape, which must neither click the button nor close the form.
    EXPECT_TRUE(vcl::qt_widget(form)->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ButtonKeys,
    testing::Values(KeyCase{"space", Qt::Key_Space, 1}, KeyCase{"return", Qt::Key_Return, 1},
                    // as X11 delivers the keypad's Enter
                    KeyCase{"keypad_enter", Qt::Key_Enter, 1, Qt::KeypadModifier},
                    KeyCase{"control_return", Qt::Key_Return, 0, Qt::ControlModifier},
                    KeyCase{"escape", Qt::Key_Escape, 0}, KeyCase{"letter", Qt::Key_A, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The static_cast is not checked at run time, so this holds only while the widget behind a
// TProgressBar is a QProgressBar.
QProgressBar& bar_widget(const TProgressBar& bar) {
    return *static_cast<QProgressBar*>(vcl::qt_widget(bar));
}

TEST(ProgressBar, StartsEmptyInZeroTo100AndIsNoTabStop) {
    TProgressBar bar(nullptr);
    EXPECT_EQ(bar.Min(), 0);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.Step(), 10);
    EXPECT_FALSE(bar.TabStop());
    EXPECT_EQ(vcl::qt_widget(bar)->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(bar_widget(bar).orientation(), Qt::Horizontal);
    // A new QProgressBar holds a value below its minimum until one is set, so this shows that the
    // position 0 has reached the widget.
    EXPECT_EQ(bar_widget(bar).value(), bar_widget(bar).minimum());
    EXPECT_FALSE(bar_widget(bar).isTextVisible());
}

// `position` is what is set and must be read back; `drawn` is the same number limited to 0..max.
// With a max of 1000, 1500 is read back as 1500 but drawn as 1000.
struct PositionCase {
    const char* name;
    int max;
    int position;
    int drawn;
};

class ProgressPosition : public testing::TestWithParam<PositionCase> {};

TEST_P(ProgressPosition, IsKeptAsGivenAndDrawnWithinTheRange) {
    TProgressBar bar(nullptr);
    bar.SetMax(GetParam().max);
    // QProgressBar ignores a value outside its range. Passed on as it is, 1500 would leave the bar
    // where it was instead of full.
    bar.SetPosition(GetParam().position);
    EXPECT_EQ(bar.Position(), GetParam().position);
    EXPECT_EQ(bar_widget(bar).value(), GetParam().drawn);
    EXPECT_EQ(bar_widget(bar).maximum(), GetParam().max);
}

// 2147483647 is the largest int, so arithmetic that adds to the position would overflow in that
// case.
INSTANTIATE_TEST_SUITE_P(Positions, ProgressPosition,
                         testing::Values(PositionCase{"half", 1000, 500, 500},
                                         PositionCase{"full", 1000, 1000, 1000},
                                         PositionCase{"above_max", 1000, 1500, 1000},
                                         PositionCase{"far_above_max", 100, 2147483647, 100},
                                         PositionCase{"below_min", 100, -5, 0}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(ProgressBar, RaisingMaxShowsAPositionThatWasAboveIt) {
    TProgressBar bar(nullptr);
    bar.SetPosition(500);
    EXPECT_EQ(bar_widget(bar).value(), 100);
    // The position is not set again: the bar moves from 100 to 500 because the control kept the
    // 500 that did not fit before.
    bar.SetMax(1000);
    EXPECT_EQ(bar_widget(bar).value(), 500);
    bar.SetStep(5);
    EXPECT_EQ(bar.Step(), 5);
}

} // namespace
