// The progress display: what the form's window procedure makes of the library's notifications.
#include "CommandSupport.h"

namespace {

// Builds a fresh form for each test and sends it notifications through SendMessageW, which returns
// only after the window procedure has run, so the counters and the bar can be checked straight
// away. The message number is a global shared with the program: SetUp keeps the old value and
// TearDown puts it back, so a test may change it without touching the next one.
class ProgressDisplay : public testing::Test {
  protected:
    void SetUp() override {
        m_saved_message = ArcExtractMsg;
        ArcExtractMsg = RegisterWindowMessageW(u"wm_arcextract");
        Application->CreateForm(Form1);
        Form1->ProgressBar1->SetMax(1000);
    }
    void TearDown() override {
        delete Form1;
        Form1 = nullptr;
        ArcExtractMsg = m_saved_message;
    }
    // Sends one notification of `written` bytes with first parameter `kind`.
    LRESULT notify(std::uint32_t written, WPARAM kind = TAR32_PROGRESS_WRITE) {
        TArcProgressInfo info{0, written};
        return SendMessageW(Form1->Handle(), ArcExtractMsg, kind, reinterpret_cast<LPARAM>(&info));
    }
    UINT m_saved_message = 0;
};

TEST_F(ProgressDisplay, PositionIsTheExtendedPrecisionShareOfAThousand) {
    struct Case {
        UInt64 total;
        std::uint32_t written;
        int position;
    };
    // The position is written * 1000 / total with the fraction cut off: 2 of 3 gives 666. 1 of 125
    // would be exactly 8, yet 7 is expected, because the share has no exact binary form and falls
    // just short. 1500 of 1000 shows that the position is not held to the maximum, and the last
    // row has a total too large for 32 bits.
    const Case cases[] = {
        {1000, 500, 500},   {1000, 1000, 1000},
        {3, 2, 666},        {1000, 1, 0},
        {125, 1, 7},        {125, 63, 503},
        {1000, 1500, 1500}, {0xFFFFFFFFull * 2, 0xFFFFFFFFu, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " of " + std::to_string(c.total));
        // Written bytes add up across notifications, so each case starts again from 0.
        TForm1Access::SetCounters(*Form1, c.total, 0);
        EXPECT_EQ(notify(c.written), 0);
        EXPECT_EQ(TForm1Access::WriteSize(*Form1), c.written);
        EXPECT_EQ(Form1->ProgressBar1->Position(), c.position);
    }
}

TEST_F(ProgressDisplay, NotificationsAddUp) {
    TForm1Access::SetCounters(*Form1, 1000, 0);
    notify(300);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 300);
    notify(200);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 500);
    EXPECT_EQ(TForm1Access::WriteSize(*Form1), 500u);
    // Between commands the last command's figures still count.
    notify(250);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 750);
}

TEST_F(ProgressDisplay, NotificationsThatCountNothing) {
    Form1->ProgressBar1->SetPosition(42);
    struct Case {
        const char* label;
        UInt64 total;
        WPARAM kind;
    };
    const Case cases[] = {
        {"nothing expected", 0, TAR32_PROGRESS_WRITE},
        {"first parameter 0", 1000, 0},
        {"first parameter 2", 1000, 2},
        {"first parameter large", 1000, 0x10001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from 7 written bytes, and from a bar at 42, shows a wrong reset as well as a
        // wrong addition.
        TForm1Access::SetCounters(*Form1, c.total, 7);
        // The record must not be read: its address is not even valid.
        EXPECT_EQ(SendMessageW(Form1->Handle(), ArcExtractMsg, c.kind, 1), 0);
        EXPECT_EQ(TForm1Access::WriteSize(*Form1), 7u);
        EXPECT_EQ(Form1->ProgressBar1->Position(), 42);
    }
}

TEST_F(ProgressDisplay, OtherMessagesAndAnUnregisteredIdentifierAreLeftAlone) {
    TForm1Access::SetCounters(*Form1, 1000, 0);
    TArcProgressInfo info{0, 500};
    // The record and the first parameter are valid here, so only the message number can make the
    // form ignore it.
    EXPECT_EQ(SendMessageW(Form1->Handle(), ArcExtractMsg + 1, TAR32_PROGRESS_WRITE,
                           reinterpret_cast<LPARAM>(&info)),
              0);
    EXPECT_EQ(TForm1Access::WriteSize(*Form1), 0u);

    ArcExtractMsg = 0; // no component has loaded the library yet
    // Message 0 equals the identifier now, so a plain comparison would accept it and read a record
    // at address 1.
    SendMessageW(Form1->Handle(), 0, TAR32_PROGRESS_WRITE, 1);
    EXPECT_EQ(TForm1Access::WriteSize(*Form1), 0u);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 0);
}

} // namespace
