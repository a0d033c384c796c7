// The running program's path, and creating folders.
#pragma once

#include "win32/Types.h"

extern "C" {
/// The full path of the running program (module null only). Copies at most `size` units
/// including the NUL; when the path is longer, copies `size` - 1 units and the NUL, returns
/// `size` and sets ERROR_INSUFFICIENT_BUFFER. Otherwise returns the length without the NUL.
WIN32_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);
/// Creates a folder and every missing parent. Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS when
/// the folder was there, ERROR_FILE_EXISTS when a file or something else stands in the way,
/// ERROR_BAD_PATHNAME for an empty or relative path, ERROR_PATH_NOT_FOUND or
/// ERROR_ACCESS_DENIED otherwise. `window` and `attributes` are not used.
WIN32_API int WINAPI SHCreateDirectoryExW(HWND window, LPCWSTR path, const void* attributes);
}
