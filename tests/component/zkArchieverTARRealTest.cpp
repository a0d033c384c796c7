// The archiver component against the real archiver library in the program folder: a tree
// packed, measured and extracted again, and the archive read by GNU tar.
#include "zkArchieverTAR.h"

#include "vcl/Forms.h"
#include "win32/CodePage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the archiver component end to end with the libtar32.so that lies beside the test binary, a
// folder found through /proc/self/exe, and skips the tests when that library is absent. The
// fixture builds a small source tree under a temporary folder named after the process id; tests
// pack it, extract it and compare the trees as maps of names to contents. A form adds up the bytes
// that the library's write notifications report, and that sum has to equal the known size of the
// tree. Failures, left-out entries, cancelling and translated reasons use the same fixture.
fs::path program_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

String wide(const fs::path& path) {
    return win32::from_ansi(path.string());
}

// A form that adds up the library's progress notifications, as the main form does.
class ProgressForm : public TForm {
  public:
    using TForm::TForm;
    UInt64 written = 0;
    int notifications = 0;
    std::set<std::thread::id> handled_on;

  protected:
    void WndProc(TMessage& Message) override {
        // A zero ArcExtractMsg would match WM_NULL, whose number is 0, so it is ruled out before
        // the numbers are compared.
        if (ArcExtractMsg != 0 && Message.Msg == ArcExtractMsg &&
            Message.WParam == TAR32_PROGRESS_WRITE) {
            written += reinterpret_cast<const TArcProgressInfo*>(Message.LParam)->WriteSize;
            ++notifications;
            handled_on.insert(std::this_thread::get_id());
        }
        TForm::WndProc(Message);
    }
};

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under `root` by relative path: "dir" for a folder, else the file's content.
std::map<std::string, std::string> tree(const fs::path& root) {
    // The directory iterator gives entries in no fixed order; the map sorts them by name, so equal
    // trees compare equal.
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        // The prefix keeps a file that contains just the word dir apart from a folder: it is
        // stored as file:dir.
        result[name] = entry.is_directory() ? "dir" : "file:" + read_file(entry.path());
    }
    return result;
}

class RealLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(program_folder() / "libtar32.so"))
            GTEST_SKIP() << "the archiver library is not built yet: no libtar32.so in "
                         << program_folder();
        Application->Initialize();
        form = std::make_unique<ProgressForm>(nullptr);
        temp = fs::temp_directory_path() / ("component-real-" + std::to_string(getpid()));
        // A folder left by an earlier run with the same process id would add its files to the
        // trees compared. The source tree lies inside temp, so it is made after this.
        fs::remove_all(temp);
        make_source_tree();
    }

    void TearDown() override {
        form.reset();
        // TearDown runs after a skipped SetUp too; temp is still empty then, and both branches are
        // passed over.
        if (!HasFailure() && !temp.empty())
            fs::remove_all(temp);
        else if (!temp.empty())
            std::cerr << "kept " << temp << "\n";
    }

    void make_source_tree() {
        // The fixed seed gives the same bytes in each run. Such bytes barely compress, so the
        // archive stays about as large as the file.
        std::mt19937 random(5);
        std::string noise(300000, '\0');
        for (char& c : noise)
            c = static_cast<char>(random());
        write_file(source / "a.txt", "hello\n");
        write_file(source / "sub/noise.bin", noise);
        write_file(source / "sub/empty", "");
        write_file(source / "日本語 フォルダ/ファイル.txt", "こんにちは");
        fs::create_directories(source / "empty folder");
        // The first file has 6 bytes, the empty one 0, and the Japanese text 5 characters of 3
        // bytes in UTF-8: 6 + 300000 + 0 + 15 = 300021. Folders add nothing.
        source_bytes = 6 + noise.size() + 0 + std::string("こんにちは").size();
    }

    std::unique_ptr<ProgressForm> form;
    fs::path temp;
    // Spelled out rather than built from temp, because this initializer runs before SetUp assigns
    // temp. Both must name the same folder, or removing temp would miss the tree.
    fs::path source =
        fs::temp_directory_path() / ("component-real-" + std::to_string(getpid())) / "source";
    UInt64 source_bytes = 0;
};

