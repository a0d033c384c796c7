// The program's own path (from /proc/self/exe) and folder creation with missing parents.
#include "win32/Paths.h"

#include "Internal.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::detail {

std::string executable_path() {
    std::string path(4096, '\0');
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return {};
        // readlink cuts a long path silently and adds no terminator, so a length equal to the
        // buffer may be a cut one: 4096 bytes filled means another try with 8192.
        if (static_cast<size_t>(length) < path.size()) {
            path.resize(static_cast<size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string program_folder() {
    std::string path = executable_path();
    // Keeps the slash: "/opt/app/run" gives "/opt/app/".
    return path.empty() ? path : path.substr(0, path.rfind('/') + 1);
}

int open_folder(const std::string& path, int base) {
    constexpr int k_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // PATH_MAX counts the terminating null, so a path of exactly that size is already too long.
    if (path.size() < PATH_MAX)
        return openat(base, path.c_str(), k_flags);
    int folder = base; // closed once a piece has replaced it, unless it is the caller's
    auto release = [&] {
        if (folder != base)
            close(folder);
    };
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.size();
        if (end - start >= PATH_MAX) {
            // The longest piece the system takes that ends at a delimiter.
            std::size_t slash = path.rfind('/', start + PATH_MAX - 2);
            // A slash before `start` belongs to an earlier piece, so the single name here is
            // longer than one call can take.
            if (slash == std::string::npos || slash < start) {
                release();
                errno = ENAMETOOLONG;
                return -1;
            }
            end = slash + 1;
        }
        int next = openat(folder, path.substr(start, end - start).c_str(), k_flags);
        // Saved before release(), whose close may change errno. The old folder can be closed only
        // now, as openat resolved the piece against it.
        int error = errno;
        release();
        if (next < 0) {
            errno = error;
            return -1;
        }
        folder = next;
        start = end;
    }
    return folder;
}

DWORD error_from_errno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
    case ENOTDIR:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

} // namespace win32::detail

namespace {

// stat follows links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one folder; true if it exists as a folder afterwards.
bool make_one(const std::string& path, int& error) {
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    error = errno;
    // EEXIST is also what a folder made meanwhile by another process gives, so only something that
    // is not a folder counts as failure; `error` then stays EEXIST.
    if (error == EEXIST)
        return is_directory(path);
    return false;
}

} // namespace

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
    if (module || !file_name || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path = win32::from_ansi(win32::detail::executable_path());
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // `size` includes the terminator: a path of 5 characters with size 5 is cut to 4 plus the
    // null, and 5 is returned.
    if (path.size() >= size) {
        path.copy(file_name, size - 1);
        file_name[size - 1] = u'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(file_name, path.size());
    file_name[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
}

int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR path, const void*) {
    std::string target = path ? win32::to_ansi(path) : std::string();
    if (target.empty() || target[0] != '/')
        return static_cast<int>(ERROR_BAD_PATHNAME);
    // Without this, "/a/b/" would be created as "/a/b" and then tried again as "/a/b/"; a lone "/"
    // is kept.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // Only a folder ends here; a plain file of that name goes on to make_one and comes back as
    // ERROR_FILE_EXISTS.
    if (is_directory(target))
        return static_cast<int>(ERROR_ALREADY_EXISTS);
    // Starts at 1 to skip the root. "/a/b" makes "/a" first, then the search gives npos, substr
    // takes the whole path, and success is returned after that last part.
    for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
        std::string part = target.substr(0, slash);
        int error = 0;
        if (!make_one(part, error))
            return static_cast<int>(win32::detail::error_from_errno(error));
        if (slash == std::string::npos)
            return static_cast<int>(ERROR_SUCCESS);
    }
}
