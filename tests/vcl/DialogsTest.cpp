// The open dialog and the folder picker, driven as a user would.
#include "vcl/Dialogs.h"
#include "DialogDriver.h"
#include "vcl/Forms.h"
#include "vcl/QtAccess.h"
#include "vcl/StdCtrls.h"
#include "win32/Messages.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest/QTest>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// Descriptions and patterns alternate, separated by '|', and the patterns of one entry are
// separated by ';'. The '|' at the end adds no sixth entry: the first test expects exactly five
// name filters.
const char16_t* const k_archive_filter =
    u"tar (TGZ,TAZ,BZ2) 書庫|*.tgz;*.tar.gz;*.tar.z;*.tar.bz2|tar 書庫|*.tar|gz (GZIP) 書庫|*.gz|"
    u"z 書庫|*.z|bz2 (BZIP2) 書庫|*.bz2|";

class Dialogs : public testing::Test {
  protected:
    // A failed ASSERT here ends the setup and keeps the test body from running, so the tests can
    // rely on the folder "sub" and the three empty files being there.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("sub")));
        for (const char* name : {"a.tgz", "b.tar", "c.txt"}) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }
    // utf16() points at the string's own UTF-16 units, so the cast converts nothing. The size
    // counts units, not characters, which is what the constructor needs beside a char16_t pointer.
    static String text(const QString& value) {
        return String(reinterpret_cast<const char16_t*>(value.utf16()), value.size());
    }

    // Googletest builds a new fixture for each test, and the destructor of QTemporaryDir removes
    // the folder, so no test sees files another one left.
    QTemporaryDir m_dir;
};

TEST_F(Dialogs, OpenDialogOffersTheFilterEntriesInTheInitialFolder) {
    TOpenDialog dialog(nullptr);
    dialog.SetInitialDir(text(m_dir.path()));
    dialog.SetFilter(k_archive_filter);
    DialogDriver driver;
    // The answer has to be arranged before Execute, which returns only once the dialog is closed.
    // What the driver saw is read from `seen` afterwards.
    auto seen = driver.choose_file(path("a.tgz"));
    ASSERT_TRUE(dialog.Execute());
    ASSERT_TRUE(seen->shown);
    EXPECT_FALSE(seen->native);
    EXPECT_EQ(seen->file_mode, QFileDialog::ExistingFile);
    EXPECT_EQ(seen->directory, QDir(m_dir.path()).absolutePath());
    // Each pair becomes "description (patterns)" with the ';' turned into spaces: "tar 書庫|*.tar"
    // gives "tar 書庫 (*.tar)".
    EXPECT_EQ(
        seen->name_filters,
        (QStringList{QStringLiteral("tar (TGZ,TAZ,BZ2) 書庫 (*.tgz *.tar.gz *.tar.z *.tar.bz2)"),
                     QStringLiteral("tar 書庫 (*.tar)"), QStringLiteral("gz (GZIP) 書庫 (*.gz)"),
                     QStringLiteral("z 書庫 (*.z)"), QStringLiteral("bz2 (BZIP2) 書庫 (*.bz2)")}));
    EXPECT_EQ(seen->selected_name_filter, QStringLiteral("tar (TGZ,TAZ,BZ2) 書庫"))
        << "FilterIndex 1, shown by its description alone";
    EXPECT_EQ(dialog.FileName(), text(path("a.tgz")));
    EXPECT_EQ(dialog.FilterIndex(), 1);
}

TEST_F(Dialogs, OpenDialogStartsAtFilterIndexAndReportsTheOneInUse) {
    TOpenDialog dialog(nullptr);
    dialog.SetInitialDir(text(m_dir.path()));
    dialog.SetFilter(k_archive_filter);
    // The index counts from 1, so 2 is the pair "tar 書庫|*.tar".
    dialog.SetFilterIndex(2);
    DialogDriver driver;
    auto seen = driver.choose_file(path("b.tar"));
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(seen->selected_name_filter, QStringLiteral("tar 書庫"));
    EXPECT_EQ(dialog.FilterIndex(), 2);
    EXPECT_EQ(dialog.FileName(), text(path("b.tar")));
}

TEST_F(Dialogs, OpenDialogPreselectsItsFileNameAndKeepsItWhenCancelled) {
    TOpenDialog dialog(nullptr);
    dialog.SetInitialDir(text(m_dir.path()));
    // The name is given with its full path, yet the line edit should show "a.tgz" alone. After the
    // cancel, FileName must still hold the full path.
    dialog.SetFileName(text(path("a.tgz")));
    DialogDriver driver;
    auto seen = driver.cancel_file_dialog();
    EXPECT_FALSE(dialog.Execute());
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->line_edit_text, QStringLiteral("a.tgz"));
    EXPECT_EQ(dialog.FileName(), text(path("a.tgz")));
}

