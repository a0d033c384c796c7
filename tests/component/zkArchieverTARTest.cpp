// The archiver component against fake archiver libraries: loading, the slots and the owner
// window, the command lines, the library's output and results, and the size enumeration.
#include "zkArchieverTAR.h"

#include "FakeTar32State.h"
#include "vcl/Forms.h"
#include "win32/CodePage.h"
#include "win32/Messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using fake_tar32::names;
using Names = std::vector<std::string>;

// Checks the archiver component against scripted fake libraries, with no real archive involved. A
// test copies a fake variant to libtar32.so beside the test binary, creates the component, which
// loads it, and compares the recorded calls, arguments and results with what the script asked for.
// The library has to be in place before the component is created. The record, the script, the
// entry point slots and ArcExtractMsg are shared by the whole process, and the library path is
// fixed, so the fixture resets them for each test and tests from one folder have to run one at a
// time.
struct TzkArchieverTARAccess {
    static HWND FHandle(const TzkArchieverTAR& c) { return c.FHandle; }
    static HMODULE FDllHandle(const TzkArchieverTAR& c) { return c.FDllHandle; }
    static std::uint32_t FArcHandle(const TzkArchieverTAR& c) { return c.FArcHandle; }
};
using Access = TzkArchieverTARAccess;

namespace {

// 0x0400 is WM_USER, where a window class's own message numbers begin. Registered messages such as
// ArcExtractMsg start at 0xC000, so the two cannot collide.
constexpr UINT test_message = 0x0400 + 77;

fs::path program_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}
fs::path library_path() {
    return program_folder() / "libtar32.so";
}

// Puts a fake variant where the component looks first; the rename makes the change atomic.
void place_library(const std::string& variant) {
    // The copy lies in its target's folder because rename works only within one file system. The
    // rename also leaves the old file's content alone, where writing over it would change a
    // library that is still mapped.
    fs::path part = program_folder() / "libtar32.so.part";
    fs::copy_file(program_folder() / "variants" / ("libtar32_" + variant + ".so"), part,
                  fs::copy_options::overwrite_existing);
    fs::rename(part, library_path());
}

void remove_library() {
    // Removing a file that is not there returns false and does not throw, so this can run before
    // any library was placed.
    fs::remove(library_path());
}

// A form that records the test's own messages among the library calls.
class RecordingForm : public TForm {
  public:
    using TForm::TForm;
    std::function<void()> on_test_message; // runs after the message is recorded

  protected:
    void WndProc(TMessage& Message) override {
        if (Message.Msg == test_message) {
            fake_tar32::record({.name = "message", .number = Message.WParam});
            // Tests without a handler leave this empty, and calling an empty std::function throws.
            if (on_test_message)
                on_test_message();
        }
        TForm::WndProc(Message);
    }
};

// Slot values that must never be called: each records that it was.
int32_t stale_tar(TAR32_HWND, const char*, char*, uint32_t) {
    fake_tar32::record({.name = "stale Tar"});
    return 0;
}
// A nonzero handle lets an enumeration that wrongly starts here go on, so the other stale slots
// show up in the record as well.
TAR32_HARC stale_open(TAR32_HWND, const char*, uint32_t) {
    fake_tar32::record({.name = "stale TarOpenArchive"});
    return 1;
}
int32_t stale_close(TAR32_HARC) {
    fake_tar32::record({.name = "stale TarCloseArchive"});
    return 0;
}
int32_t stale_find_first(TAR32_HARC, const char*, TArcEntryInfo*) {
    fake_tar32::record({.name = "stale TarFindFirst"});
    return 0;
}
// The negative result ends an enumeration that wrongly got this far; with 0 a loop over the
// entries would not end.
int32_t stale_find_next(TAR32_HARC, TArcEntryInfo*) {
    fake_tar32::record({.name = "stale TarFindNext"});
    return -1;
}
int32_t stale_set_owner(TAR32_HWND) {
    fake_tar32::record({.name = "stale TarSetOwnerWindow"});
    return 0;
}
int32_t stale_clear_owner() {
    fake_tar32::record({.name = "stale TarClearOwnerWindow"});
    return 0;
}
// Initialized by position, so the functions have to stand in the order of the struct's fields.
const TTar32EntryPoints stale_slots = {stale_tar,        stale_open,      stale_close,
                                       stale_find_first, stale_find_next, stale_set_owner,
                                       stale_clear_owner};

