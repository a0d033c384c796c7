#include "win32/FileFind.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include "ForkedChild.h"
#include "Limits.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Found {
    DWORD attributes;
    std::uint64_t size;
};

class FileFind : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_root = m_dir.string();
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(m_root + "/" + name) << content;
    }
    // Every entry the search lists for FOLDER/PATTERN, by name.
    std::map<std::string, Found> list(const std::string& pattern) {
        std::map<std::string, Found> found;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/" + pattern).c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do {
            std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            found[win32::to_ansi(data.cFileName)] = Found{data.dwFileAttributes, size};
        } while (FindNextFileW(search, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_FALSE(FindNextFileW(search, &data));
        EXPECT_TRUE(FindClose(search));
        return found;
    }
    std::string m_root;
};

TEST_F(FileFind, ReportsAttributesAndSizesOfEveryKindOfEntry) {
    fs::create_directory(m_root + "/folder");
    write("plain.txt", "12345");
    write(".hidden", "ab");
    write("read-only.txt", "abc");
    chmod((m_root + "/read-only.txt").c_str(), 0444);
    write("name with spaces.txt", "");
    write("日本語の名前.txt", "x");
    write("...", "dots");
    fs::create_symlink("plain.txt", m_root + "/link-to-file");
    fs::create_directory_symlink("folder", m_root + "/link-to-folder");
    fs::create_symlink("nowhere", m_root + "/dangling");

    struct Expected {
        const char* name;
        DWORD attributes;
        std::uint64_t size;
    };
    const Expected expected[] = {
        {".", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"..", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"plain.txt", FILE_ATTRIBUTE_NORMAL, 5},
        {".hidden", FILE_ATTRIBUTE_HIDDEN, 2},
        {"read-only.txt", FILE_ATTRIBUTE_READONLY, 3},
        {"name with spaces.txt", FILE_ATTRIBUTE_NORMAL, 0},
        {"日本語の名前.txt", FILE_ATTRIBUTE_NORMAL, 1},
        {"...", FILE_ATTRIBUTE_HIDDEN, 4},
        {"link-to-file", FILE_ATTRIBUTE_REPARSE_POINT, 0},
        {"link-to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0},
        {"dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0},
    };
    for (const char* pattern : {"*.*", "*"}) {
        SCOPED_TRACE(pattern);
        auto found = list(pattern);
        EXPECT_EQ(found.size(), std::size(expected));
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(found.count(e.name));
            EXPECT_EQ(found[e.name].attributes, e.attributes);
            EXPECT_EQ(found[e.name].size, e.size);
        }
    }
}

TEST_F(FileFind, PatternsSelectNames) {
    write("a.txt", "");
    write("B.TXT", "");
    write("c.log", "");
    auto found = list("*.txt");
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.count("a.txt") && found.count("B.TXT"));
    EXPECT_EQ(list("?.log").size(), 1u);
    SetLastError(0);
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(win32::from_ansi(m_root + "/*.none").c_str(), &data),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileFind, FileOfMoreThanFourGigabytesReportsItsWholeSize) {
    const std::uint64_t size = 5ull * 1024 * 1024 * 1024 + 7;
    write("big.bin", "");
    fs::resize_file(m_root + "/big.bin", size); // sparse: takes no disk space
    EXPECT_EQ(list("*.*")["big.bin"].size, size);
}

