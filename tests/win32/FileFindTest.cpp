#include "win32/FileFind.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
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

class FileFind : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/win32-find-XXXXXX";
        m_root = mkdtemp(pattern);
    }
    void TearDown() override {
        chmod(m_root.c_str(), 0700);
        fs::remove_all(m_root);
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

TEST_F(LargeFolder, ChildProcessAfterForkListsAlone) {
    ASSERT_EQ(check(list("*.*")), ""); // the helpers are running in this process now
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20); // a search waiting for helpers the child does not have would hang
        _exit(check(list("*.*")).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileFind, MissingFolderFailsToBegin) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(win32::from_ansi(m_root + "/missing/*.*").c_str(), &data);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileFind, UnreadableFolderFailsToBegin) {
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
