// The calling thread's last error, as the layer's functions set it on failure.
#pragma once

#include "win32/Types.h"

extern "C" {
/// The error code of the calling thread's last failed call of this layer.
WIN32_API DWORD WINAPI GetLastError();
/// Sets the calling thread's error code.
WIN32_API void WINAPI SetLastError(DWORD code);
}