// Large folders are read in batches whose statuses are taken on several threads: every entry
// must still come with its own attributes and size, whichever thread took them, also while
// another search runs at the same time and in a child process after fork.
class LargeFolder : public FileFind {
  protected:
    static constexpr int k_files = 700; // a few batches of names
    void SetUp() override {
        FileFind::SetUp();
        for (int i = 0; i < k_files; ++i)
            write("f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
        for (int i = 0; i < 40; ++i)
            fs::create_directory(m_root + "/d" + std::to_string(i));
        fs::create_directory_symlink("d0", m_root + "/to-folder");
        fs::create_symlink("f1", m_root + "/to-file");
    }
    // Empty when the listing is right, else what was wrong first.
    std::string check(const std::map<std::string, Found>& found) {
        if (found.size() != k_files + 40 + 2 + 2)
            return "listed " + std::to_string(found.size()) + " entries";
        for (int i = 0; i < k_files; ++i) {
            auto it = found.find("f" + std::to_string(i));
            if (it == found.end() || it->second.attributes != FILE_ATTRIBUTE_NORMAL ||
                it->second.size != static_cast<std::uint64_t>(i))
                return "f" + std::to_string(i) + " is wrong";
        }
        for (int i = 0; i < 40; ++i)
            if (found.at("d" + std::to_string(i)).attributes != FILE_ATTRIBUTE_DIRECTORY)
                return "d" + std::to_string(i) + " is not a folder";
        if (found.at("to-folder").attributes !=
                (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY) ||
            found.at("to-file").attributes != FILE_ATTRIBUTE_REPARSE_POINT)
            return "a link is wrong";
        return {};
    }
};

TEST_F(LargeFolder, ListsEveryEntryWithItsOwnStatus) {
    EXPECT_EQ(check(list("*.*")), "");
    auto some = list("f1*");
    EXPECT_EQ(some.size(), 111u); // f1, f10..f19, f100..f199
    EXPECT_EQ(some["f150"].size, 150u);
}

TEST_F(LargeFolder, SearchesAtTheSameTimeEachGetTheirOwn) {
    std::string errors[4];
    std::vector<std::thread> threads;
    for (auto& error : errors)
        threads.emplace_back([&] {
            for (int round = 0; round < 20 && error.empty(); ++round)
                error = check(list("*.*"));
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& error : errors)
        EXPECT_EQ(error, "");
}

// Each fork comes while helpers may still be reading the subfolders the listing before it met.
TEST_F(LargeFolder, ChildProcessAfterForkListsAlone) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(check(list("*.*")), ""); // the helpers are running in this process now
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20); // a search waiting for something of a helper the child lacks would hang
            _exit(check(list("*.*")).empty() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A walk that goes into each folder while the search of the one above is open, as the
// program's size walk does, finds most folders listed ahead by helper threads (with 4 cores or
// more): what it is given must be what the folders hold now, and a listing read ahead but not
// taken must never reach a later walk.
class Tree : public FileFind {
  protected:
    // 3 levels of 4 folders, each with files of sizes of their own and a link to a folder;
    // one folder with more names than a search reads at a time, with folders among them, and
    // one with more names than the helpers read ahead, which its search lists itself.
    void SetUp() override {
        FileFind::SetUp();
        make(m_root, 0);
        make_wide(m_root + "/a/wide", 600);
        make_wide(m_root + "/c/vast", 4200);
    }
    static void make_wide(const std::string& wide, int files) {
        fs::create_directory(wide);
        for (int i = 0; i < files; ++i)
            std::ofstream(wide + "/n" + std::to_string(i)) << std::string(i % 7, 'w');
        for (int i = 0; i < 5; ++i) {
            fs::create_directory(wide + "/sub" + std::to_string(i));
            std::ofstream(wide + "/sub" + std::to_string(i) + "/f") << std::string(i, 's');
        }
    }
    void make(const std::string& folder, int depth) {
        for (int i = 0; i < 3; ++i)
            std::ofstream(folder + "/f" + std::to_string(i))
                << std::string(static_cast<std::size_t>(depth * 10 + i), 'x');
        fs::create_directory_symlink(".", folder + "/loop");
        if (depth == 3)
            return;
        for (char c : std::string("abcd")) {
            fs::create_directory(folder + "/" + c);
            make(folder + "/" + c, depth + 1);
        }
    }
    // What a walk should give: every entry below the root by its path, with its size (of files)
    // and whether it is a folder (links are not followed).
    std::map<std::string, Found> expected() {
        std::map<std::string, Found> entries;
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            auto status = entry.symlink_status();
            std::string path = entry.path().string().substr(m_root.size());
            DWORD attributes = fs::is_symlink(status)
                                   ? FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY
                               : fs::is_directory(status) ? FILE_ATTRIBUTE_DIRECTORY
                                                          : FILE_ATTRIBUTE_NORMAL;
            std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(entry.path()) : 0;
            entries[path] = Found{attributes, size};
        }
        return entries;
    }
    // Walks `folder` (below the root) as the program does, but into no folder named `skip`.
    static void walk(const std::string& root, const std::string& folder,
                     std::map<std::string, Found>& found, const std::string& skip = "") {
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(win32::from_ansi(root + folder + "/*.*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return;
        do {
            std::string name = win32::to_ansi(data.cFileName);
            if (name == "." || name == "..")
                continue;
            std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            found[folder + "/" + name] = Found{data.dwFileAttributes, size};
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && name != skip)
                walk(root, folder + "/" + name, found, skip);
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    std::map<std::string, Found> walk(const std::string& skip = "") {
        std::map<std::string, Found> found;
        walk(m_root, "", found, skip);
        return found;
    }
    // Empty when the walk gave what the tree holds, else the first difference.
    static std::string compare(const std::map<std::string, Found>& found,
                               const std::map<std::string, Found>& wanted) {
        for (const auto& [path, entry] : wanted) {
            auto it = found.find(path);
            if (it == found.end())
                return path + " is missing";
            if (it->second.attributes != entry.attributes || it->second.size != entry.size)
                return path + " has the attributes " + std::to_string(it->second.attributes) +
                       " and the size " + std::to_string(it->second.size);
        }
        for (const auto& [path, entry] : found)
            if (!wanted.count(path))
                return path + " is listed but is not there";
        return {};
    }
};

TEST_F(Tree, WalksGiveEveryEntryAlsoSideBySide) {
    auto wanted = expected();
    // 85 folders of 3 files and a link, 84 of them inside others, the wide one's 610 and the
    // vast one's 4210.
    ASSERT_EQ(wanted.size(), 85u * 4 + 84 + (1 + 605 + 5) + (1 + 4205 + 5));
    EXPECT_EQ(compare(walk(), wanted), "");
    std::string errors[4];
    std::vector<std::thread> threads;
    for (auto& error : errors)
        threads.emplace_back([&] {
            for (int round = 0; round < 5 && error.empty(); ++round)
                error = compare(walk(), wanted);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& error : errors)
        EXPECT_EQ(error, "");
}

// The program's size walk under the process's limits, in a child that makes the helpers
// itself: with no thread that can start the search lists every folder itself, with few
// descriptors or little address space the helpers read what they can; the walk gives the
// tree all the same.
TEST_F(Tree, WalksUnderLimitsGiveEveryEntry) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    const auto wanted = expected();
    const test_support::Held cases[] = {
        {test_support::Limit::Descriptors, 24},
        {test_support::Limit::AddressSpace, test_support::mapped_now() + (32u << 20)},
        {test_support::Limit::Threads, 0}, // last: its child runs as nobody
    };
    for (const auto& held : cases) {
        SCOPED_TRACE(static_cast<int>(held.limit));
        if (!test_support::cannot_hold(held).empty())
            continue;
        if (held.limit == test_support::Limit::Threads)
            test_support::open_to_nobody(m_root);
        std::string how;
        int code = test_support::run_held(
            held,
            [&] {
                alarm(20); // a search waiting for a helper that never started would hang
                std::string difference = compare(walk(), wanted);
                if (!difference.empty())
                    std::fprintf(stderr, "%s\n", difference.c_str());
                return difference.empty() ? 0 : 1;
            },
            &how);
        EXPECT_EQ(code, 0) << how;
    }
}

TEST_F(Tree, LaterWalkSeesWhatChangedSince) {
    // Folders named "b" are not gone into: their listings were read ahead and not taken.
    auto first = walk("b");
    EXPECT_FALSE(first.count("/b/a"));
    EXPECT_TRUE(first.count("/a/b"));
    std::ofstream(m_root + "/b/a/new") << "12345";
    std::ofstream(m_root + "/a/b/f0", std::ios::app) << "more";
    fs::remove_all(m_root + "/c/d");
    fs::create_directory(m_root + "/c/d");
    fs::remove(m_root + "/a/wide/sub3/f");
    EXPECT_EQ(compare(walk(), expected()), "");
}

TEST_F(Tree, FolderListedAheadLongerAgoIsListedAgain) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    while (FindNextFileW(search, &data)) {
    }
    // The walk's helpers have listed a, b, c and d by now; a second later they change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::ofstream(m_root + "/a/late") << "123";
    std::map<std::string, Found> found;
    walk(m_root, "/a", found);
    FindClose(search);
    ASSERT_TRUE(found.count("/a/late"));
    EXPECT_EQ(found["/a/late"].size, 3u);
}

// A name that is not UTF-8 comes back as it is on disk, so that a walk can search inside it.
TEST_F(FileFind, FolderWhoseNameIsNotUtf8CanBeSearchedByTheNameListed) {
    const std::string name = "caf\xE9 \xFF";
    fs::create_directory(m_root + "/" + name);
    write(name + "/inside", "12345");
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/caf*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::u16string listed = data.cFileName;
    FindClose(search);
    EXPECT_EQ(win32::to_ansi(listed), name);
    auto inside = list(win32::to_ansi(listed) + "/*.*");
    ASSERT_EQ(inside.count("inside"), 1u);
    EXPECT_EQ(inside["inside"].size, 5u);
    search = FindFirstFileW((win32::from_ansi(m_root + "/") + listed + u"/*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A walk that keeps a search open for every folder on its path, as the program's does: in a
// chain of 3000 folders the paths outgrow what the system takes whole (4096 bytes) and the
// open searches outnumber the descriptors the process may have; every folder is listed still.
TEST_F(FileFind, DeepChainIsWalkedWithASearchOpenForEveryLevel) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    constexpr int k_depth = 3000;
    int folder = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < k_depth; ++level) {
        ASSERT_EQ(mkdirat(folder, "d", 0755), 0);
        int child = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = child;
        ASSERT_GE(folder, 0);
    }
    int file = openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(file, "12345", 5), 5);
    close(file);
    close(folder);
    pid_t child = fork();
    if (child == 0) {
        rlimit files{256, 256};
        setrlimit(RLIMIT_NOFILE, &files);
        std::vector<HANDLE> searches;
        std::size_t descriptors = open_descriptors();
        std::u16string base = win32::from_ansi(m_root + "/");
        int levels = 0;
        std::uint64_t total = 0;
        for (bool deeper = true; deeper; ++levels) {
            WIN32_FIND_DATAW data;
            HANDLE search = FindFirstFileW((base + u"*.*").c_str(), &data);
            if (search == INVALID_HANDLE_VALUE)
                _exit(10 + (levels > 2000 ? 1 : 0));
            searches.push_back(search);
            deeper = false;
            do {
                std::u16string name = data.cFileName;
                deeper = deeper || name == u"d";
                if (name == u"f")
                    total += data.nFileSizeLow;
            } while (FindNextFileW(search, &data));
            base += u"d/";
        }
        for (HANDLE search : searches)
            FindClose(search);
        if (open_descriptors() != descriptors)
            _exit(3);
        _exit(levels == k_depth + 1 && total == 5 ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a folder could not be searched; 11: one deeper "
                                         "than 2000 levels; 2: entries missing; 3: descriptors "
                                         "left open";
    // GNU rm takes the chain apart without a descriptor for every level.
    EXPECT_EQ(std::system(("rm -rf '" + m_root + "/d'").c_str()), 0);
}

TEST_F(FileFind, MissingFolderFailsToBegin) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/missing/*.*").c_str(), &data);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileFind, UnreadableFolderFailsToBegin) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    fs::create_directory(m_root + "/closed");
    write("closed/inside", "x");
    chmod((m_root + "/closed").c_str(), 0000);
    chmod(m_root.c_str(), 0711);
    // Root reads any folder, so the search runs in a child process as an ordinary user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/closed/*.*").c_str(), &data);
        _exit(search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileFind, CloseIsAlwaysSafe) {
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(FindClose(nullptr));
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
