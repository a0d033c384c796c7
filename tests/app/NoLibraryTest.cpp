// The two commands when the archiver library cannot be found: this test program has no
// libtar32.so beside it, and the system's library path has none either.
#include "CommandSupport.h"

namespace {

TEST_F(CommandTest, WithoutTheLibraryBothCommandsReportFailure) {
    ASSERT_FALSE(fs::exists(program_folder() / "libtar32.so"));
    fs::path source = scratch() / "source";
    write_file(source / "a.txt", "abc");
    write_file(scratch() / "x.txt", "x");
    ASSERT_EQ(run_in(scratch(), "tar -cf x.tar x.txt"), 0);

    auto packed = run_compress(source);
    EXPECT_EQ(packed->text, QStringLiteral("圧縮失敗"));
    EXPECT_EQ(packed->title, QStringLiteral("実行結果"));
    EXPECT_EQ(packed->icon, QMessageBox::Warning);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    EXPECT_EQ(TForm1Access::TotalSize(*Form1), 3u) << "the walk still runs";
    EXPECT_FALSE(fs::exists(temp_folder())) << "nothing creates Temp without the library";

    Form1->ProgressBar1->SetPosition(17);
    auto extracted = run_extract(scratch() / "x.tar");
    EXPECT_EQ(extracted->text, QStringLiteral("解凍失敗"));
    EXPECT_EQ(extracted->icon, QMessageBox::Warning);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    EXPECT_EQ(TForm1Access::TotalSize(*Form1), 0u);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 17) << "nothing moves the bar";
    EXPECT_FALSE(fs::exists(temp_folder()));
}

} // namespace
