// The patterns of the directory search: '*' and '?' as wildcards, case ignored, a leading '.'
// an ordinary character, and every other character, '[' and '\' too, standing for itself.
#include "win32/CodePage.h"
#include "win32/Errors.h"
#include "win32/FileFind.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <set>
#include <string>

namespace {

class FilePattern : public test_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* name : {"a.txt", "B.TXT", "ab.txt", "c.log", "noext", ".hidden.txt",
                                 "a[1].txt", "a1.txt", "back\\slash.txt", "x.tar.gz", "日本.txt"})
            std::ofstream(m_dir / name) << "";
    }
    // The names the search gives for PATTERN in the test's folder; empty when none matches,
    // with the last error ERROR_FILE_NOT_FOUND.
    std::set<std::string> find(const std::string& pattern) {
        std::set<std::string> found;
        WIN32_FIND_DATAW data;
        HANDLE search =
            FindFirstFileW(win32::from_ansi(m_dir.string() + "/" + pattern).c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
            return found;
        }
        do
            found.insert(win32::to_ansi(data.cFileName));
        while (FindNextFileW(search, &data));
        FindClose(search);
        return found;
    }
};

TEST_F(FilePattern, SelectsNamesAsTheProgramWritesPatterns) {
    const std::set<std::string> every = {
        ".",           "..",       "a.txt",  "B.TXT",           "ab.txt",   "c.log",   "noext",
        ".hidden.txt", "a[1].txt", "a1.txt", "back\\slash.txt", "x.tar.gz", "日本.txt"};
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"*.*", every}, // every name, also one without a '.'
        {"*", every},
        {"*.txt",
         {"a.txt", "B.TXT", "ab.txt", ".hidden.txt", "a[1].txt", "a1.txt", "back\\slash.txt",
          "日本.txt"}},
        {"?.txt", {"a.txt", "B.TXT"}},
        {"A*.TXT", {"a.txt", "ab.txt", "a[1].txt", "a1.txt"}},
        {"*.tar.gz", {"x.tar.gz"}},
        {".*", {".", "..", ".hidden.txt"}},
        {"a[1].txt", {"a[1].txt"}},
        {"back\\slash.txt", {"back\\slash.txt"}},
        {"noext", {"noext"}},
        {"*.none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(find(c.pattern), c.names);
    }
}

// Where the process has a UTF-8 locale, '?' stands for one character, not one byte.
TEST_F(FilePattern, QuestionMarkIsOneCharacterInAUtf8Locale) {
    std::string before = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    auto found = find("??.txt");
    std::setlocale(LC_CTYPE, before.c_str());
    EXPECT_EQ(found, (std::set<std::string>{"ab.txt", "a1.txt", "日本.txt"}));
}

} // namespace