// Compares slot by slot, as the struct has no comparison of its own. A slot added to the struct
// must be added here too, or a change to it goes unnoticed. Tests write EXPECT_TRUE(a == b),
// because gtest's templates would not find an operator from this unnamed namespace.
bool operator==(const TTar32EntryPoints& a, const TTar32EntryPoints& b) {
    return a.Tar == b.Tar && a.TarOpenArchive == b.TarOpenArchive &&
           a.TarCloseArchive == b.TarCloseArchive && a.TarFindFirst == b.TarFindFirst &&
           a.TarFindNext == b.TarFindNext && a.TarSetOwnerWindow == b.TarSetOwnerWindow &&
           a.TarClearOwnerWindow == b.TarClearOwnerWindow;
}

// Has to convert as the fake's window_value does, since results of the two are compared.
std::uintptr_t value(HWND window) {
    return reinterpret_cast<std::uintptr_t>(window);
}

// Searches from the end, so a repeated call yields its latest event, and throws when there is
// none, which fails the test. The reference points into the record: it holds only until another
// event is added or the record is cleared.
const fake_tar32::Call& last_call(const std::string& name) {
    const auto& calls = fake_tar32::calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->name == name)
            return *it;
    throw std::runtime_error("no call of " + name);
}

class ComponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application->Initialize();
        // An interrupted run may have left a library here, and a test that places none would then
        // load it.
        remove_library();
        fake_tar32::reset();
        // This number and the slots outlive a component, so values from an earlier test would
        // otherwise show up in this one.
        ArcExtractMsg = 0;
        Tar32EntryPoints = {};
        form = std::make_unique<RecordingForm>(nullptr);
        // The test's name and the process id keep the folders of different tests and runs apart,
        // and tell whose folder was kept after a failure.
        temp = fs::temp_directory_path() /
               ("component-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()));
        fs::remove_all(temp);
        fs::create_directories(temp);
    }

    void TearDown() override {
        // Queued messages are handled while the form still exists and before the reset, so that
        // none of their events reaches the next test's record.
        Application->ProcessMessages();
        form.reset();
        remove_library();
        // The script goes along with the record: its after_call may refer to local variables of
        // the test that has just ended.
        fake_tar32::reset();
        Tar32EntryPoints = {};
        if (!HasFailure())
            fs::remove_all(temp);
        else
            std::cerr << "kept " << temp << "\n";
    }

    // Gives a path as the component takes it, in UTF-16; temp_ansi gives the same path as the
    // bytes that the fake records.
    String temp_path(const String& relative) const {
        return win32::from_ansi(temp.string()) + u"/" + relative;
    }
    std::string temp_ansi(const std::string& relative) const {
        return temp.string() + "/" + relative;
    }

    std::unique_ptr<RecordingForm> form;
    fs::path temp;
};

