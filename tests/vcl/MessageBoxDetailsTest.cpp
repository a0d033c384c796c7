// The result box with details: collapsed details under the text, and room for the caption.
#include "DialogDriver.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"

#include <QFontMetrics>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

TEST(MessageBoxWithDetails, OffersTheDetailsCollapsed) {
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    // Starts as true so that the last check passes only if the handler has looked at the box.
    bool details_visible = true;
    auto seen = std::make_shared<SeenMessageBox>();
    // This runs while MessageBoxWithDetails below is still waiting, so the reference to
    // details_visible is valid. Everything is copied out before the click, because the box may not
    // outlive it.
    driver.when_shown<QMessageBox>([&, seen](QMessageBox& box) {
        seen->shown = true;
        seen->text = box.text();
        seen->icon = box.icon();
        seen->detailed_text = box.detailedText();
        seen->parent = box.parentWidget();
        auto* details = box.findChild<QTextEdit*>();
        // A box without a QTextEdit also gives false here, so it is the check of detailed_text
        // that proves the details were passed on.
        details_visible = details && details->isVisible();
        box.button(QMessageBox::Ok)->click();
    });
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

TEST(MessageBoxWithDetails, WithoutDetailsIsThePlainBoxWithRoomForItsCaption) {
    TForm owner(nullptr);
    owner.Show();
    DialogDriver driver;
    auto box = driver.expect_message_box();
    EXPECT_EQ(MessageBoxWithDetails(owner.Handle(), u"圧縮終了", u"実行結果",
                                    MB_OK | MB_ICONINFORMATION, u""),
              IDOK);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->detailed_text, QString());
    // The title bar holds the caption beside the frame's icon and buttons.
    int caption = QFontMetrics(vcl::qt_widget(owner)->font()).horizontalAdvance(box->title);
    // The 100 is the room for the icon and the buttons: a caption 64 pixels wide asks for a box at
    // least 164 wide.
    EXPECT_GE(box->width, caption + 100) << "caption " << caption;
}

} // namespace
