// Helpers shared by the layer's sources; not exported.
#pragma once

#include "win32/Types.h"

#include <fcntl.h>
#include <string>

namespace win32::detail {

/// The full path of the running program; empty if it cannot be read.
std::string executable_path();
/// The folder of the running program with a trailing '/'; empty if it cannot be read.
std::string program_folder();
/// The error code for an errno value.
DWORD error_from_errno(int error);
/// Opens a folder for reading by a path of any length, relative to `base` (a path longer than
/// the system takes is opened piece by piece, each relative to the folder the pieces before it
/// led to); -1 with errno set if it cannot be opened.
int open_folder(const std::string& path, int base = AT_FDCWD);

} // namespace win32::detail