TEST_F(ComponentTest, WithoutLibraryCreationSucceedsAndNothingIsCalled) {
    // Slots and message left by an earlier instance stay as they are and are never called.
    Tar32EntryPoints = stale_slots;
    ArcExtractMsg = 0xC123;
    // HandleAllocated asks without creating the window, which reading Handle would do. The same
    // check inside the block shows that no window is made for the owner when there is no library
    // to pass it to.
    ASSERT_FALSE(form->HandleAllocated());
    {
        TzkArchieverTAR component(form.get());
        EXPECT_EQ(Access::FDllHandle(component), nullptr);
        EXPECT_EQ(Access::FHandle(component), nullptr);
        EXPECT_FALSE(form->HandleAllocated());
        EXPECT_EQ(ArcExtractMsg, 0xC123u);
        EXPECT_TRUE(Tar32EntryPoints == stale_slots);
        ASSERT_EQ(form->ComponentCount(), 1);

        // The details give the loader's reason.
        String message;
        EXPECT_FALSE(component.PackFiles(u"/src", temp_path(u"new/Test.tar.gz"), message));
        EXPECT_TRUE(message.starts_with(u"cannot load the archiver library tar32.dll: ") &&
                    message.find(u"libtar32.so") != String::npos)
            << win32::to_ansi(message);
        // Emptied so that the text checked next can only come from Extract.
        message.clear();
        EXPECT_FALSE(component.Extract(temp_path(u"Test.tar.gz"), temp_path(u"out"), message));
        EXPECT_TRUE(message.starts_with(u"cannot load the archiver library tar32.dll"));
        EXPECT_EQ(component.GetOriginalSize(temp_path(u"Test.tar.gz")), 0u);
        // PackFiles gave up before making the archive's folder, a step it otherwise takes ahead of
        // the library call.
        EXPECT_FALSE(fs::exists(temp / "new"));
    }
    EXPECT_EQ(names(), Names{});
    EXPECT_EQ(form->ComponentCount(), 0);
    EXPECT_TRUE(Tar32EntryPoints == stale_slots);
}

TEST_F(ComponentTest, CreationAndDestructionCallTheLibraryInOrder) {
    place_library("full");
    ArcExtractMsg = 0xC123;
    Tar32EntryPoints = stale_slots;
    {
        TzkArchieverTAR component(form.get());
        ASSERT_NE(Access::FDllHandle(component), nullptr);
        EXPECT_TRUE(form->HandleAllocated());
        EXPECT_EQ(Access::FHandle(component), form->Handle());
        EXPECT_EQ(names(), (Names{"load", "TarSetOwnerWindow"}));
        // The fake reports the variant it was built as, which proves that the file placed above is
        // the one loaded.
        EXPECT_EQ(last_call("load").text, "full");
        EXPECT_EQ(last_call("TarSetOwnerWindow").window, value(form->Handle()));
        // Both sides register the name; the comparison ignores case.
        EXPECT_EQ(ArcExtractMsg, RegisterWindowMessageW(u"WM_ARCEXTRACT"));
        // RegisterWindowMessage returns numbers from 0xC000 to 0xFFFF, and 0 when it fails.
        EXPECT_GE(ArcExtractMsg, 0xC000u);
        EXPECT_FALSE(Tar32EntryPoints.Tar == stale_slots.Tar);
        EXPECT_NE(Tar32EntryPoints.Tar, nullptr);
        EXPECT_NE(Tar32EntryPoints.TarClearOwnerWindow, nullptr);
        EXPECT_EQ(form->Components(0), &component);
    }
    // The owner window is cleared while the library is still loaded; the other way round the call
    // would go into unmapped code.
    EXPECT_EQ(names(), (Names{"load", "TarSetOwnerWindow", "TarClearOwnerWindow", "unload"}));
    EXPECT_EQ(form->ComponentCount(), 0);
    // The process-wide state outlives the instance.
    EXPECT_EQ(ArcExtractMsg, RegisterWindowMessageW(u"wm_arcextract"));
    // Destruction does not clear the slots, so a slot that is not null is no sign that the library
    // is loaded.
    EXPECT_NE(Tar32EntryPoints.Tar, nullptr);
}

