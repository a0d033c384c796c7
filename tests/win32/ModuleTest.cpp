/*
 * Loads stub libraries by their Windows names and checks which copy answers, or which error is
 * left when none may load. A stub tells its own origin through an exported function, so the folder
 * order is read from the loaded code, not from a path. The tests share the process's last error
 * and last load reason, so a check on either must directly follow the call it is about.
 */
#include "win32/Module.h"
#include "win32/Errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using WhereFunction = const char* (*)();

// The result is a copy, so it stays valid after the module is freed. A module without the export
// yields a text that equals no expected folder, and the comparison fails without a call through
// null.
std::string where_loaded(HMODULE module) {
    auto where = reinterpret_cast<WhereFunction>(GetProcAddress(module, "stub_where"));
    return where ? where() : "(no stub_where)";
}

TEST(Module, ProgramFolderComesBeforeTheSearchPath) {
    HMODULE module = LoadLibraryW(u"win32stub.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(module), 32u);
    EXPECT_EQ(where_loaded(module), "program");
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(Module, SearchPathIsUsedWhenTheProgramFolderLacksIt) {
    HMODULE module = LoadLibraryW(u"win32syspathonly.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(where_loaded(module), "system");
    FreeLibrary(module);
}

TEST(Module, WorkingDirectoryIsNeverSearched) {
    // The test runs in the folder that holds this library, with "." on the search path.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"win32cwdonly.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"./libwin32cwdonly.so"), nullptr);
    // A library's initialisers run while it is being loaded, so a null handle alone would not
    // prove that the copy was never opened.
    EXPECT_EQ(std::getenv("WIN32_STUB_RAN_cwd"), nullptr) << "code of the refused copy ran";
}

TEST(Module, MissingLibraryAndUnknownNames) {
    EXPECT_EQ(LoadLibraryW(u"no-such-library.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(u""), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);

    HMODULE module = LoadLibraryW(u"win32stub.dll");
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

// A file of that name in the program's folder that is no shared object: its reason is given,
// not that of the search path, where there is none.
TEST(Module, TheLoadersReasonIsKept) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The slash is kept: /x/bin/test gives /x/bin/libwin32junk.so, the file name that
    // win32junk.dll is looked up as.
    std::string junk = self.substr(0, self.rfind('/') + 1) + "libwin32junk.so";
    {
        // The inner block closes the stream, so the text is on disk before the load.
        std::ofstream out(junk);
        out << "not a shared object";
    }
    EXPECT_EQ(LoadLibraryW(u"win32junk.dll"), nullptr);
    std::string why = win32::last_load_error();
    std::filesystem::remove(junk);
    EXPECT_NE(why.find(junk), std::string::npos) << why;
    EXPECT_EQ(why.find("No such file"), std::string::npos) << why;

    EXPECT_EQ(LoadLibraryW(u"no-such-library.dll"), nullptr);
    EXPECT_NE(win32::last_load_error().find("libno-such-library.so"), std::string::npos)
        << win32::last_load_error();

    HMODULE module = LoadLibraryW(u"win32stub.dll");
    ASSERT_NE(module, nullptr);
    // A successful load must clear the reason that the failed one above left.
    EXPECT_EQ(win32::last_load_error(), "");
    FreeLibrary(module);
}

} // namespace
