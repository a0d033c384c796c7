// Loading shared objects at run time. A bare name "NAME.dll" stands for "libNAME.so", looked for
// first in the program's folder, then in the system's library search path; never in the
// working directory.
#pragma once

#include "win32/Types.h"

extern "C" {
/// Loads a module. A name with a '/' is opened as that path; otherwise as described above.
/// Returns null (last error ERROR_MOD_NOT_FOUND) when nothing loads.
WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR file_name);
/// The address of an exported symbol, or null (ERROR_PROC_NOT_FOUND).
WIN32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
/// Drops one load of a module; FALSE for a null handle.
WIN32_API BOOL WINAPI FreeLibrary(HMODULE module);
}
