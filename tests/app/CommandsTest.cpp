// The compress and extract commands as the user meets them: the real window, the real archiver
// library beside the test program, real dialogs and message boxes, and GNU tar as the peer.
#include "CommandSupport.h"

#include <QDir>
#include <QProgressBar>
#include <QTimer>

#include <fstream>
#include <linux/capability.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Drops the override of file permissions from this thread while alive, so that root, too,
// cannot read a file that is closed to its owner. Threads started meanwhile inherit it.
class WithoutPermissionOverride {
  public:
    // Only the effective set is reduced. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
    WithoutPermissionOverride() {
        syscall(SYS_capget, &m_header, m_saved);
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &m_header, reduced);
    }
    ~WithoutPermissionOverride() { syscall(SYS_capset, &m_header, m_saved); }

  private:
    // Version 3 of the interface passes each set as two 32-bit halves, hence the arrays of two.
    // Pid 0 means the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
};

// A folder with nested folders, hidden files, dot names, "..." and Japanese names.
UInt64 make_source_tree(const fs::path& root) {
    const std::pair<const char*, std::string> files[] = {
        {"top.txt", "top level file\n"},
        {".hidden", "hidden\n"},
        {"...", "three dots\n"},
        {".config/settings.ini", "[a]\nb=c\n"},
        {"sub/deeper/deepest/leaf.bin", std::string(70000, 'x')},
        {"日本語フォルダ/ファイル.txt", "こんにちは\n"},
        {"sub/empty.txt", ""},
    };
    // Counts file contents only, as UTF-8 bytes; folders and the empty file add nothing. The tree
    // above comes to 70057 bytes, 70000 of them from leaf.bin.
    UInt64 total = 0;
    for (const auto& [name, content] : files) {
        write_file(root / name, content);
        total += content.size();
    }
    // No file leads to this folder, so it appears in a listing only if folders are archived in
    // their own right.
    fs::create_directories(root / "empty folder");
    return total;
}

// Brings tar's output to the form that tree_listing gives. "./sub/" becomes "sub", and the entry
// for the root, "./", shrinks to "." and is dropped. The trailing slashes must go first for the
// root to be recognised.
std::set<std::string> tar_listing(const fs::path& archive) {
    std::set<std::string> names;
    std::istringstream lines(run_output("tar -tzf '" + archive.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '/')
            line.pop_back();
        if (line.rfind("./", 0) == 0)
            line = line.substr(2);
        if (!line.empty() && line != ".")
            names.insert(line);
    }
    return names;
}

