/*
 * Checks the path of the running program, whole and cut short, and the creation of nested folders
 * with the distinct codes for what cannot be created. Paths are built as UTF-8 and converted at
 * the call.
 */
#include "win32/Paths.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Paths, ModuleFileNameIsTheRunningProgram) {
    WCHAR buffer[4096];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    ASSERT_GT(length, 0u);
    // The length leaves out the terminator, which is checked separately below.
    EXPECT_EQ(fs::path(win32::to_ansi(std::u16string_view(buffer, length))),
              fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(buffer[length], u'\0');
}

TEST(Paths, ModuleFileNameIsCutToTheBuffer) {
    WCHAR buffer[8];
    SetLastError(0);
    // A cut result returns the full buffer size: of 8 units, 7 hold characters and the last is the
    // terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[7], u'\0');
    EXPECT_EQ(std::u16string(buffer).size(), 7u);
}

class CreateDirectory : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_root = m_dir.string();
    }
    int create(const std::string& path) {
        return SHCreateDirectoryExW(nullptr, win32::from_ansi(path).c_str(), nullptr);
    }
    std::string m_root;
};

TEST_F(CreateDirectory, CreatesEveryMissingParent) {
    std::string deep = m_root + "/a/b c/日本語/d/";
    EXPECT_EQ(create(deep), static_cast<int>(ERROR_SUCCESS));
    EXPECT_TRUE(fs::is_directory(deep));
    // A folder already there and a file in the way, tested below, give different codes, so a
    // caller can accept the first and refuse the second.
    EXPECT_EQ(create(deep), static_cast<int>(ERROR_ALREADY_EXISTS));
}

TEST_F(CreateDirectory, RefusesWhatItCannotCreate) {
    std::ofstream(m_root + "/file") << "x";
    EXPECT_EQ(create(m_root + "/file"), static_cast<int>(ERROR_FILE_EXISTS));
    // Here the file stands where a parent folder is needed, and the code is the same as for the
    // file itself.
    EXPECT_EQ(create(m_root + "/file/sub"), static_cast<int>(ERROR_FILE_EXISTS));
    EXPECT_EQ(create(""), static_cast<int>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(create("relative/path"), static_cast<int>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, nullptr, nullptr),
              static_cast<int>(ERROR_BAD_PATHNAME));
}

} // namespace
