// Directory search on the layer's folder listing. Each entry's attributes come from lstat (taken
// relative to the open folder, so the path is not walked again for every entry), so a symbolic link
// is reported as a link (0x400, with 0x10 when it points to a folder) and never as what it points
// to; a walk that descends only into plain folders cannot run round a cycle. Names are read ahead
// in batches, and a batch's statuses are taken on several threads (StatusPool). A search for every
// name of an absolute folder may find it listed already by a walk's read-ahead (FolderAhead), and
// the subfolders of what it lists are read ahead.
#include "win32/FileFind.h"

#include "FolderAhead.h"
#include "Internal.h"
#include "StatusPool.h"
#include "win32/CodePage.h"
#include "win32/Errors.h"
#include "win32/FolderListing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using win32::detail::EntryStatus;
using win32::detail::FolderAhead;

// Names read ahead of the caller, so that their statuses can be taken together: enough for a
// large folder to share out, few enough that a huge one does not all sit in memory.
constexpr std::size_t k_batch = 256;

struct Search {
    win32::FolderListing listing; // none where the listing was read ahead
    std::string folder;           // as asked, with its trailing '/'; only where read ahead
    bool every_name = false;      // the pattern matches every name
    std::string pattern;          // for fnmatch
    bool ahead = false;           // a search for every name of an absolute folder: see FolderAhead
    FolderAhead::Place place;
    uid_t user; // who is asking, for the read-only attribute
    gid_t group;
    std::vector<EntryStatus> batch; // read ahead, their statuses taken
    std::size_t next = 0;           // the next one to hand out
    std::size_t listed = 0;         // names read before the batch
    bool listed_all = false;        // the listing has ended
    int end_error = 0;              // and its error then
};

std::mutex g_searches_mutex;
std::set<Search*> g_searches; // the open searches, so that a stale handle is refused

// The folder past the length of path that the system takes whole that a search opened last,
// kept open while any search is: the search of a folder below it opens only the rest of the
// path, so that a walk that deep costs in proportion to its depth, not to the square of it.
// With g_searches_mutex held.
std::string g_deep_path;
int g_deep_fd = -1;

void forget_deep_folder() {
    if (g_deep_fd >= 0)
        close(g_deep_fd);
    g_deep_fd = -1;
    g_deep_path.clear();
}

int open_deep_folder(const std::string& folder) {
    std::lock_guard lock(g_searches_mutex);
    bool below = g_deep_fd >= 0 && folder.size() > g_deep_path.size() &&
                 folder.compare(0, g_deep_path.size(), g_deep_path) == 0;
    int fd = below ? win32::detail::open_folder(folder.substr(g_deep_path.size()), g_deep_fd)
                   : win32::detail::open_folder(folder);
    if (fd < 0)
        return fd;
    int error = errno;
    forget_deep_folder();
    g_deep_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (g_deep_fd >= 0)
        g_deep_path = folder;
    errno = error;
    return fd;
}

bool matches_all(const std::string& pattern) {
    return pattern == "*" || pattern == "*.*";
}