// Folders are listed as well as files, by their path relative to the root. Being a set, the result
// ignores the order in which the file system returns entries.
std::set<std::string> tree_listing(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

// The open dialog's entries: the program's five, then the other formats the library reads, then
// every file.
const QStringList k_open_dialog_filters = {
    QStringLiteral("tar (TGZ,TAZ,BZ2) 書庫 (*.tgz *.tar.gz *.tar.z *.tar.bz2)"),
    QStringLiteral("tar 書庫 (*.tar)"),
    QStringLiteral("gz (GZIP) 書庫 (*.gz)"),
    QStringLiteral("z 書庫 (*.z)"),
    QStringLiteral("bz2 (BZIP2) 書庫 (*.bz2)"),
    QStringLiteral("zip 書庫 (*.zip)"),
    QStringLiteral("7z 書庫 (*.7z)"),
    QStringLiteral("rar 書庫 (*.rar)"),
    QStringLiteral("cpio 書庫 (*.cpio)"),
    QStringLiteral("iso (ISO 9660) 書庫 (*.iso)"),
    QStringLiteral("tar (XZ,ZSTD,LZ4,LZIP,LZMA) 書庫 (*.tar.xz *.txz *.tar.zst *.tzst *.tar.lz4 "
                   "*.tar.lz *.tar.lzma *.tlz)"),
    QStringLiteral("xz 書庫 (*.xz)"),
    QStringLiteral("lzma 書庫 (*.lzma)"),
    QStringLiteral("lz (LZIP) 書庫 (*.lz)"),
    QStringLiteral("zst (ZSTD) 書庫 (*.zst)"),
    QStringLiteral("lz4 書庫 (*.lz4)"),
    QStringLiteral("すべてのファイル (*)"),
};

TEST_F(CommandTest, CompressPacksTheFolderIntoTempAndReportsSuccess) {
    fs::path source = scratch() / "source";
    UInt64 file_bytes = make_source_tree(source);

    auto box = run_compress(source);

    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->text, QStringLiteral("圧縮終了"));
    EXPECT_EQ(box->title, QStringLiteral("実行結果"));
    EXPECT_EQ(box->icon, QMessageBox::Information);
    EXPECT_EQ(box->parent, widget(Form1));
    fs::path archive = temp_folder() / "Test.tar.gz";
    // The details, collapsed, say where the archive is, and what it holds.
    EXPECT_FALSE(box->details_shown);
    EXPECT_TRUE(box->detailed_text.contains(QString::fromStdString(archive.string())) &&
                box->detailed_text.contains(QStringLiteral(" entries (%1 bytes)").arg(file_bytes)))
        << box->detailed_text.toStdString();
    ASSERT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(tar_listing(archive), tree_listing(source));
    EXPECT_EQ(TForm1Access::TotalSize(*Form1), file_bytes);
    EXPECT_EQ(TForm1Access::WriteSize(*Form1), file_bytes);
    EXPECT_EQ(Form1->ProgressBar1->Max(), 1000);
    EXPECT_EQ(Form1->ProgressBar1->Position(), 1000);
    EXPECT_EQ(Screen->Cursor(), crDefault);
}