TEST_F(RealLibraryTest, PackMeasureAndExtractATree) {
    const fs::path archive = temp / "out/Temp/Test.tar.gz";
    String message;
    {
        TzkArchieverTAR component(form.get());
        ASSERT_TRUE(component.PackFiles(wide(source), wide(archive), message))
            << win32::to_ansi(message);
    }
    ASSERT_TRUE(fs::is_regular_file(archive));

    {
        TzkArchieverTAR component(form.get());
        EXPECT_EQ(component.GetOriginalSize(wide(archive)), source_bytes);
    }

    const fs::path destination = temp / "extracted";
    // Packing has already added the same bytes; without this the sum after extraction would be
    // twice source_bytes.
    form->written = 0;
    {
        TzkArchieverTAR component(form.get());
        ASSERT_TRUE(component.Extract(wide(archive), wide(destination), message))
            << win32::to_ansi(message);
    }
    EXPECT_EQ(tree(destination), tree(source));
    EXPECT_GT(form->notifications, 0);
    EXPECT_EQ(form->written, source_bytes);

    // The peers read what was packed.
    for (const char* peer : {"tar -xzf", "bsdtar -xf"}) {
        SCOPED_TRACE(peer);
        // The first letter of the command names the folder: peer-t and peer-b. A further peer
        // needs another first letter, or its files would mix with an earlier peer's.
        const fs::path by_peer = temp / (std::string("peer-") + peer[0]);
        fs::create_directories(by_peer);
        std::string command =
            std::string(peer) + " '" + archive.string() + "' -C '" + by_peer.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(tree(by_peer), tree(source));
    }
}

