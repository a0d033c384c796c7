// The result box with details: collapsed details under the text (or shown when asked), a box
// sized to its details that the user may resize, and room for the caption.
#include "DialogDriver.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <functional>

namespace {

// How the box's details were laid out at one moment.
struct DetailsLook {
    // The defaults are what look_at returns for a box that has no details field at all: not shown,
    // and every size and count empty.
    bool shown = false;
    QSize box;
    // The smallest and largest size the box accepts; where the two are equal in one direction, the
    // user cannot resize it in that direction.
    QSize least;
    QSize most;
    int lines = 0;   // lines on screen, wrapped ones counted
    int blocks = 0;  // lines of the text
    int longest = 0; // the longest line's advance in the details' font
    // True when the vertical scroll bar has somewhere to go, which means that part of the text is
    // out of sight.
    bool scrolls = false;
};

// Takes a snapshot by value, so that a test can compare several states of one box after the box
// has closed.
DetailsLook look_at(QMessageBox& box) {
    QApplication::processEvents(); // the layout requests that showing or hiding posts
    DetailsLook look;
    auto* edit = box.findChild<QTextEdit*>();
    if (!edit)
        return look;
    look.shown = edit->isVisible();
    look.box = box.size();
    look.least = box.minimumSize();
    look.most = box.maximumSize();
    QFontMetrics metrics(edit->document()->defaultFont());
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        ++look.blocks;
        // A block is one line of the text and its layout holds the lines it was broken into, so
        // more lines than blocks means that something wrapped.
        look.lines += block.layout() ? block.layout()->lineCount() : 1;
        // Measured on the unwrapped text of the block, so the result is the width the line would
        // need and not the width it was given.
        look.longest = std::max(look.longest, metrics.horizontalAdvance(block.text()));
    }
    look.scrolls = edit->verticalScrollBar()->maximum() > 0;
    return look;
}

// Finds the button by its role, since its label changes with the state and the language.
// QMessageBox gives its details button the action role; null when the box has no such button.
QAbstractButton* details_button(QMessageBox& box) {
    for (QAbstractButton* button : box.buttons()) {
        if (box.buttonRole(button) == QMessageBox::ActionRole)
            return button;
    }
    return nullptr;
}

// Shows a box with `details` as the result box does, and runs `act` on it once it is up; the
// action must close it.
void with_details_box(const String& details, TDetailsView view,
                      const std::function<void(QMessageBox&)>& act) {
    // The action is registered before the box is opened, because MessageBoxWithDetails returns
    // only once the box has been closed. The flag makes a box that never appeared a failure;
    // without it the expectations inside the action would just be skipped.
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    bool shown = false;
    driver.when_shown<QMessageBox>([&](QMessageBox& box) {
        shown = true;
        act(box);
    });
    MessageBoxWithDetails(owner.Handle(), u"解凍失敗", u"実行結果", MB_OK | MB_ICONWARNING, details,
                          view);
    EXPECT_TRUE(shown);
}

String repeated(const String& part, int times) {
    String text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// Holds no line break, so repeating it makes one ever longer line and not several.
const String k_path_line =
    u"cannot open /home/user/Documents/projects/archiver/tests/fixtures/a-long-folder-name/"
    u"and-a-longer-file-name-still.txt: Permission denied";

TEST(MessageBoxWithDetails, OffersTheDetailsCollapsed) {
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    // Starts as true so that the check at the end can pass only if the action ran and found the
    // details hidden.
    bool details_visible = true;
    auto seen = std::make_shared<SeenMessageBox>();
    driver.when_shown<QMessageBox>([&, seen](QMessageBox& box) {
        seen->shown = true;
        seen->text = box.text();
        seen->icon = box.icon();
        seen->detailed_text = box.detailedText();
        seen->parent = box.parentWidget();
        auto* details = box.findChild<QTextEdit*>();
        details_visible = details && details->isVisible();
        // Closes the box and so ends the call below; the click on OK is also where the expected
        // IDOK comes from.
        box.button(QMessageBox::Ok)->click();
    });
    // No view is passed here, so this also pins down the default argument: details start
    // collapsed.
    EXPECT_EQ(MessageBoxWithDetails(owner.Handle(), u"圧縮失敗", u"実行結果",
                                    MB_OK | MB_ICONWARNING,
                                    u"cannot open /src/closed.txt: Permission denied"),
              IDOK);
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->text, QStringLiteral("圧縮失敗"));
    EXPECT_EQ(seen->icon, QMessageBox::Warning);
    EXPECT_EQ(seen->parent, vcl::qt_widget(owner));
    EXPECT_EQ(seen->detailed_text,
              QStringLiteral("cannot open /src/closed.txt: Permission denied"));
    EXPECT_FALSE(details_visible) << "shown only on demand";
}

