// The component on hostile and broken input, with the real library beside the test program:
// every failure comes back as false (the form shows its failure box for it), nothing lands
// outside the destination, and the next command still works.
#include "zkArchieverTAR.h"

#include "HostileSupport.h"
#include "vcl/Forms.h"
#include "win32/CodePage.h"

#include <fstream>
#include <memory>

using namespace tar32_test;

namespace {

// Paths cross to the component's String through the ANSI conversion, and extract() brings its
// message back the same way.
String wide(const fs::path& path) {
    return win32::from_ansi(path.string());
}

// Every extract() and pack() builds a new component on the shared form, so a command that works
// after a failed one owes nothing to state kept in the component object.
class ComponentFailureTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // A skip here ends SetUp early and the test body does not run, but TearDown still does;
        // m_form is then null, which reset() accepts.
        if (!fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "libtar32.so"))
            GTEST_SKIP() << "the archiver library is not built beside the test program";
        Application->Initialize();
        m_form = std::make_unique<TForm>(nullptr);
        // The two files hold 5 bytes each; the measuring test relies on their sum of 10.
        write_file(m_dir / "src/a.txt", "hello");
        write_file(m_dir / "src/sub/b.txt", "world");
    }
    void TearDown() override {
        m_form.reset();
        TempDirTest::TearDown();
    }
    bool extract(const fs::path& archive, const fs::path& dest, std::string& message) {
        TzkArchieverTAR component(m_form.get());
        String text;
        bool ok = component.Extract(wide(archive), wide(dest), text);
        // The text is handed over whatever the result, so callers can check that a failure also
        // explains itself.
        message = win32::to_ansi(text);
        return ok;
    }
    bool pack(const fs::path& src, const fs::path& archive) {
        TzkArchieverTAR component(m_form.get());
        String text;
        return component.PackFiles(wide(src), wide(archive), text);
    }
    std::unique_ptr<TForm> m_form;
};

TEST_F(ComponentFailureTest, HostileAndBrokenArchivesFailAndTheNextExtractionWorks) {
    const fs::path program = m_dir / "program";
    write_file(program / "victim", "untouched");
    // Seen from program/Temp, both '../victim' and 'esc/victim', through the link to '..', name
    // program/victim. The harmless 'fine' comes last, to show that extraction goes on past the
    // refused entries.
    hostile::build_archive(m_dir / "in/evil.tar",
                           "f('../victim', b'x')\nl('esc', '..')\nf('esc/victim', b'x')\n"
                           "special('dev', tarfile.CHRTYPE)\nf('fine', b'kept')");
    ASSERT_TRUE(pack(m_dir / "src", m_dir / "in/good.tar.gz"));
    std::string good = read_file(m_dir / "in/good.tar.gz");
    // Each unnamed stream closes at the end of its statement, so the bytes are on disk before the
    // extraction reads them.
    std::ofstream(m_dir / "in/cut.tar.gz", std::ios::binary) << good.substr(0, good.size() / 2);
    std::ofstream(m_dir / "in/random.tar.gz", std::ios::binary) << hostile::noise(4000, 3);
    std::ofstream(m_dir / "in/empty.gz", std::ios::binary);
    const auto outside = hostile::snapshot(program);
    for (const char* name : {"evil.tar", "cut.tar.gz", "random.tar.gz", "empty.gz"}) {
        SCOPED_TRACE(name);
        std::string message;
        EXPECT_FALSE(extract(m_dir / "in" / name, program / "Temp", message)) << message;
        EXPECT_FALSE(message.empty());
        auto after = hostile::snapshot(program);
        // Temp did not exist at the first snapshot, so names beginning with it are dropped before
        // comparing. Going on from the iterator erase() returns keeps the loop valid.
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind("Temp", 0) == 0 ? after.erase(it) : std::next(it);
        EXPECT_EQ(hostile::diff(outside, after), "");
    }
    // Temp is not emptied between archives, so this file from the first one has also outlived the
    // three failures after it.
    EXPECT_EQ(read_file(program / "Temp/fine"), "kept");
    std::string message;
    EXPECT_TRUE(extract(m_dir / "in/good.tar.gz", program / "Temp", message)) << message;
    EXPECT_EQ(read_file(program / "Temp/sub/b.txt"), "world");
}

TEST_F(ComponentFailureTest, ArchiveRemovedAfterMeasuringAndTempAsAFile) {
    const fs::path archive = m_dir / "in/Test.tar.gz";
    ASSERT_TRUE(pack(m_dir / "src", archive));
    {
        TzkArchieverTAR component(m_form.get());
        EXPECT_EQ(component.GetOriginalSize(wide(archive)), 10u);
    }
    fs::remove(archive);
    std::string message;
    EXPECT_FALSE(extract(archive, m_dir / "program/Temp", message)) << message;
    EXPECT_FALSE(fs::exists(m_dir / "program/Temp/a.txt"));

    // With a regular file in the folder's place, no path beneath it can be created. Packing must
    // fail without replacing that file or leaving another beside it.
    write_file(m_dir / "blocked/Temp", "a file named Temp");
    EXPECT_FALSE(pack(m_dir / "src", m_dir / "blocked/Temp/Test.tar.gz"));
    EXPECT_EQ(read_file(m_dir / "blocked/Temp"), "a file named Temp");
    EXPECT_EQ(all_names(m_dir / "blocked"), std::vector<std::string>{"Temp"});
}

} // namespace
