// Goes through the tree in archive order (names sorted in each folder, a folder before what
// it holds) and hands every entry to the read-ahead queue; the first failure ends the walk
// with a Failure item, which stops the pack when the writer reaches it. Only folders (and
// entries whose kind the folder listing does not give) are examined here; the readers take
// every other entry's status.
//
// The walk keeps its place in a stack of its own, one level for each folder on its path, so
// that depth costs no call stack. Only the top level's folder and those of the deepest
// `k_held_folders` levels stay open: a folder closed on the way down is opened again on the
// way up, as ".." of the folder below it, and must be the same folder (device and inode).
#pragma once

#include "FileId.h"
#include "ReadAhead.h"

#include "win32/FolderListing.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tar32 {

class PackWalker {
  public:
    /// Holds open at most `held_folders` folders of its own path (those above are opened again
    /// from below as the walk comes back up).
    PackWalker(ReadAhead& queue, const std::set<FileId>& excluded, std::size_t held_folders = 64)
        : m_queue(queue), m_excluded(excluded),
          m_held_folders(std::max<std::size_t>(held_folders, 1)) {}
    ~PackWalker() { clear(); }
    PackWalker(const PackWalker&) = delete;
    PackWalker& operator=(const PackWalker&) = delete;

    /// Walks `name` (relative to `folder`) under the archive name `path`; false ends the walk.
    bool add(const std::shared_ptr<PackFolder>& folder, const std::string& name,
             const std::string& path);
    /// Walks everything inside an open folder, its names under `prefix` (empty or ending in
    /// '/'); `shown` names the folder in messages.
    bool add_children(const std::shared_ptr<PackFolder>& folder, const std::string& prefix,
                      const std::string& shown);
    /// Ends the walk with a Failure item; false.
    bool fail(int code, std::string message);

  private:
    struct Level {
        std::shared_ptr<PackFolder> folder; // null while closed
        FileId id;
        // and the kind the listing gives
        std::vector<std::pair<std::string, win32::FolderListing::Kind>> names;
        std::size_t next = 0;
        std::size_t prefix_size = 0; // of m_path, for the names in this folder
    };

    bool add_folder(std::unique_ptr<PackItem> item, int parent, const std::string& name);
    bool enter(std::shared_ptr<PackFolder> folder, FileId id);
    bool list(Level& level);
    bool leave();
    bool walk();
    void clear();
    std::string shown(const Level& level) const {
        return level.prefix_size == 0 ? m_top_shown : m_path.substr(0, level.prefix_size - 1);
    }

    ReadAhead& m_queue;
    const std::set<FileId>& m_excluded;
    const std::size_t m_held_folders;
    std::vector<Level> m_levels;
    std::string m_path; // at least the deepest level's prefix
    std::string m_top_shown;
};

} // namespace tar32