// The search's pattern as fnmatch takes it: '*' and '?' are the only wildcards, and every other
// character, '[' and '\\' too, stands for itself.
std::string fnmatch_pattern(const std::string& pattern) {
    std::string escaped;
    escaped.reserve(pattern.size());
    for (char c : pattern) {
        if (c == '[' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Names match without regard to case, and a leading '.' is an ordinary character.
bool matches(const Search& search, const char* name) {
    return search.every_name || fnmatch(search.pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

bool user_may_write(const Search& search, const struct stat& info) {
    if (info.st_uid == search.user)
        return info.st_mode & S_IWUSR;
    if (info.st_gid == search.group)
        return info.st_mode & S_IWGRP;
    return info.st_mode & S_IWOTH;
}

FILETIME to_filetime(const timespec& time) {
    constexpr std::int64_t k_unix_epoch = 116444736000000000; // 1970-01-01 in 100 ns since 1601
    std::int64_t ticks = k_unix_epoch + time.tv_sec * 10000000 + time.tv_nsec / 100;
    auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

DWORD attributes_of(const Search& search, const EntryStatus& entry) {
    const struct stat& info = entry.info;
    const std::string& name = entry.name;
    DWORD attributes = 0;
    if (S_ISLNK(info.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (entry.target_is_folder)
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(info.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (!user_may_write(search, info))
            attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (name[0] == '.' && name != "." && name != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

void fill(const Search& search, const EntryStatus& entry, WIN32_FIND_DATAW& data) {
    data = WIN32_FIND_DATAW{};
    const struct stat& info = entry.info;
    const bool known = entry.known;
    data.dwFileAttributes = known ? attributes_of(search, entry) : FILE_ATTRIBUTE_NORMAL;
    if (known && S_ISREG(info.st_mode)) {
        auto size = static_cast<std::uint64_t>(info.st_size);
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
    }
    if (known) {
        data.ftCreationTime = to_filetime(info.st_mtim);
        data.ftLastAccessTime = to_filetime(info.st_atim);
        data.ftLastWriteTime = to_filetime(info.st_mtim);
    }
    std::u16string wide = win32::from_ansi(entry.name);
    size_t length = std::min<size_t>(wide.size(), MAX_PATH - 1);
    wide.copy(data.cFileName, length);
    data.cFileName[length] = u'\0';
}

// Reads the next batch of matching names and takes their statuses.
void read_batch(Search& search) {
    search.listed += search.batch.size();
    search.batch.clear();
    search.next = 0;
    win32::FolderListing::Entry entry;
    while (search.batch.size() < k_batch) {
        if (!search.listing.next(entry)) {
            search.listed_all = true;
            search.end_error = search.listing.error();
            break;
        }
        if (matches(search, entry.name))
            search.batch.emplace_back().name = entry.name;
    }
    if (!search.batch.empty()) {
        win32::detail::StatusPool::take(search.listing.fd(), search.batch);
        if (search.ahead)
            FolderAhead::listed(search.folder, search.place, search.batch, search.listed);
    }
    // A folder listed to its end holds no descriptor while its search stays open, so that a
    // walk that keeps a search open for every folder on its path needs none per level.
    if (search.listed_all)
        search.listing = win32::FolderListing();
}

// The next entry that matches the pattern; false with the last error set at the end.
bool next_match(Search& search, WIN32_FIND_DATAW& data) {
    while (search.next == search.batch.size()) {
        if (search.listed_all) {
            SetLastError(search.end_error ? win32::detail::error_from_errno(search.end_error)
                                          : ERROR_NO_MORE_FILES);
            return false;
        }
        read_batch(search);
    }
    fill(search, search.batch[search.next++], data);
    return true;
}

// Gives the search its names: the folder's listing read ahead where a walk's read-ahead has
// it, else the folder's own listing. False, with the last error set, when it cannot be listed.
bool begin_listing(Search& search, const std::string& folder) {
    // Past the length of path that the system takes whole, folders are not read ahead, and a
    // search keeps no copy of its path: a walk that goes that deep keeps a search open for
    // every level.
    search.ahead = folder[0] == '/' && folder.size() < PATH_MAX && search.every_name;
    if (search.ahead) {
        search.folder = folder;
        FolderAhead::Taken taken = FolderAhead::take(folder);
        search.place = std::move(taken.place);
        if (taken.entries) {
            search.batch = std::move(*taken.entries);
            search.listed_all = true;
            return true;
        }
    }
    // A folder deeper than the system takes a path to is opened piece by piece.
    int fd =
        folder.size() < PATH_MAX ? win32::detail::open_folder(folder) : open_deep_folder(folder);
    search.listing = win32::FolderListing(fd);
    if (!search.listing.valid()) {
        SetLastError(win32::detail::error_from_errno(errno));
        return false;
    }
    return true;
}

Search* find_search(HANDLE handle) {
    std::lock_guard lock(g_searches_mutex);
    auto it = g_searches.find(static_cast<Search*>(handle));
    return it == g_searches.end() ? nullptr : *it;
}

} // namespace

HANDLE WINAPI FindFirstFileW(LPCWSTR file_name, LPWIN32_FIND_DATAW data) {
    if (!file_name || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = win32::to_ansi(file_name);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_unique<Search>();
    search->every_name = matches_all(pattern);
    search->pattern = fnmatch_pattern(pattern);
    search->user = geteuid();
    search->group = getegid();
    if (!begin_listing(*search, folder))
        return INVALID_HANDLE_VALUE;
    if (!next_match(*search, *data)) {
        if (GetLastError() == ERROR_NO_MORE_FILES)
            SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lock(g_searches_mutex);
    g_searches.insert(search.get());
    return search.release();
}

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    Search* search = find_search(handle);
    if (!search || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return next_match(*search, *data) ? TRUE : FALSE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    Search* search = nullptr;
    {
        std::lock_guard lock(g_searches_mutex);
        auto it = g_searches.find(static_cast<Search*>(handle));
        if (it != g_searches.end()) {
            search = *it;
            g_searches.erase(it);
        }
        if (g_searches.empty())
            forget_deep_folder();
    }
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (search->ahead)
        FolderAhead::closed(search->folder);
    delete search;
    return TRUE;
}
