// Listing: TarOpenArchive, TarFindFirst/TarFindNext in archive order with their sizes,
// several archives at once, handles that are not open, and one handle from several threads.
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace tar32_test;

namespace {

class ListingTest : public TempDirTest {
  protected:
    // A copy of what one entry reported, kept because the same info structure is filled again by
    // the following call.
    struct Listed {
        std::string name;
        uint32_t size;
        uint64_t size64;
    };
    // Runs one whole search and returns its entries in the order they came. The loop stops at the
    // first negative result, so the end of the archive and an error look alike here; callers
    // therefore check how many entries they got. The default pattern also takes names without a
    // dot, such as "l" and "hard".
    static std::vector<Listed> list(TAR32_HARC handle, const char* pattern = "*.*") {
        std::vector<Listed> entries;
        TArcEntryInfo info{};
        for (int32_t r = TarFindFirst(handle, pattern, &info); r >= 0;
             r = TarFindNext(handle, &info))
            entries.push_back({info.FileName, info.OriginalSize, info.Size64});
        return entries;
    }
};

TEST_F(ListingTest, EveryEntryInArchiveOrderWithItsSize) {
    write_file(m_dir / "src/b.txt", std::string(1234, 'b'));
    write_file(m_dir / "src/a/日本.txt", std::string(99, 'a'));
    fs::create_symlink("b.txt", m_dir / "src/l");
    fs::create_hard_link(m_dir / "src/b.txt", m_dir / "src/hard");
    // With --no-recursion the folder "a" adds just its own entry, so the archive holds exactly the
    // five names in the order of the command line. "hard" comes after "b.txt" and is thus stored
    // as a link to it, without data.
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") +
                    " && tar --no-recursion -czf ../x.tgz b.txt a a/日本.txt l hard"),
              0);
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "x.tgz").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    auto entries = list(handle);
    ASSERT_EQ(entries.size(), 5u);
    // A folder's name ends in a slash. Folders, symbolic links and the second name of a
    // hard-linked file have size 0.
    const char* names[] = {"b.txt", "a/", "a/日本.txt", "l", "hard"};
    uint32_t sizes[] = {1234, 0, 99, 0, 0};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].size, sizes[i]);
    }
    // Listing again starts from the beginning; a pattern selects by name.
    EXPECT_EQ(list(handle).size(), 5u);
    // The two are "b.txt" and "a/日本.txt": the pattern also reaches files inside folders.
    EXPECT_EQ(list(handle, "*.txt").size(), 2u);
    EXPECT_EQ(TarCloseArchive(handle), 0);
}

