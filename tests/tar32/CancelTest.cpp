// Stopping: an owner window that answers a progress notification with a value that is not 0
// stops the command, which removes what it was writing and keeps what was complete; a listing
// is stopped by closing its handle from another thread.
#include "TestSupport.h"

#include "win32/Messages.h"

#include <atomic>
#include <thread>

using namespace tar32_test;

namespace {

// Answers every notification from the `stop_at`-th on with 1: stop.
class StoppingWindow : public win32::MessageTarget {
  public:
    LRESULT window_proc(UINT msg, WPARAM /*wparam*/, LPARAM lparam) override {
        if (msg != RegisterWindowMessageW(u"wm_arcextract"))
            return 0;
        total += reinterpret_cast<const TArcProgressInfo*>(lparam)->WriteSize;
        return ++notifications >= stop_at ? 1 : 0;
    }
    int stop_at = 1;
    int notifications = 0;
    uint64_t total = 0;
};

class CancelTest : public OwnerWindowTest<StoppingWindow> {
  protected:
    void SetUp() override {
        OwnerWindowTest::SetUp();
        TarSetOwnerWindow(m_window);
    }

    // Files "1-before", a large one "2-large" of `large` bytes (zeros, reserved but never
    // written: read as data), "3-after".
    fs::path make_tree(uint64_t large) {
        const fs::path src = m_dir / "src";
        write_file(src / "1-before", "before");
        EXPECT_TRUE(make_reserved_file(src / "2-large", large));
        write_file(src / "3-after", "after");
        return src;
    }

    void expect_no_temporaries(const fs::path& folder) {
        for (const auto& name : all_names(folder))
            EXPECT_EQ(name.find(".tar32-"), std::string::npos) << "left behind: " << name;
    }
};

TEST_F(CancelTest, APackStopsAndKeepsTheOlderArchive) {
    const fs::path src = make_tree(2ull << 30);
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    write_file(archive, "the older archive");

    auto result = run_tar(pack_line(archive, src));

    EXPECT_EQ(result.code, TAR32_ERROR_CANCELLED) << result.text;
    EXPECT_NE(result.text.find("cancelled"), std::string::npos) << result.text;
    EXPECT_LT(m_target.total, 1ull << 30) << "stopped long before the end";
    EXPECT_EQ(read_file(archive), "the older archive");
    EXPECT_EQ(all_names(archive.parent_path()), std::vector<std::string>{"Test.tar.gz"});
}

// Each archive holds the tree of make_tree; the large entry is being written when the stop
// comes: it is removed, the entry before it stays, the one after it is never made.
TEST_F(CancelTest, AnExtractionStopsInTheEntryItWrites) {
    const fs::path src = make_tree(256ull << 20);
    struct Case {
        const char* archive;
        const char* make; // run in src
    } cases[] = {
        {"a.tar.gz", "tar -czf ../a.tar.gz 1-before 2-large 3-after"},
        {"a.tar", "tar -cf ../a.tar 1-before 2-large 3-after"},
        {"a.zip", "zip -q ../a.zip 1-before 2-large 3-after"},
        {"a.7z", "7z a -bd -bso0 -mx=1 ../a.7z 1-before 2-large 3-after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(shell("cd " + sh(src) + " && " + c.make), 0);
        const fs::path dest = m_dir / "dest" / c.archive;
        m_target = StoppingWindow{};

        auto result = run_tar(extract_line(m_dir / c.archive, dest));

        EXPECT_EQ(result.code, TAR32_ERROR_CANCELLED) << result.text;
        EXPECT_NE(result.text.find("cancelled after extracting"), std::string::npos) << result.text;
        EXPECT_EQ(all_names(dest), std::vector<std::string>{"1-before"});
        EXPECT_EQ(read_file(dest / "1-before"), "before");
        fs::remove(m_dir / c.archive);
    }
}

TEST_F(CancelTest, ASingleCompressedFileStopsAndLeavesNothing) {
    // Gzip members joined are one stream, here of 1 GiB of zeros.
    ASSERT_EQ(shell("cd " + sh(m_dir) +
                    " && python3 -c \"\n"
                    "import gzip\n"
                    "zeros = gzip.compress(bytes(1 << 26), 1)\n"
                    "open('zeros.gz', 'wb').write(zeros * 16)\n"
                    "\""),
              0);
    const fs::path dest = m_dir / "dest";

    auto result = run_tar(extract_line(m_dir / "zeros.gz", dest));

    EXPECT_EQ(result.code, TAR32_ERROR_CANCELLED) << result.text;
    EXPECT_EQ(all_names(dest), std::vector<std::string>{});
}

// Entries without data move no bytes: the stop is heard all the same.
TEST_F(CancelTest, APackOfEmptyFilesStops) {
    const fs::path src = m_dir / "src";
    fs::create_directories(src);
    ASSERT_EQ(shell("cd " + sh(src) + " && seq 1 60000 | xargs touch"), 0);
    const fs::path archive = m_dir / "Temp/Test.tar.gz";
    fs::create_directories(archive.parent_path());

    auto result = run_tar(pack_line(archive, src));

    EXPECT_EQ(result.code, TAR32_ERROR_CANCELLED) << result.text;
    EXPECT_GE(m_target.notifications, 1);
    EXPECT_FALSE(fs::exists(archive));
    expect_no_temporaries(archive.parent_path());
}

// The search reads through the large entry to find the next header; the handle is closed
// meanwhile, and the search ends without the entry after it.
TEST_F(CancelTest, ClosingTheHandleEndsASearchRunningOnAnotherThread) {
    const fs::path archive = m_dir / "a.tar.gz";
    // The large entry's zeros are one gzip member many times (members joined are one stream).
    ASSERT_EQ(shell("cd " + sh(m_dir) +
                    " && python3 -c \"\n"
                    "import gzip, io, tarfile\n"
                    "def header(name, size):\n"
                    "    i = tarfile.TarInfo(name); i.size = size\n"
                    "    return i.tobuf(tarfile.GNU_FORMAT)\n"
                    "zeros = gzip.compress(bytes(1 << 26), 1)\n"
                    "with open('a.tar.gz', 'wb') as out:\n"
                    "    out.write(gzip.compress(header('large', 128 << 26)))\n"
                    "    for _ in range(128): out.write(zeros)\n"
                    "    out.write(gzip.compress(header('after', 0) + bytes(1024)))\n"
                    "\""),
              0);
    TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo info{};
    ASSERT_EQ(TarFindFirst(handle, "*.*", &info), 0);
    EXPECT_STREQ(info.FileName, "large");
    std::atomic<int32_t> next{1};
    std::thread search([&] {
        TArcEntryInfo later{};
        next = TarFindNext(handle, &later);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(TarCloseArchive(handle), 0);
    search.join();
    EXPECT_EQ(next.load(), TAR32_FIND_END);
}

} // namespace