TEST_F(ComponentTest, MissingOwnerWindowEntryPointsAreSkipped) {
    struct Case {
        const char* variant;
        bool set_missing;
        Names expected;
    };
    const Case cases[] = {
        {"no_TarSetOwnerWindow", true, {"load", "Tar", "TarClearOwnerWindow", "unload"}},
        {"no_TarClearOwnerWindow", false, {"load", "TarSetOwnerWindow", "Tar", "unload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        fake_tar32::reset();
        // Filled with stale functions so that a slot merely left alone can be told from one
        // written as null: it would still hold the stale address.
        Tar32EntryPoints = stale_slots;
        place_library(c.variant);
        {
            TzkArchieverTAR component(form.get());
            // Every slot is written anew, the missing one as null.
            EXPECT_EQ(Tar32EntryPoints.TarSetOwnerWindow == nullptr, c.set_missing);
            EXPECT_EQ(Tar32EntryPoints.TarClearOwnerWindow == nullptr, !c.set_missing);
            EXPECT_NE(Tar32EntryPoints.Tar, stale_slots.Tar);
            String message;
            EXPECT_TRUE(component.Extract(u"/a.tar", u"/b", message));
        }
        // Compared after the inner scope, so that the record includes what the destructor did. The
        // missing entry point leaves no event, and the others keep their order.
        EXPECT_EQ(names(), c.expected);
    }
}

TEST_F(ComponentTest, OwnerWithoutWindowRaisesAfterUnloading) {
    place_library("full");
    TComponent plain_owner(nullptr);
    // Neither owner can supply a window handle: the first is a component without a window, the
    // second is no owner at all.
    for (TComponent* owner : {&plain_owner, static_cast<TComponent*>(nullptr)}) {
        SCOPED_TRACE(owner ? "owner without a window" : "no owner");
        fake_tar32::reset();
        // A constructor that throws gets no destructor call, so it has to release the library
        // itself on the way out. The record shows load and unload with no entry point called
        // between them.
        EXPECT_THROW(TzkArchieverTAR component(owner), Exception);
        EXPECT_EQ(names(), (Names{"load", "unload"}));
        // The owner must not keep a pointer to a component that was never completed, since it
        // would free it later.
        EXPECT_EQ(plain_owner.ComponentCount(), 0);
    }
}

TEST_F(ComponentTest, PackCommandLines) {
    struct Case {
        const char* label;
        String source;
        std::string quoted_source;
    };
    // A slash is added unless the path ends in one, each quote inside is doubled, and the whole is
    // put in quotes. So /home/user/"q" becomes "/home/user/""q""/", and an empty source becomes
    // "/". A backslash at the end is an ordinary character and gets a slash after it.
    const Case cases[] = {
        {"without a trailing delimiter", u"/home/user/data", "\"/home/user/data/\""},
        {"with a trailing delimiter", u"/home/user/data/", "\"/home/user/data/\""},
        {"empty", u"", "\"/\""},
        {"a backslash is not a delimiter", u"/home/user/data\\", "\"/home/user/data\\/\""},
        {"quotes doubled", u"/home/user/\"q\"", "\"/home/user/\"\"q\"\"/\""},
        {"blanks kept", u"/home/user/my data ", "\"/home/user/my data /\""},
        {"Japanese", u"/home/user/データ", "\"/home/user/データ/\""},
    };
    place_library("full");
    TzkArchieverTAR component(form.get());
    const String destination = temp_path(u"出力 \"a\"/Test.tar.gz");
    const std::string quoted_destination = "\"" + temp_ansi("出力 \"\"a\"\"/Test.tar.gz") + "\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the events of creation on the first pass and the previous Tar call on later ones,
        // so that each pass sees exactly one event.
        fake_tar32::calls().clear();
        String message;
        EXPECT_TRUE(component.PackFiles(c.source, destination, message));
        ASSERT_EQ(names(), Names{"Tar"});
        const fake_tar32::Call& tar = last_call("Tar");
        // The archive comes first, then the source folder, then the pattern, which stands outside
        // the quotes.
        EXPECT_EQ(tar.text, "-c -z --display-dialog=0 " + quoted_destination + " " +
                                c.quoted_source + " *.*");
        EXPECT_EQ(tar.window, value(form->Handle()));
        // The size of the output buffer. The first case of LibraryOutputAndResult fills it to the
        // last byte.
        EXPECT_EQ(tar.number, 8192u);
        // The message ends at the first zero byte and the library adds none itself, so bytes left
        // in the buffer would show up after its text.
        EXPECT_TRUE(tar.flag) << "the output buffer was not zeroed";
    }
    // Doubling the quotes belongs to the command line only; the folder on disk has single ones.
    EXPECT_TRUE(fs::is_directory(temp / "出力 \"a\""));
}

TEST_F(ComponentTest, ExtractCommandLines) {
    struct Case {
        const char* label;
        String archive;
        String folder;
        std::string expected;
    };
    // Only the folder gets a slash at its end, the archive path none. With both empty the
    // arguments are therefore "" and "/".
    const Case cases[] = {
        {"without a trailing delimiter", u"/data/Test.tar.gz", u"/home/user/Temp",
         "-x --display-dialog=0 \"/data/Test.tar.gz\" \"/home/user/Temp/\""},
        {"with a trailing delimiter", u"/data/Test.tar.gz", u"/home/user/Temp/",
         "-x --display-dialog=0 \"/data/Test.tar.gz\" \"/home/user/Temp/\""},
        {"both empty", u"", u"", "-x --display-dialog=0 \"\" \"/\""},
        {"quotes, blanks and Japanese", u"/data/my \"arc\".tar.gz", u"/home/user/展開 先",
         "-x --display-dialog=0 \"/data/my \"\"arc\"\".tar.gz\" \"/home/user/展開 先/\""},
    };
    place_library("full");
    TzkArchieverTAR component(form.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake_tar32::calls().clear();
        String message;
        EXPECT_TRUE(component.Extract(c.archive, c.folder, message));
        ASSERT_EQ(names(), Names{"Tar"});
        EXPECT_EQ(last_call("Tar").text, c.expected);
        EXPECT_EQ(last_call("Tar").window, value(form->Handle()));
        EXPECT_TRUE(last_call("Tar").flag) << "the output buffer was not zeroed";
    }
}

TEST_F(ComponentTest, PackFilesCreatesTheArchiveFolderAndExtractCreatesNothing) {
    place_library("full");
    TzkArchieverTAR component(form.get());
    String message;

    EXPECT_TRUE(component.PackFiles(u"/src", temp_path(u"a/b/c/Test.tar.gz"), message));
    EXPECT_TRUE(fs::is_directory(temp / "a/b/c"));

    // A folder that cannot be made fails the command with its reason; the library is not
    // called.
    { std::ofstream(temp / "file") << "x"; }
    EXPECT_FALSE(component.PackFiles(u"/src", temp_path(u"file/Test.tar.gz"), message));
    EXPECT_EQ(message, u"cannot create the folder " + temp_path(u"file") +
                           u": a file or something else that is no folder stands in its place");
    // The Tar call before this one returned 0, so -1 was set by the failed command itself and is
    // not a leftover.
    EXPECT_EQ(component.LastResult(), -1);
    EXPECT_TRUE(fs::is_regular_file(temp / "file"));

    EXPECT_TRUE(component.Extract(temp_path(u"a/b/c/Test.tar.gz"), temp_path(u"x/y"), message));
    // The fake writes no files, so a folder found here could only have been made by the component.
    EXPECT_FALSE(fs::exists(temp / "x"));
    // Three commands leave two Tar events, because the failed pack between them stopped before the
    // library.
    EXPECT_EQ(names(), (Names{"load", "TarSetOwnerWindow", "Tar", "Tar"}));
}

TEST_F(ComponentTest, PackFilesRaisesWhenTheArchiveHasNoFolder) {
    place_library("full");
    TzkArchieverTAR component(form.get());
    // A bare file name and an empty string both lack a folder part. That raises an exception,
    // whereas a folder that cannot be made gives false and a reason.
    for (const String& destination : {String(u"Test.tar.gz"), String()}) {
        fake_tar32::calls().clear();
        String message = u"untouched";
        try {
            component.PackFiles(u"/src", destination, message);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), u"ディレクトリを作成できません");
        }
        EXPECT_EQ(names(), Names{});
        // The exception leaves PackFiles before the message is written, so the caller's text stays
        // as it was.
        EXPECT_EQ(message, u"untouched");
    }
}

