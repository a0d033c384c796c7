// Directory search with the contract the program was written against: the pattern "*.*" (and
// "*") matches every name, "." and ".." are listed, attributes carry the folder, read-only,
// hidden and link bits, and sizes are 64-bit (0 for folders and links).
#pragma once

#include "win32/Types.h"

extern "C" {
/// Begins a search of "FOLDER/PATTERN". The pattern may use '*' and '?'; "*.*" matches every
/// name. On success fills `data` with the first match and returns a handle for FindNextFileW;
/// INVALID_HANDLE_VALUE when the folder cannot be listed or nothing matches (last error says
/// which).
WIN32_API HANDLE WINAPI FindFirstFileW(LPCWSTR file_name, LPWIN32_FIND_DATAW data);
/// The next match; FALSE with ERROR_NO_MORE_FILES after the last one.
WIN32_API BOOL WINAPI FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
/// Ends a search. Safe on INVALID_HANDLE_VALUE and null, which give FALSE.
WIN32_API BOOL WINAPI FindClose(HANDLE search);
}