TEST(MessageBoxWithDetails, TheDriverSeesWhetherTheDetailsCameUpShown) {
    TForm owner(nullptr);
    owner.Show();
    // Both views run through the same record, so details_shown has to be false for the first and
    // true for the second; a constant answer fails one of them.
    for (TDetailsView view : {dvCollapsed, dvExpanded}) {
        DialogDriver driver;
        auto box = driver.expect_message_box();
        MessageBoxWithDetails(owner.Handle(), u"解凍終了", u"実行結果", MB_OK | MB_ICONWARNING,
                              u"left out: /src/link", view);
        EXPECT_EQ(box->details_shown, view == dvExpanded);
    }
}

TEST(MessageBoxWithDetails, IsAsWideAsTheLongestLineOfItsDetails) {
    // Wider than the toolkit's box, narrower than two thirds of the tests' screen (800 px).
    String details = u"short line\ncannot open /home/user/projects/archiver/notes.txt: Permission "
                     u"denied\nanother short line";
    // Both looks are taken in one showing of the box, before and after the click on the details
    // button, so nothing but that click can account for a difference.
    DetailsLook collapsed, shown;
    with_details_box(details, dvCollapsed, [&](QMessageBox& box) {
        collapsed = look_at(box);
        details_button(box)->click();
        shown = look_at(box);
        box.button(QMessageBox::Ok)->click();
    });
    EXPECT_FALSE(collapsed.shown);
    ASSERT_TRUE(shown.shown);
    // The width is settled while the details are still hidden, so it is compared with the longest
    // line as measured later, when they are shown.
    EXPECT_GE(collapsed.box.width(), shown.longest) << "as wide before the details are shown";
    EXPECT_EQ(collapsed.box.width(), shown.box.width()) << "showing them does not widen it";
    // Three lines of text in three lines on screen; a box too narrow for the longest one would
    // give a fourth.
    EXPECT_EQ(shown.lines, shown.blocks) << "no line wraps, in a box " << shown.box.width();
    EXPECT_EQ(shown.blocks, 3);
    EXPECT_FALSE(shown.scrolls) << "every line in sight, in a box " << shown.box.height();
}

TEST(MessageBoxWithDetails, GrowsToTwoThirdsOfTheScreenAtMostThenWraps) {
    // Integer arithmetic that multiplies first: a screen 800 wide gives 1600 / 3 = 533, and the
    // box may then be 533 or 532 wide.
    int two_thirds = QGuiApplication::primaryScreen()->availableGeometry().width() * 2 / 3;
    DetailsLook shown;
    with_details_box(repeated(k_path_line, 8), dvExpanded, [&](QMessageBox& box) {
        shown = look_at(box);
        box.button(QMessageBox::Ok)->click();
    });
    ASSERT_TRUE(shown.shown);
    // Makes sure the case is a real one: a line that fitted would never reach the limit, and the
    // checks below would prove nothing.
    EXPECT_GT(shown.longest, two_thirds);
    EXPECT_LE(shown.box.width(), two_thirds);
    EXPECT_GE(shown.box.width(), two_thirds - 1);
    // The text is a single block, so any count above one comes from wrapping.
    EXPECT_GT(shown.lines, 1) << "the line wraps";
    EXPECT_FALSE(shown.scrolls) << "its wrapped lines in sight";
}

