// Folder listings read ahead of a walk that goes depth first through a tree, one search per
// folder with the search of the folder above still open (as the program's size walk does).
// As a search lists a folder, helper threads list its subfolders and take their entries'
// statuses, then theirs, in the order such a walk goes into them, so that the walk
// finds most folders listed when it gets there: a walk spends its time in system calls of a
// microsecond or two (a status per entry), one folder after another, and a few threads do
// them side by side.
//
// A listing read ahead is only given to a search begun while the search of a folder above it
// (the one whose listing led to it) is open, and within a second of its reading; what a walk
// does not take is dropped when a search of a folder above it closes. Bounds: at most
// `k_most_entries` entries in listings waiting for their search, at most 4096 folders waiting to be
// read, and only folders of at most `k_most_names` names are read ahead (a larger one is listed
// by its search, its statuses taken on several threads).
//
// A fork waits for the helpers to finish the folders they are reading, so that none is stopped
// holding a lock the child needs; the child lists every folder itself. The helpers are the
// process's, started with the first walk and stopped at exit.
#pragma once

#include "StatusPool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace win32::detail {

class FolderAhead {
  public:
    /// Where a folder comes in a depth-first walk: sorted as the walk goes into folders.
    using Place = std::vector<std::uint32_t>;

    struct Taken {
        std::unique_ptr<std::vector<EntryStatus>> entries; // null: list the folder itself
        Place place;
    };
    /// The listing of `folder` (an absolute path ending in '/'), every entry with its status,
    /// if it was read ahead; else null and where the folder comes, for listed().
    static Taken take(const std::string& folder);
    /// A search of `folder` has listed `entries`, the first of them the `first`th name of its
    /// listing, with their statuses: the subfolders among them are read ahead.
    static void listed(const std::string& folder, const Place& place,
                       const std::vector<EntryStatus>& entries, std::size_t first);
    /// The search of `folder` is closed: what was read ahead below it and not taken is dropped.
    static void closed(const std::string& folder);

    static constexpr std::size_t k_most_names = 4096;
    static constexpr std::size_t k_most_entries = 16384;
};

} // namespace win32::detail
