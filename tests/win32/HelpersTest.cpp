// The directory search's helper threads belong to the process: they stop when it exits, also
// in a child process after fork, and when a copy of the layer is unloaded.
#include "ForkedChild.h"
#include "win32/CodePage.h"
#include "win32/FileFind.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using FindFirst = HANDLE(WINAPI*)(LPCWSTR, LPWIN32_FIND_DATAW);
using FindNext = BOOL(WINAPI*)(HANDLE, LPWIN32_FIND_DATAW);
using Close = BOOL(WINAPI*)(HANDLE);

std::size_t threads_now() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class Helpers : public testing::Test {
  protected:
    // Folders of enough names for their statuses to be shared out and read ahead, the root
    // too (it is never read ahead).
    void SetUp() override {
        char pattern[] = "/tmp/win32-helpers-XXXXXX";
        m_root = mkdtemp(pattern);
        for (int i = 0; i < 40; ++i)
            std::ofstream(m_root + "/f" + std::to_string(i)) << i;
        for (int folder = 0; folder < 8; ++folder) {
            std::string path = m_root + "/d" + std::to_string(folder);
            fs::create_directory(path);
            for (int i = 0; i < 100; ++i)
                std::ofstream(path + "/f" + std::to_string(i)) << i;
        }
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Walks the root and its folders as the program's size walk does; the entries found.
    int walk(FindFirst first, FindNext next, Close close) {
        int found = 0;
        WIN32_FIND_DATAW data;
        HANDLE root = first(win32::from_ansi(m_root + "/*.*").c_str(), &data);
        if (root == INVALID_HANDLE_VALUE)
            return -1;
        do {
            std::string name = win32::to_ansi(data.cFileName);
            if (name == "." || name == ".." || !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            HANDLE inner = first(win32::from_ansi(m_root + "/" + name + "/*.*").c_str(), &data);
            if (inner == INVALID_HANDLE_VALUE)
                return -1;
            do
                ++found;
            while (next(inner, &data));
            close(inner);
        } while (next(root, &data));
        close(root);
        return found;
    }
    int walk() { return walk(&FindFirstFileW, &FindNextFileW, &FindClose); }

    std::string m_root;
};

// A child that uses the search and ends with exit(), so that the process's static objects are
// destroyed: the helpers it started stop and are joined; those it inherited from its parent
// are not there to join.
TEST_F(Helpers, AChildProcessEndsAtExitWithItsOwnOrItsParentsHelpers) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    for (bool parent_searched : {false, true}) {
        SCOPED_TRACE(parent_searched ? "the parent searched first" : "only the child searched");
        if (parent_searched) {
            ASSERT_EQ(walk(), 8 * 102);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20); // a join that waits for a helper that never ends would hang
            std::exit(walk() == 8 * 102 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the child did not end: " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A copy of the layer loaded and unloaded again: its helpers stop before its code goes.
TEST_F(Helpers, UnloadingTheLayerStopsItsHelpers) {
    std::string copy = m_root + "/libwin32-copy.so";
    fs::copy_file(WIN32_LIBRARY, copy);
    std::thread([] {}).join(); // a thread sanitizer's own thread starts with the first thread
    const std::size_t before = threads_now();
    void* layer = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer, nullptr) << dlerror();
    auto first = reinterpret_cast<FindFirst>(dlsym(layer, "FindFirstFileW"));
    auto next = reinterpret_cast<FindNext>(dlsym(layer, "FindNextFileW"));
    auto close = reinterpret_cast<Close>(dlsym(layer, "FindClose"));
    ASSERT_TRUE(first && next && close);
    EXPECT_EQ(walk(first, next, close), 8 * 102);
    if (sysconf(_SC_NPROCESSORS_ONLN) > 1) {
        EXPECT_GT(threads_now(), before);
    }
    ASSERT_EQ(dlclose(layer), 0);
    EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(threads_now(), before);
}

} // namespace