TEST(MessageBoxWithDetails, ShortDetailsKeepTheToolkitsWidth) {
    DetailsLook with_short, plain;
    with_details_box(u"x", dvCollapsed, [&](QMessageBox& box) {
        with_short = look_at(box);
        box.button(QMessageBox::Ok)->click();
    });
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    auto box = driver.expect_message_box();
    // Empty details give the box without a details part, whose width is the least that the box
    // with "x" must have.
    MessageBoxWithDetails(owner.Handle(), u"解凍失敗", u"実行結果", MB_OK | MB_ICONWARNING, u"");
    EXPECT_GE(with_short.box.width(), box->width) << "no narrower than the box without details";
}

TEST(MessageBoxWithDetails, ShowsTheDetailsAtOnceWhenAsked) {
    // Twelve lines that each end in a line break, and a last one without, make the 13 blocks
    // expected below.
    String details = repeated(u"left out: /src/a-link-that-leads-outside\n", 12) + u"last";
    DetailsLook at_first, hidden;
    QString button_text;
    with_details_box(details, dvExpanded, [&](QMessageBox& box) {
        at_first = look_at(box);
        // The label is read before the click, because the click turns it back into the one that
        // shows the details.
        button_text = details_button(box)->text();
        details_button(box)->click();
        hidden = look_at(box);
        box.button(QMessageBox::Ok)->click();
    });
    EXPECT_TRUE(at_first.shown);
    EXPECT_EQ(at_first.blocks, 13);
    EXPECT_FALSE(at_first.scrolls) << "all 13 lines in sight, in a box " << at_first.box.height();
    // The expected label goes through the toolkit's own translation, so the comparison does not
    // depend on the language the tests run in.
    EXPECT_EQ(button_text, QMessageBox::tr("Hide Details...")) << "the button hides them";
    EXPECT_FALSE(hidden.shown);
    EXPECT_LT(hidden.box.height(), at_first.box.height());
}

TEST(MessageBoxWithDetails, TheUserMayResizeItAndTheSizeIsKept) {
    // One look for each step on the same box, in this order: each step starts from the size the
    // one before left, so moving one changes what the later ones prove.
    DetailsLook collapsed, widened, shown, heightened, hidden;
    with_details_box(k_path_line, dvCollapsed, [&](QMessageBox& box) {
        collapsed = look_at(box);
        box.resize(box.width() + 120, box.height());
        widened = look_at(box);
        details_button(box)->click();
        shown = look_at(box);
        // Only possible while the details are shown: collapsed, the least and the greatest height
        // are the same, and a resize would have no effect.
        box.resize(box.width(), box.height() + 150);
        heightened = look_at(box);
        details_button(box)->click();
        hidden = look_at(box);
        box.button(QMessageBox::Ok)->click();
    });
    EXPECT_LT(collapsed.least.width(), collapsed.most.width()) << "its width is the user's";
    EXPECT_EQ(collapsed.least.height(), collapsed.most.height())
        << "collapsed, nothing would take more height";
    EXPECT_EQ(widened.box.width(), collapsed.box.width() + 120);
    EXPECT_EQ(shown.box.width(), widened.box.width()) << "kept when the details are shown";
    EXPECT_LT(shown.least.height(), shown.most.height()) << "shown, its height is the user's";
    EXPECT_EQ(heightened.box.height(), shown.box.height() + 150);
    // Hiding treats the two directions differently: the 120 added to the width stay, while the 150
    // added to the height go and the box returns to its first collapsed height.
    EXPECT_EQ(hidden.box.width(), widened.box.width()) << "and when they are hidden again";
    EXPECT_EQ(hidden.box.height(), collapsed.box.height());
}

TEST(MessageBoxWithDetails, WithoutDetailsIsThePlainBoxWithRoomForItsCaption) {
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    // No action is registered here, so the driver itself answers the box, and the record it
    // returns is read after the call.
    auto box = driver.expect_message_box();
    EXPECT_EQ(MessageBoxWithDetails(owner.Handle(), u"圧縮終了", u"実行結果",
                                    MB_OK | MB_ICONINFORMATION, u""),
              IDOK);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->detailed_text, QString());
    // The title bar holds the caption beside the frame's icon and buttons.
    int caption = QFontMetrics(vcl::qt_widget(owner)->font()).horizontalAdvance(box->title);
    // The caption is measured in the owner's font and 100 is added for what stands beside it: a
    // caption 80 wide needs a box of at least 180.
    EXPECT_GE(box->width, caption + 100) << "caption " << caption;
}

} // namespace
