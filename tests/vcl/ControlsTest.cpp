// Controls inside a form: bounds, anchors when the form is resized, the tab chain, and freeing.
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"
#include "vcl/StdCtrls.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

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
    child.SetLeft(11);
    child.SetTop(21);
    child.SetWidth(51);
    child.SetHeight(31);
    EXPECT_EQ(child.Left(), 11);
    EXPECT_EQ(child.Top(), 21);
    EXPECT_EQ(child.Width(), 51);
    EXPECT_EQ(child.Height(), 31);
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

TEST_P(Anchors, KeepTheirMarginsWhenTheFormIsResized) {
    TForm form(nullptr);
    form.SetClientWidth(200);
    form.SetClientHeight(100);
    TWinControl child(&form);
    child.SetParent(&form);
    child.SetBounds(10, 20, 50, 30);
    child.SetAnchors(GetParam().anchors);
    form.Show();

    vcl::qt_widget(form)->resize(300, 150); // as the user's dragging does
    QApplication::processEvents();
    EXPECT_EQ(geometry_of(child), GetParam().at_300x150);

    vcl::qt_widget(form)->resize(200, 100);
    QApplication::processEvents();
    EXPECT_EQ(geometry_of(child), QRect(10, 20, 50, 30)) << "back to the design size";
}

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
    child.SetAnchors({akLeft, akTop, akRight});
    form.SetClientWidth(100);
    EXPECT_EQ(geometry_of(child).width(), 0);
    form.SetClientWidth(250);
    EXPECT_EQ(geometry_of(child), QRect(10, 20, 100, 30));
}

TEST(TabChain, FollowsTabOrderAndSkipsWhatIsNoTabStop) {
    TForm form(nullptr);
    std::vector<TButton*> buttons;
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
    ASSERT_TRUE(QTest::qWaitForWindowActive(vcl::qt_widget(form)));
    EXPECT_TRUE(buttons[1]->Focused()) << "the first tab stop has the focus at the first showing";

    std::vector<TButton*> visited;
    for (int i = 0; i < 4; ++i) {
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
    QPointer<QWidget> shown_widget = vcl::qt_widget(*shown_only);
    ASSERT_EQ(form->ControlCount(), 2);
    delete owned;
    EXPECT_EQ(form->ControlCount(), 1);
    EXPECT_EQ(form->ComponentCount(), 0);
    delete form;
    EXPECT_TRUE(shown_widget.isNull());
}

} // namespace
