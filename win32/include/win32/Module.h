// Loading shared objects at run time. A bare name "NAME.dll" stands for "libNAME.so", looked for
// first in the program's folder, then in the system's library search path; never in the
// working directory.
#pragma once

#include "win32/Types.h"

extern "C" {
/// Loads a module. An absolute path is opened as it is, and any other name with a '/' loads
/// nothing (it would depend on the working directory); a name without one as described above
/// ("NAME" without a suffix too; a name with another suffix is looked for as it is).
/// Returns null when nothing loads (last error ERROR_MOD_NOT_FOUND; ERROR_INVALID_PARAMETER
/// for a null or empty name).
WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR file_name);
/// The address of an exported symbol, or null (ERROR_PROC_NOT_FOUND).
WIN32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
/// Drops one load of a module; FALSE for a null handle.
WIN32_API BOOL WINAPI FreeLibrary(HMODULE module);
}

#include <string>

namespace win32 {
/// The loader's reason why the calling thread's last LoadLibraryW loaded nothing ("" after one
/// that loaded): for a file that is there but cannot be loaded (a missing dependency, say), its
/// reason rather than that of the places where no such file is.
WIN32_API std::string last_load_error();
} // namespace win32