TEST_F(ComponentTest, LibraryOutputAndResult) {
    struct Case {
        const char* label;
        std::string output;
        std::int32_t tar_result;
        bool throws;
        bool expected;
        String message;
    };
    // The first output fills all 8192 bytes, leaving no room for a NUL, so the text has to be
    // bounded by the buffer's size. The second is built with an explicit length of 7, since a
    // plain literal would stop at its NUL; only abc of it is to come back.
    const Case cases[] = {
        {"8192 bytes without a NUL, in full", std::string(8192, 'x'), 0, false, true,
         String(8192, u'x')},
        {"stopped at a NUL", std::string("abc\0def", 7), 0, false, true, u"abc"},
        {"nothing written", "", 0, false, true, u""},
        {"Japanese decoded", "展開しました", 0, false, true, u"展開しました"},
        {"failure reported by the library", "data error", TAR32_ERROR_DATA, false, false,
         u"data error"},
        {"negative result", "", -1, false, false, u""},
        {"exception after partial output", "partial", 0, true, false, u"partial"},
    };
    place_library("full");
    TzkArchieverTAR component(form.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake_tar32::script().tar_output = c.output;
        fake_tar32::script().tar_result = c.tar_result;
        fake_tar32::script().tar_throws = c.throws;
        // A leftover text shows that the message is replaced even when the library writes nothing.
        String message = u"previous";
        // An exception from Tar does not reach the caller: the command returns false and still
        // gives the text written up to then.
        EXPECT_EQ(component.Extract(u"/a.tar.gz", u"/out", message), c.expected);
        EXPECT_EQ(message, c.message);
        message = u"previous";
        EXPECT_EQ(component.PackFiles(u"/src", temp_path(u"Test.tar.gz"), message), c.expected);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(ComponentTest, WithoutTarNothingRunsAndTheMessageIsEmptied) {
    place_library("no_Tar");
    TzkArchieverTAR component(form.get());
    EXPECT_EQ(Tar32EntryPoints.Tar, nullptr);
    String message = u"previous";
    EXPECT_FALSE(component.PackFiles(u"/src", temp_path(u"Test.tar.gz"), message));
    // This failure comes without a reason: the message is emptied, while a library that cannot be
    // loaded puts the loader's reason there.
    EXPECT_EQ(message, u"");
    message = u"previous";
    EXPECT_FALSE(component.Extract(u"/a.tar.gz", u"/out", message));
    EXPECT_EQ(message, u"");
    EXPECT_EQ(names(), (Names{"load", "TarSetOwnerWindow"}));
}

TEST_F(ComponentTest, GetOriginalSizeSumsTheEntries) {
    struct Case {
        const char* label;
        std::uint32_t open_result;
        std::vector<std::uint32_t> entries;
        UInt64 expected;
        Names calls;
    };
    const Names open_only{"TarOpenArchive"};
    // Twice 0xFFFFFFFF is 8589934590, which needs a 64-bit sum; in 32 bits it would wrap to
    // 0xFFFFFFFE. The second case uses 0xFFFFFFFF as size and as handle, because a signed reading
    // would make both -1. In the third, TarFindFirst gives 1, then TarFindNext gives 0, 100 and
    // the end: 101, so a size of 0 does not stop the loop. Only a handle of 0 means that the
    // archive was not opened.
    const Case cases[] = {
        {"two entries at the 32-bit limit",
         7,
         {0xFFFFFFFF, 0xFFFFFFFF},
         8589934590u,
         {"TarOpenArchive", "TarFindFirst", "TarFindNext", "TarFindNext", "TarCloseArchive"}},
        {"one entry at the limit is not -1",
         0xFFFFFFFF,
         {0xFFFFFFFF},
         4294967295u,
         {"TarOpenArchive", "TarFindFirst", "TarFindNext", "TarCloseArchive"}},
        {"small entries and an empty one",
         3,
         {1, 0, 100},
         101,
         {"TarOpenArchive", "TarFindFirst", "TarFindNext", "TarFindNext", "TarFindNext",
          "TarCloseArchive"}},
        {"no first entry: closed", 3, {}, 0, {"TarOpenArchive", "TarFindFirst", "TarCloseArchive"}},
        {"not opened: not closed", 0, {5}, 0, open_only},
    };
    place_library("full");
    TzkArchieverTAR component(form.get());
    const String archive = u"/data/アーカイブ 1.tar.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A full reset, not just an empty record, so that the previous case's entries and handle
        // are gone before the new ones are set.
        fake_tar32::reset();
        fake_tar32::script().open_result = c.open_result;
        fake_tar32::script().entries = c.entries;
        EXPECT_EQ(component.GetOriginalSize(archive), c.expected);
        EXPECT_EQ(names(), c.calls);
        // The field keeps the handle's value after the archive is closed, so a nonzero value does
        // not mean that one is open.
        EXPECT_EQ(Access::FArcHandle(component), c.open_result);

        const fake_tar32::Call& open = last_call("TarOpenArchive");
        EXPECT_EQ(open.window, value(form->Handle()));
        EXPECT_EQ(open.text, "/data/アーカイブ 1.tar.gz");
        EXPECT_EQ(open.number, 256u);
        for (const fake_tar32::Call& call : fake_tar32::calls()) {
            if (call.name == "TarFindFirst") {
                EXPECT_EQ(call.text, "*.*");
            }
            // TarOpenArchive is left out because its number is the mode; the find and close calls
            // have to carry the handle that it returned.
            if (call.name != "TarOpenArchive") {
                EXPECT_EQ(call.number, c.open_result) << call.name;
            }
        }
    }
}

TEST_F(ComponentTest, GetOriginalSizeHandlesMessagesAfterEachEntry) {
    place_library("full");
    TzkArchieverTAR component(form.get());
    fake_tar32::reset();
    fake_tar32::script().entries = {5, 6};
    HWND window = form->Handle();
    WPARAM posted = 0;
    // The fake sets flag on a find call only when it gave an entry, so the last TarFindNext posts
    // nothing. The two messages carry 0 and 1.
    fake_tar32::script().after_call = [&](const fake_tar32::Call& call) {
        if (call.name.starts_with("TarFind") && call.flag)
            PostMessageW(window, test_message, posted++, 0);
    };
    EXPECT_EQ(component.GetOriginalSize(u"/a.tar"), 11u);
    // Each message is handled before the next find call, so the window keeps responding during a
    // long listing.
    EXPECT_EQ(names(), (Names{"TarOpenArchive", "TarFindFirst", "message", "TarFindNext", "message",
                              "TarFindNext", "TarCloseArchive"}));
}

TEST_F(ComponentTest, ACommandStartedFromTheMessagePumpLeavesTheEnumerationGoing) {
    place_library("full");
    TzkArchieverTAR outer(form.get());
    fake_tar32::reset();
    fake_tar32::script().open_result = 4;
    fake_tar32::script().entries = {5, 6};
    HWND window = form->Handle();
    // Posts once, at the first entry, so the nested command starts while the outer archive is open
    // and one entry is still to come.
    fake_tar32::script().after_call = [&](const fake_tar32::Call& call) {
        if (call.name == "TarFindFirst")
            PostMessageW(window, test_message, 0, 0);
    };
    // A handler that runs a whole command with an instance of its own, as a click would.
    form->on_test_message = [&] {
        // The outer instance already holds the library, so this one causes no load or unload
        // event; only its owner window calls and Tar appear.
        TzkArchieverTAR nested(form.get());
        String message;
        EXPECT_TRUE(nested.Extract(u"/b.tar", u"/out", message));
    };
    EXPECT_EQ(outer.GetOriginalSize(u"/a.tar"), 11u);
    EXPECT_EQ(names(),
              (Names{"TarOpenArchive", "TarFindFirst", "message", "TarSetOwnerWindow", "Tar",
                     "TarClearOwnerWindow", "TarFindNext", "TarFindNext", "TarCloseArchive"}));
    EXPECT_EQ(last_call("TarCloseArchive").number, 4u);
    // The nested instance has a handle field of its own, so the outer enumeration still closes
    // handle 4 and its sum is 5 + 6 = 11.
    EXPECT_EQ(Access::FArcHandle(outer), 4u);
}

TEST_F(ComponentTest, GetOriginalSizeWithoutAListingEntryPoint) {
    for (const char* variant :
         {"no_TarOpenArchive", "no_TarFindFirst", "no_TarFindNext", "no_TarCloseArchive"}) {
        SCOPED_TRACE(variant);
        place_library(variant);
        fake_tar32::reset();
        {
            TzkArchieverTAR component(form.get());
            // With an entry on offer, a listing that was started after all could not pass for the
            // expected 0.
            fake_tar32::script().entries = {10};
            EXPECT_EQ(component.GetOriginalSize(u"/a.tar"), 0u);
            // The rest of the library still works.
            String message;
            EXPECT_TRUE(component.Extract(u"/a.tar", u"/out", message));
        }
        // TarOpenArchive is absent from the record even in the variants that have it. The listing
        // needs all four entry points before it starts; an archive opened without TarCloseArchive,
        // for one, could not be closed again.
        EXPECT_EQ(names(),
                  (Names{"load", "TarSetOwnerWindow", "Tar", "TarClearOwnerWindow", "unload"}));
    }
}

TEST_F(ComponentTest, AnExceptionInTheEnumerationClosesTheArchive) {
    struct Case {
        const char* label;
        int throws_at;
        Names calls;
    };
    const Case cases[] = {
        {"first entry", 0, {"TarOpenArchive", "TarFindFirst", "TarCloseArchive"}},
        {"next entry", 1, {"TarOpenArchive", "TarFindFirst", "TarFindNext", "TarCloseArchive"}},
    };
    place_library("full");
    TzkArchieverTAR component(form.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake_tar32::reset();
        fake_tar32::script().open_result = 9;
        fake_tar32::script().entries = {3, 4};
        // The count starts at 0 when the archive is opened. At 1 the first entry, 3, has already
        // been read, but the exception leaves no partial sum.
        fake_tar32::script().find_throws_at = c.throws_at;
        // The library's exception passes through to the caller here, while Extract and PackFiles
        // turn one from Tar into false.
        EXPECT_THROW(component.GetOriginalSize(u"/a.tar"), std::runtime_error);
        EXPECT_EQ(names(), c.calls);
        EXPECT_EQ(last_call("TarCloseArchive").number, 9u);
    }
}

TEST_F(ComponentTest, TwoInstancesAndTheSecondDestroyedFirst) {
    place_library("full");
    auto first = std::make_unique<TzkArchieverTAR>(form.get());
    auto second = std::make_unique<TzkArchieverTAR>(form.get());
    // One load event for two instances: the loader counts references and runs a library's static
    // constructors only the first time.
    EXPECT_EQ(names(), (Names{"load", "TarSetOwnerWindow", "TarSetOwnerWindow"}));
    second.reset();
    EXPECT_EQ(names().back(), "TarClearOwnerWindow") << "the library was unloaded too early";

    fake_tar32::calls().clear();
    fake_tar32::script().entries = {42};
    String message;
    // The slots are shared, so they must still lead into a loaded library after the second
    // instance is gone.
    EXPECT_TRUE(first->Extract(u"/a.tar", u"/out", message));
    EXPECT_EQ(first->GetOriginalSize(u"/a.tar"), 42u);
    first.reset();
    // The unload comes only now, when the last instance gives up its reference.
    EXPECT_EQ(names(), (Names{"Tar", "TarOpenArchive", "TarFindFirst", "TarFindNext",
                              "TarCloseArchive", "TarClearOwnerWindow", "unload"}));
}

} // namespace
