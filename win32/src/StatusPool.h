// Takes the status of a folder's entries on a few threads at once. A folder search needs every
// entry's status, and each stat is a system call of a microsecond or two whatever the disk
// does; a walk over tens of thousands of files spends most of its time there. The caller takes
// statuses too, so a search never waits for a helper that is not running (a child process after
// fork has none). Helpers stay in the process once started; between folders of one walk they
// spin for a short while before they sleep, as waking a sleeping thread costs as much as a
// folder's worth of stats.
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

  private:
    StatusPool();
    static StatusPool& instance();
    void share(int folder, std::vector<EntryStatus>& entries);
    struct Job;
    static void take_range(const Job& job, std::size_t begin, std::size_t end);
    static void work_on(Job& job);
    void helper_loop();
    static void forget_helpers_after_fork();

    unsigned m_helpers = 0;
};

} // namespace win32::detail