TEST_F(ListingTest, HugeEntriesReportAllOnesAndSingleFilesTheirTrueSize) {
    fs::create_directories(m_dir / "src");
    // Both files are one hole, and -S stores holes as a map instead of gigabytes of zeros. The
    // sizes expected below are thus those of the files, not of the bytes stored for them.
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && truncate -s 4294967296 big && " +
                    "truncate -s 4294967295 just-under && tar -cSzf ../big.tgz big just-under"),
              0);
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "big.tgz").c_str(), 0);
    ASSERT_NE(handle, 0u);
    auto entries = list(handle);
    ASSERT_EQ(entries.size(), 2u);
    // 4294967296 is 2^32, one more than 32 bits hold, so the small field reports all ones and the
    // 64-bit field carries the true size.
    EXPECT_EQ(entries[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(entries[0].size64, 4294967296ull);
    // 4294967295 is 2^32 - 1, which fits and is itself all ones: the small field alone cannot tell
    // this file from a larger one.
    EXPECT_EQ(entries[1].size, 0xFFFFFFFFu);
    TarCloseArchive(handle);

    // gzip's own length field holds only 32 bits: the size comes from the data itself.
    write_file(m_dir / "data", std::string(300000, 'z'));
    ASSERT_EQ(shell("gzip -c " + sh(m_dir / "data") + " > " + sh(m_dir / "data.gz")), 0);
    handle = TarOpenArchive(nullptr, (m_dir / "data.gz").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    entries = list(handle);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "data");
    EXPECT_EQ(entries[0].size, 300000u);
    TarCloseArchive(handle);
}

TEST_F(ListingTest, SeveralArchivesAtOnceAndHandlesThatAreNotOpen) {
    write_file(m_dir / "src/one", "1");
    write_file(m_dir / "src/two", "22");
    ASSERT_EQ(
        shell("cd " + sh(m_dir / "src") + " && tar -cf ../1.tar one && tar -cjf ../2.tbz two"), 0);
    TAR32_HARC first = TarOpenArchive(nullptr, (m_dir / "1.tar").c_str(), TAR32_OPEN_READ);
    TAR32_HARC second = TarOpenArchive(nullptr, (m_dir / "2.tbz").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);
    // Each handle keeps its own position: both searches are started before either goes on, and
    // ending and closing the first must not disturb the second.
    TArcEntryInfo a{}, b{};
    ASSERT_EQ(TarFindFirst(first, "*.*", &a), 0);
    ASSERT_EQ(TarFindFirst(second, "*.*", &b), 0);
    EXPECT_STREQ(a.FileName, "one");
    EXPECT_STREQ(b.FileName, "two");
    EXPECT_EQ(b.OriginalSize, 2u);
    EXPECT_LT(TarFindNext(first, &a), 0);
    EXPECT_EQ(TarCloseArchive(first), 0);
    // A closed handle, and one that was never opened, give negative results.
    for (TAR32_HARC bad : {first, TAR32_HARC{0}, TAR32_HARC{0xDEADBEEF}}) {
        // The second archive stays open throughout, so a bad handle must be refused even while
        // another is valid. Zero is also what a failed open returns.
        SCOPED_TRACE(bad);
        EXPECT_LT(TarFindFirst(bad, "*.*", &a), 0);
        EXPECT_LT(TarFindNext(bad, &a), 0);
        EXPECT_LT(TarCloseArchive(bad), 0);
    }
    EXPECT_LT(TarFindNext(second, &b), 0);
    EXPECT_EQ(TarCloseArchive(second), 0);
}

TEST_F(ListingTest, FindNextBeforeAnySearchEndsItAndTheSearchStillStartsAtTheFirst) {
    write_file(m_dir / "src/one", "1");
    write_file(m_dir / "src/two", "22");
    for (const char* make : {"tar -cf ../a.tar one two", "zip -q ../a.zip one two"}) {
        SCOPED_TRACE(make);
        ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && rm -f ../a.* && " + make), 0);
        // Only a command that begins with "zip" makes a.zip; the other round opens a.tar.
        fs::path archive = m_dir / (std::string(make).find("zip") == 0 ? "a.zip" : "a.tar");
        TAR32_HARC handle = TarOpenArchive(nullptr, archive.c_str(), TAR32_OPEN_READ);
        ASSERT_NE(handle, 0u);
        TArcEntryInfo info{};
        // Asked twice, since the first call must neither start a search nor use up an entry:
        // TarFindFirst below still gives "one".
        EXPECT_EQ(TarFindNext(handle, &info), TAR32_FIND_END);
        EXPECT_EQ(TarFindNext(handle, &info), TAR32_FIND_END);
        ASSERT_EQ(TarFindFirst(handle, "*.*", &info), 0);
        EXPECT_STREQ(info.FileName, "one");
        ASSERT_EQ(TarFindNext(handle, &info), 0);
        EXPECT_STREQ(info.FileName, "two");
        EXPECT_EQ(TarFindNext(handle, &info), TAR32_FIND_END);
        EXPECT_EQ(TarCloseArchive(handle), 0);
    }
}

// Calls on one handle from several threads at once run one at a time; a close while they run
// takes the handle away, and the calls still running end as they would have.
TEST_F(ListingTest, OneHandleUsedFromManyThreadsAtOnce) {
    for (int i = 0; i < 200; ++i)
        write_file(m_dir / "src" / ("f" + std::to_string(i)), std::string(i, 'x'));
    for (const char* make : {"tar -czf ../a.tgz .", "zip -q -r ../a.zip ."}) {
        SCOPED_TRACE(make);
        ASSERT_EQ(shell("cd " + sh(m_dir / "src") + " && " + make), 0);
    }
    for (const char* name : {"a.tgz", "a.zip"}) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 20; ++round) {
            TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / name).c_str(), TAR32_OPEN_READ);
            ASSERT_NE(handle, 0u);
            std::atomic<int> bad{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 6; ++t) {
                // The thread number is captured by value because the loop changes it while the
                // threads run. The handle and the counter are shared; each thread fills an info of
                // its own.
                threads.emplace_back([&, t] {
                    TArcEntryInfo info{};
                    for (int call = 0; call < 150; ++call) {
                        // The restarts are staggered: thread 0 starts the search anew at calls 0,
                        // 50 and 100, thread 1 at calls 49, 99 and 149. In between, all of them
                        // advance the same search.
                        int32_t r = (call + t) % 50 == 0 ? TarFindFirst(handle, "*", &info)
                                                         : TarFindNext(handle, &info);
                        if (r == 0 && info.FileName[0] == '\0')
                            ++bad;
                        // Negative results down to TAR32_FIND_ERROR are accepted, as the search
                        // may run out or the handle be closed at any moment.
                        if (r < TAR32_FIND_ERROR)
                            ++bad;
                    }
                });
            }
            threads.emplace_back([&] {
                // The delay goes through 0, 200, 400, 600 and 800 microseconds, so over the rounds
                // the close falls at different points of the other threads' work.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
                TarCloseArchive(handle);
            });
            // The threads refer to this round's handle and counter, so all must end before these
            // go out of scope.
            for (auto& thread : threads)
                thread.join();
            EXPECT_EQ(bad.load(), 0);
            TArcEntryInfo info{};
            EXPECT_EQ(TarFindNext(handle, &info), TAR32_FIND_BAD_HANDLE);
        }
    }
}