// As the program calls it: created and freed on the window's thread, the library called on a
// thread of its own while the window's thread handles the notifications.
TEST_F(RealLibraryTest, CalledFromAThreadOfItsOwnWhileTheWindowHandlesTheNotifications) {
    const fs::path archive = temp / "out/Temp/Test.tar.gz";
    const fs::path destination = temp / "extracted";
    String packed, extracted;
    bool pack_ok = false, extract_ok = false;
    UInt64 measured = 0;
    {
        TzkArchieverTAR component(form.get());
        // The block relies on RunInBackground returning only when the lambda is done: the
        // component is destroyed and pack_ok read right after it.
        Application->RunInBackground(
            [&] { pack_ok = component.PackFiles(wide(source), wide(archive), packed); });
    }
    ASSERT_TRUE(pack_ok) << win32::to_ansi(packed);
    EXPECT_EQ(form->written, source_bytes);
    form->written = 0;
    {
        TzkArchieverTAR component(form.get());
        Application->RunInBackground([&] {
            measured = component.GetOriginalSize(wide(archive));
            extract_ok = component.Extract(wide(archive), wide(destination), extracted);
        });
    }
    ASSERT_TRUE(extract_ok) << win32::to_ansi(extracted);
    EXPECT_EQ(measured, source_bytes);
    EXPECT_EQ(form->written, source_bytes);
    EXPECT_EQ(tree(destination), tree(source));
    EXPECT_EQ(form->handled_on, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(RealLibraryTest, FailuresReachTheCaller) {
    TzkArchieverTAR component(form.get());
    String message;
    // A missing archive measures as 0 without an exception, so the size alone does not tell it
    // from an archive of empty files.
    EXPECT_EQ(component.GetOriginalSize(wide(temp / "missing.tar.gz")), 0u);
    EXPECT_FALSE(component.Extract(wide(temp / "missing.tar.gz"), wide(temp / "x"), message));
    EXPECT_FALSE(message.empty());
    write_file(temp / "not-an-archive.tar.gz", "plain text, not an archive\n");
    EXPECT_FALSE(
        component.Extract(wide(temp / "not-an-archive.tar.gz"), wide(temp / "y"), message));
}

// A link that points above the tree is packed, and left out when extracted: the command is
// done all the same, and says so.
TEST_F(RealLibraryTest, EntriesLeftOutCompleteTheCommand) {
    // From sub the link climbs to source and then to temp, so it names temp/outside, beyond the
    // packed root.
    fs::create_symlink("../../outside", source / "sub/up");
    const fs::path archive = temp / "out/Temp/Test.tar.gz";
    String message;
    TzkArchieverTAR component(form.get());
    ASSERT_TRUE(component.PackFiles(wide(source), wide(archive), message))
        << win32::to_ansi(message);
    EXPECT_EQ(component.LastResult(), TAR32_OK);
    EXPECT_TRUE(component.Extract(wide(archive), wide(temp / "extracted"), message));
    // Extract has returned true although the result is not TAR32_OK, so a caller who cares about
    // skipped entries has to look at LastResult.
    EXPECT_EQ(component.LastResult(), TAR32_LEFT_OUT);
    EXPECT_NE(message.find(u"left out sub/up: "), String::npos) << win32::to_ansi(message);
    // exists() on the path itself would follow the link and call a dangling one absent;
    // symlink_status looks at the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "extracted/sub/up")));
    EXPECT_EQ(read_file(temp / "extracted/sub/noise.bin"), read_file(source / "sub/noise.bin"));
}

// The listing reads through a large entry to find the next header; Cancel from another thread
// ends it there.
TEST_F(RealLibraryTest, CancelStopsAListingOnAnotherThread) {
    const fs::path archive = temp / "large.tar.gz";
    // The large entry's zeros are one gzip member many times (members joined are one stream).
    std::string script = "import gzip, tarfile\n"
                         "def header(name, size):\n"
                         "    i = tarfile.TarInfo(name); i.size = size\n"
                         "    return i.tobuf(tarfile.GNU_FORMAT)\n"
                         "zeros = gzip.compress(bytes(1 << 26), 1)\n"
                         "with open('" +
                         archive.string() +
                         "', 'wb') as out:\n"
                         "    out.write(gzip.compress(header('large', 128 << 26)))\n"
                         "    for _ in range(128): out.write(zeros)\n"
                         "    out.write(gzip.compress(header('after', 5) + b'after' + "
                         "bytes(507 + 1024)))\n";
    // The header's size, 128 << 26, is 8 GiB, made of 128 copies of one compressed 64 MiB block.
    // In the last member 5 bytes of content and 507 zeros fill a 512-byte block, and 1024 more
    // zeros end the archive.
    write_file(temp / "make.py", script);
    ASSERT_EQ(std::system(("python3 '" + (temp / "make.py").string() + "'").c_str()), 0);
    TzkArchieverTAR component(form.get());
    UInt64 total = 0;
    std::thread listing([&] { total = component.GetOriginalSize(wide(archive)); });
    // The expected total depends on this pause: the first entry must be counted by then, and the
    // end of its 8 GiB not yet reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    component.Cancel();
    listing.join();
    // 8 GiB does not fit in 32 bits, so the entry counts as 0xFFFFFFFF. Had the listing gone on to
    // the second entry, the total would be 5 more.
    EXPECT_EQ(total, 0xFFFFFFFFu) << "the first entry only (its size saturates the field)";
}

// Under a Japanese LC_MESSAGES the component's own reasons, like the library's report, are
// Japanese; paths stay as they are.
TEST_F(RealLibraryTest, ReasonsFollowTheUsersLanguage) {
    // Copied into a string, since a later setlocale call may overwrite the text it returned.
    const std::string former = std::setlocale(LC_MESSAGES, nullptr);
    ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
    setenv("LANGUAGE", "ja", 1);
    write_file(temp / "file", "in the way");
    String packed, extracted;
    {
        TzkArchieverTAR component(form.get());
        EXPECT_FALSE(component.PackFiles(wide(source), wide(temp / "file/Test.tar.gz"), packed));
        EXPECT_FALSE(component.Extract(wide(temp / "missing.tar.gz"), wide(temp / "x"), extracted));
    }
    // The environment and the locale belong to the whole process; left like this they would change
    // the messages that later tests see.
    unsetenv("LANGUAGE");
    std::setlocale(LC_MESSAGES, former.c_str());
    EXPECT_EQ(packed, u"フォルダー " + wide(temp / "file") +
                          u" を作成できません: フォルダーではないものがその場所にあります");
    EXPECT_NE(extracted.find(wide(temp / "missing.tar.gz")), String::npos);
    EXPECT_EQ(extracted.find(u"cannot"), String::npos) << win32::to_ansi(extracted);
}

} // namespace