TEST_F(Dialogs, OpenDialogWithAllFilesPatternAcceptsAnyName) {
    TOpenDialog dialog(nullptr);
    dialog.SetInitialDir(text(m_dir.path()));
    // On Windows "*.*" also matches names without a dot, while a Qt wildcard would demand one. The
    // pattern therefore has to reach Qt as "*".
    dialog.SetFilter(u"all|*.*");
    DialogDriver driver;
    auto seen = driver.choose_file(path("c.txt"));
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(seen->name_filters, QStringList{QStringLiteral("all (*)")});
    EXPECT_EQ(dialog.FileName(), text(path("c.txt")));
}

TEST_F(Dialogs, FolderPickerPicksAnExistingFolder) {
    TFileOpenDialog picker(nullptr);
    picker.SetOptions({fdoPickFolders, fdoForceFileSystem, fdoPathMustExist});
    DialogDriver driver;
    auto seen = driver.choose_file(path("sub"));
    ASSERT_TRUE(picker.Execute());
    ASSERT_TRUE(seen->shown);
    EXPECT_FALSE(seen->native);
    EXPECT_EQ(seen->file_mode, QFileDialog::Directory);
    EXPECT_TRUE(seen->dirs_only);
    EXPECT_EQ(picker.FileName(), text(path("sub"))) << "full path, no trailing '/'";
}

TEST_F(Dialogs, FolderPickerRefusesAFolderThatDoesNotExist) {
    TFileOpenDialog picker(nullptr);
    picker.SetOptions({fdoPickFolders, fdoForceFileSystem, fdoPathMustExist});
    DialogDriver driver;
    // Three answers are lined up before Execute: choose the missing folder, confirm the refusal,
    // then cancel. The cancel is needed because the refusal leaves the picker open, and Execute
    // would otherwise not return.
    driver.choose_file(path("missing"));
    auto refusal = driver.expect_message_box();
    driver.cancel_file_dialog();
    EXPECT_FALSE(picker.Execute());
    EXPECT_TRUE(refusal->shown);
    EXPECT_TRUE(picker.FileName().empty());
}

TEST_F(Dialogs, FolderPickerCancelled) {
    TFileOpenDialog picker(nullptr);
    picker.SetOptions({fdoPickFolders});
    DialogDriver driver;
    driver.cancel_file_dialog();
    EXPECT_FALSE(picker.Execute());
    EXPECT_TRUE(picker.FileName().empty());
}

// The driver itself, as the command tests use it: a click that shows a dialog and then a box.
TEST_F(Dialogs, DriverTakesTheDialogsOfOneClickInTheirOrder) {
    TForm form(nullptr);
    TButton button(&form);
    button.SetParent(&form);
    // The locals are destroyed in reverse order, so the dialog and the button are gone before the
    // form that owns them. The handler below captures by reference and is run only while all three
    // exist.
    TOpenDialog dialog(&form);
    dialog.SetInitialDir(text(m_dir.path()));
    button.SetOnClick([&](TObject*) {
        if (dialog.Execute())
            MessageBoxW(form.Handle(), dialog.FileName().c_str(), u"実行結果", MB_ICONINFORMATION);
    });
    form.Show();

    DialogDriver driver;
    auto seen = driver.choose_file(path("b.tar"));
    auto box = driver.expect_message_box();
    // The checks follow without any wait, so the click has to run the handler to its end, through
    // both dialogs, before this call returns. The box comes up only if Execute returned true for
    // the chosen file.
    QTest::mouseClick(vcl::qt_widget(button), Qt::LeftButton);
    EXPECT_TRUE(seen->shown);
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, path("b.tar"));
    EXPECT_EQ(box->parent, vcl::qt_widget(form));
}

// EXPECT_NONFATAL_FAILURE passes only if its block produces exactly one non-fatal failure whose
// message contains "not shown". In the second block MessageBoxW must therefore still return IDOK
// when the driver closes the box: a failing EXPECT_EQ would be a second failure and spoil the
// count.
TEST(DialogDriverTimeout, FailsTheTestInsteadOfHanging) {
    EXPECT_NONFATAL_FAILURE(
        {
            DialogDriver driver(50);
            driver.expect_message_box();
            driver.wait();
        },
        "not shown");
    // A dialog of another kind than expected is closed when the time is up.
    EXPECT_NONFATAL_FAILURE(
        {
            DialogDriver driver(50);
            driver.cancel_file_dialog();
            EXPECT_EQ(MessageBoxW(nullptr, u"unexpected", u"", MB_OK), IDOK);
        },
        "not shown");
}

} // namespace