TEST_F(CommandTest, ExtractUnpacksEveryKindIntoTemp) {
    fs::path source = scratch() / "source";
    write_file(source / "a.txt", "alpha\n");
    write_file(source / "日本/b.txt", std::string(5000, 'b'));
    write_file(scratch() / "single.txt", "one file\n");
    // One archive to extract: the shell command that makes it and the files, with contents, that
    // must appear under Temp. The three single.txt cases hold no tar inside, so the output takes
    // the archive's name without its last suffix.
    struct Case {
        const char* archive;
        const char* make; // run in the scratch folder
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<std::pair<std::string, std::string>> tree = {
        {"a.txt", "alpha\n"}, {"日本/b.txt", std::string(5000, 'b')}};
    const std::vector<Case> cases = {
        {"plain.tar", "tar -cf plain.tar -C source .", tree},
        {"gzip.tar.gz", "tar -czf gzip.tar.gz -C source .", tree},
        {"bzip2.tar.bz2", "tar -cjf bzip2.tar.bz2 -C source .", tree},
        {"compress.tar.Z", "tar -cf - -C source . | compress -c > compress.tar.Z", tree},
        {"single.txt.gz", "gzip -k single.txt", {{"single.txt", "one file\n"}}},
        {"single.txt.bz2", "bzip2 -k single.txt", {{"single.txt", "one file\n"}}},
        {"single.txt.Z", "compress -c single.txt > single.txt.Z", {{"single.txt", "one file\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        // Every case starts with no Temp folder and an empty bar; otherwise the files and the full
        // bar left by the case before would satisfy the checks.
        fs::remove_all(temp_folder());
        ASSERT_EQ(run_in(scratch(), c.make), 0);
        Form1->ProgressBar1->SetPosition(0);

        auto box = run_extract(scratch() / c.archive);

        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->text, QStringLiteral("解凍終了"));
        EXPECT_EQ(box->icon, QMessageBox::Information);
        for (const auto& [name, content] : c.expected)
            EXPECT_EQ(read_file(temp_folder() / name), content) << name;
        EXPECT_NE(TForm1Access::TotalSize(*Form1), 0u);
        EXPECT_EQ(Form1->ProgressBar1->Position(), 1000);
    }
}

// Every pattern that the dialog's entries after the program's five offer names a file that the
// command extracts, made by the peer that writes that format (RAR has no free writer to make one).
TEST_F(CommandTest, EveryFormatTheDialogOffersIsExtracted) {
    write_file(scratch() / "a.txt", "alpha\n");
    struct Case {
        const char* archive;
        const char* make; // run in the scratch folder
    };
    const Case cases[] = {
        {"a.zip", "zip -q a.zip a.txt"},
        {"a.7z", "7z a -bd -bso0 a.7z a.txt"},
        {"a.cpio", "echo a.txt | cpio --quiet -o -H newc > a.cpio"},
        {"a.iso", "bsdtar --format iso9660 -cf a.iso a.txt"},
        {"a.tar.xz", "tar -cJf a.tar.xz a.txt"},
        {"a.txz", "tar -cJf a.txz a.txt"},
        {"a.tar.zst", "tar --zstd -cf a.tar.zst a.txt"},
        {"a.tzst", "tar --zstd -cf a.tzst a.txt"},
        {"a.tar.lz4", "tar -I lz4 -cf a.tar.lz4 a.txt"},
        {"a.tar.lz", "tar --lzip -cf a.tar.lz a.txt"},
        {"a.tar.lzma", "tar --lzma -cf a.tar.lzma a.txt"},
        {"a.tlz", "tar --lzma -cf a.tlz a.txt"},
        {"a.txt.xz", "xz -kc a.txt > a.txt.xz"},
        {"a.txt.lzma", "xz --format=lzma -kc a.txt > a.txt.lzma"},
        {"a.txt.lz", "lzip -kc a.txt > a.txt.lz"},
        {"a.txt.zst", "zstd -qc a.txt > a.txt.zst"},
        {"a.txt.lz4", "lz4 -qc a.txt > a.txt.lz4"},
    };
    // The patterns of the entries after the program's five, but the last one (every file).
    std::set<QString> offered, met;
    for (qsizetype entry = 5; entry + 1 < k_open_dialog_filters.size(); ++entry) {
        QString patterns = k_open_dialog_filters[entry].section(QLatin1String(" ("), -1);
        patterns.chop(1);
        for (const QString& pattern : patterns.split(QLatin1Char(' ')))
            offered.insert(pattern);
    }
    offered.erase(QStringLiteral("*.rar"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(run_in(scratch(), c.make), 0);
        for (const QString& pattern : offered) {
            if (QDir::match(pattern, QString::fromLatin1(c.archive)))
                met.insert(pattern);
        }
        fs::remove_all(temp_folder());

        auto box = run_extract(scratch() / c.archive);

        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->text, QStringLiteral("解凍終了")) << box->detailed_text.toStdString();
        EXPECT_EQ(read_file(temp_folder() / "a.txt"), "alpha\n");
    }
    EXPECT_EQ(met, offered) << "every pattern but *.rar is met by one of the cases";
}

TEST_F(CommandTest, CancellingEitherDialogChangesNothing) {
    Form1->ProgressBar1->SetMax(1000);
    // Arbitrary values that a command would overwrite, so that finding them unchanged after the
    // cancel shows that nothing was reset before the dialog was answered.
    Form1->ProgressBar1->SetPosition(321);
    TForm1Access::SetCounters(*Form1, 77, 55);
    MessageBoxRecorder boxes;
    for (TButton* button : {Form1->Button1, Form1->Button2}) {
        SCOPED_TRACE(button->Name() == u"Button1" ? "compress" : "extract");
        DialogDriver driver;
        driver.cancel_file_dialog();
        click(button);
        driver.wait();
        EXPECT_EQ(Screen->Cursor(), crDefault);
        EXPECT_EQ(Form1->ProgressBar1->Position(), 321);
        EXPECT_EQ(Form1->ProgressBar1->Max(), 1000);
        EXPECT_EQ(TForm1Access::TotalSize(*Form1), 77u);
        EXPECT_EQ(TForm1Access::WriteSize(*Form1), 55u);
    }
    EXPECT_EQ(boxes.count(), 0);
    // SetUp removed the folder, so its absence means that a cancelled command does not even create
    // it.
    EXPECT_FALSE(fs::exists(temp_folder()));
}

TEST_F(CommandTest, EveryExtractClickSetsUpTheDialogAgain) {
    write_file(scratch() / "x.txt", "x");
    ASSERT_EQ(run_in(scratch(), "tar -cf x.tar x.txt"), 0);
    run_extract(scratch() / "x.tar");
    Form1->OpenDialog1->SetFilter(u"other|*.other|");
    Form1->OpenDialog1->SetInitialDir(u"/");

    DialogDriver driver;
    auto dialog = driver.cancel_file_dialog();
    click(Form1->Button2);
    driver.wait();

    ASSERT_TRUE(dialog->shown);
    EXPECT_EQ(dialog->directory, QString::fromStdString(program_folder_without_delimiter()));
    EXPECT_EQ(dialog->line_edit_text, QString());
    EXPECT_EQ(dialog->name_filters, k_open_dialog_filters);
    EXPECT_TRUE(dialog->name_filters.value(0).startsWith(dialog->selected_name_filter));
    EXPECT_EQ(Form1->OpenDialog1->FilterIndex(), 1);
}

TEST_F(CommandTest, CorruptArchiveShowsTheFailure) {
    write_file(scratch() / "x.txt", std::string(100000, 'q'));
    ASSERT_EQ(run_in(scratch(), "tar -czf x.tar.gz x.txt"), 0);
    std::string bytes = read_file(scratch() / "x.tar.gz");
    // Flips four bits in the middle of the file, beyond the gzip header, so the archive is still
    // recognised as gzip and the damage shows up only while its data is being unpacked.
    bytes[bytes.size() / 2] ^= 0x55;
    write_file(scratch() / "x.tar.gz", bytes);

    auto box = run_extract(scratch() / "x.tar.gz");

    EXPECT_EQ(box->text, QStringLiteral("解凍失敗"));
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    EXPECT_TRUE(
        box->detailed_text.contains(QString::fromStdString((scratch() / "x.tar.gz").string())))
        << "the details name the archive: " << box->detailed_text.toStdString();
}

TEST_F(CommandTest, FailedCompressKeepsTheOlderArchive) {
    fs::path source = scratch() / "source";
    write_file(source / "readable.txt", "fine");
    write_file(temp_folder() / "Test.tar.gz", "the older archive");
    fs::permissions(temp_folder(), fs::perms::owner_read | fs::perms::owner_exec);

    std::shared_ptr<SeenMessageBox> box;
    {
        WithoutPermissionOverride as_a_user;
        box = run_compress(source);
    }
    fs::permissions(temp_folder(), fs::perms::owner_all);

    EXPECT_EQ(box->text, QStringLiteral("圧縮失敗"));
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(box->detailed_text.contains(QStringLiteral("Permission denied")))
        << "the details give the reason: " << box->detailed_text.toStdString();
    EXPECT_EQ(read_file(temp_folder() / "Test.tar.gz"), "the older archive");
    EXPECT_EQ(tree_listing(temp_folder()), std::set<std::string>{"Test.tar.gz"});
}

// The window handles its events for the whole of a command (here at the first chance, while the
// archive is measured): a click on either button is refused then, and a request to close the
// window waits for the command to end.
TEST_F(CommandTest, SecondCommandIsRefusedAndACloseStopsTheCommand) {
    write_file(scratch() / "x.txt", "x");
    ASSERT_EQ(run_in(scratch(), "tar -cf x.tar x.txt"), 0);
    const std::u16string archive = (scratch() / "x.tar").u16string();
    bool checked = false;
    bool modal_seen = false;
    // Runs at the first event handling once the command is under way.
    std::function<void()> during_command = [&] {
        if (!TForm1Access::Running(*Form1) || QApplication::activeModalWidget()) {
            QTimer::singleShot(0, during_command);
            return;
        }
        checked = true;
        EXPECT_EQ(Screen->Cursor(), crHourGlass);
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modal_seen = true;
                modal->close();
            }
        });
        watchdog.start(20);
        click(Form1->Button1);
        click(Form1->Button2);
        QTest::qWait(100);
        EXPECT_EQ(Form1->OpenDialog1->FileName(), archive) << "the dialog was set up again";
        widget(Form1)->close();
        EXPECT_TRUE(widget(Form1)->isVisible()) << "the close must wait for the command to stop";
    };
    QTimer::singleShot(0, during_command);
    // A result box would be a fault: it is seen and closed.
    QString box_text;
    QTimer box_watch;
    QObject::connect(&box_watch, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box_text = box->text();
            box->close();
        }
    });
    box_watch.start(20);

    DialogDriver driver;
    driver.choose_file(QString::fromStdString((scratch() / "x.tar").string()));
    click(Form1->Button2);
    driver.wait();

    EXPECT_TRUE(checked) << "no events were handled while the archive was measured";
    EXPECT_FALSE(modal_seen) << "a second command showed its dialog";
    // Stopped while the archive was measured: nothing extracted, and no result box.
    EXPECT_EQ(box_text, QString()) << "a result box was shown";
    EXPECT_FALSE(fs::exists(temp_folder() / "x.txt"));
    EXPECT_FALSE(widget(Form1)->isVisible()) << "the close request was lost";
    EXPECT_TRUE(Application->Terminated());
}

