// Text conversion between the program's UTF-16 and the system's ANSI code page, which is UTF-8
// here. A byte that is not part of a well-formed UTF-8 sequence becomes the lone surrogate
// U+DC80..U+DCFF and back, so that a file name that is not UTF-8 comes back byte for byte; any
// other unpaired surrogate becomes U+FFFD.
#pragma once

#include "win32/Types.h"

extern "C" {
/// The ANSI code page: always CP_UTF8 (65001).
WIN32_API UINT WINAPI GetACP();
/// UTF-16 to UTF-8 for CP_ACP and CP_UTF8. `wide_len` -1 means NUL-terminated (the NUL is
/// converted and counted). With `out_size` 0 returns the bytes needed; otherwise the bytes
/// written, or 0 with ERROR_INSUFFICIENT_BUFFER when they do not fit. `default_char` and
/// `used_default` must be null for UTF-8, as for the system's own call.
WIN32_API int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len,
                                         LPSTR out, int out_size, LPCSTR default_char,
                                         LPBOOL used_default);
/// UTF-8 to UTF-16, with the same size rules, counted in UTF-16 units.
WIN32_API int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR bytes, int bytes_len,
                                         LPWSTR out, int out_size);
}

#include <string>
#include <string_view>

namespace win32 {
/// UTF-16 to the ANSI code page (UTF-8), as WideCharToMultiByte with CP_ACP does it.
WIN32_API std::string to_ansi(std::u16string_view text);
/// The ANSI code page (UTF-8) to UTF-16, as MultiByteToWideChar with CP_ACP does it.
WIN32_API std::u16string from_ansi(std::string_view text);
} // namespace win32
