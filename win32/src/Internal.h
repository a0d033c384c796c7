// Helpers shared by the layer's sources; not exported.
#pragma once

#include "win32/Types.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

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

struct CloseFolderStream {
    void operator()(DIR* dir) const { closedir(dir); }
};
/// A folder's listing, closed with its descriptor when it goes.
using FolderStream = std::unique_ptr<DIR, CloseFolderStream>;
/// The listing of the open folder `fd`, which it then owns; null if `fd` is -1 or cannot be
/// listed (`fd` is closed then, errno kept).
inline FolderStream open_folder_stream(int fd) {
    if (fd < 0)
        return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return FolderStream(dir);
}

} // namespace win32::detail
