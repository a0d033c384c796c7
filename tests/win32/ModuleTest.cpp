/*
 * Checks which folders the loader searches, in what order, and the errors it leaves. Copies of one
 * stub library each answer stub_where with their own text, so a test can tell which copy was
 * loaded.
 */
#include "win32/Module.h"
#include "win32/Errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using WhereFunction = const char* (*)();

// Returns a std::string because the text lies in the module and may vanish when it is freed. The
// fallback matches no expected folder, so a missing function fails the comparison instead of
// calling null.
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
    // The stub's constructor sets this variable on loading, so it also reveals a copy that was
    // opened and then closed again, which a null handle alone would not.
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

} // namespace