TEST_F(ListingTest, OpensOnlyWhatExtractionReads) {
    write_file(m_dir / "text", "plain text is no archive");
    write_file(m_dir / "empty", "");
    for (const char* name : {"text", "empty", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TarOpenArchive(nullptr, (m_dir / name).c_str(), TAR32_OPEN_READ), 0u);
    }
    // A null path gives the same zero handle as a file that cannot be opened.
    EXPECT_EQ(TarOpenArchive(nullptr, nullptr, TAR32_OPEN_READ), 0u);
}

} // namespace

namespace {

class BrokenListingTest : public TempDirTest {};

TEST_F(BrokenListingTest, ACorruptArchiveEndsTheEnumerationWithANegativeResult) {
    write_file(m_dir / "src/a", std::string(20000, 'a'));
    write_file(m_dir / "src/b", std::string(20000, 'b'));
    // In the whole archive "a" takes a header of 512 bytes and its 20000 bytes padded to 20480,
    // 20992 in all. Cutting at 21000 keeps "a" complete and leaves 8 bytes of the header of "b".
    ASSERT_EQ(shell("cd " + sh(m_dir / "src") +
                    " && tar -cf ../x.tar a b && head -c 21000 ../x.tar > ../cut.tar"),
              0);
    TAR32_HARC handle = TarOpenArchive(nullptr, (m_dir / "cut.tar").c_str(), TAR32_OPEN_READ);
    ASSERT_NE(handle, 0u);
    TArcEntryInfo info{};
    EXPECT_EQ(TarFindFirst(handle, "*.*", &info), 0);
    EXPECT_STREQ(info.FileName, "a");
    // The broken header is reached only here, after a good first entry. The second call checks
    // that the failure lasts and the search does not resume.
    EXPECT_LT(TarFindNext(handle, &info), 0);
    EXPECT_LT(TarFindNext(handle, &info), 0);
    EXPECT_EQ(TarCloseArchive(handle), 0);
}

} // namespace
