// Takes the status of a folder's entries on a few threads at once. A folder search needs every
// entry's status, and each stat is a system call of a microsecond or two whatever the disk
// does; a walk over tens of thousands of files spends most of its time there. The caller takes
// statuses too, so a search never waits for a helper that is not running (a child process after
// fork has none). The helpers are the process's, started on first use and stopped at exit.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

namespace win32::detail {

/// One entry of a folder and what its status gave.
struct EntryStatus {
    std::string name;
    struct stat info {};
    bool known = false;            // the status could be taken (lstat: links are not followed)
    bool target_is_folder = false; // for a symbolic link: whether it leads to a folder
};

class StatusPool {
  public:
    /// Fills in every entry's status, relative to the open folder `folder`: on the calling
    /// thread alone for a few entries, else with the process's helpers, started on first use.
    static void take(int folder, std::vector<EntryStatus>& entries);
    /// The same, on the calling thread alone.
    static void take_here(int folder, std::vector<EntryStatus>& entries);
};

} // namespace win32::detail