// A folder with a link that points above it packs whole; extracted, the link is left out and
// the command is done: the success text with the warning icon, the details open and naming it.
TEST_F(CommandTest, ARoundTripWithALinkAboveTheFolderEndsInSuccess) {
    fs::path source = scratch() / "source";
    write_file(source / "doc/readme", "read me\n");
    fs::create_symlink("../../elsewhere/readme", source / "doc/up");
    ASSERT_EQ(run_compress(source)->text, QStringLiteral("圧縮終了"));

    auto box = run_extract(temp_folder() / "Test.tar.gz");

    EXPECT_EQ(box->text, QStringLiteral("解凍終了"));
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(box->details_shown);
    EXPECT_TRUE(box->detailed_text.contains(
        QStringLiteral("left out doc/up: symbolic link to ../../elsewhere/readme leads outside")))
        << box->detailed_text.toStdString();
    // Where the files went, and how many.
    EXPECT_TRUE(box->detailed_text.contains(
        QStringLiteral(" into %1/").arg(QString::fromStdString(temp_folder().string()))))
        << box->detailed_text.toStdString();
    EXPECT_EQ(read_file(temp_folder() / "doc/readme"), "read me\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_folder() / "doc/up")));
}

// Escape while the pack runs stops it: the failure text, "cancelled" in the details, the older
// archive as it was and nothing else left in Temp.
TEST_F(CommandTest, EscapeStopsThePack) {
    fs::path source = scratch() / "source";
    write_file(source / "small", "small");
    // Zeros reserved but never written: quick to make, read as long as data (a hole would be
    // skipped).
    ASSERT_EQ(run_in(source, "fallocate -l 4G large"), 0);
    write_file(temp_folder() / "Test.tar.gz", "the older archive");
    bool pressed = false;
    std::function<void()> press_when_writing = [&] {
        if (TForm1Access::WriteSize(*Form1) == 0) {
            QTimer::singleShot(5, press_when_writing);
            return;
        }
        pressed = true;
        QTest::keyClick(widget(Form1->Button1), Qt::Key_Escape);
    };
    QTimer::singleShot(0, press_when_writing);

    auto box = run_compress(source);

    EXPECT_TRUE(pressed);
    EXPECT_EQ(box->text, QStringLiteral("圧縮失敗"));
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(box->detailed_text.contains(QStringLiteral("cancelled")))
        << box->detailed_text.toStdString();
    EXPECT_LT(TForm1Access::WriteSize(*Form1), 2ull << 30) << "stopped long before the end";
    EXPECT_EQ(read_file(temp_folder() / "Test.tar.gz"), "the older archive");
    EXPECT_EQ(tree_listing(temp_folder()), std::set<std::string>{"Test.tar.gz"});
}

} // namespace
