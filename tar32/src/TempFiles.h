// The library's temporary names, and the removal of those that a command which ended without
// cleaning up (killed, or its machine stopped) left behind.
//
// A command claims the folder it writes in (the archive's folder when packing, the destination
// when extracting) with a marker, ".tar32-TOKEN.busy": TOKEN is 16 random hexadecimal digits,
// new for every command, and every temporary name the command makes carries it. The command
// holds an open-file-description lock on its marker for as long as it runs, which the kernel
// drops when the command's process is gone, whatever its PID namespace or what /proc shows of
// it: a marker whose lock can be taken is stale. The marker records its own inode (and birth
// time where the file system keeps one), so that a file that only looks like one (an archive's
// entry, a copy) is never taken for a marker; a sweep removes only the names that carry the
// token of a stale marker, and are files or links of the user running it.
//
// An extraction's temporaries may lie anywhere in its destination, and a walk of the whole
// destination costs as much as everything ever extracted there: only a stale extraction marker
// calls for a sweep of the folders below.
#pragma once

#include "Fd.h"
#include "FileId.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tar32 {

enum class ClaimKind { Pack, Extract };

class FolderClaim {
  public:
    /// First removes what stale claims left in the open folder `folder` (for an extraction,
    /// also in every folder below it, never through a link, at any depth; a pack leaves stale
    /// extraction claims to the next extraction), then claims it for the calling command.
    /// Errors are ignored: without a marker (a folder whose top takes no new name) the command
    /// still runs, and what it leaves is not swept.
    static std::unique_ptr<FolderClaim> make(int folder, ClaimKind kind);
    /// Removes the marker and drops the lock.
    ~FolderClaim();
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

    /// A temporary name for what an extraction makes (a file or a link), beside its final name:
    /// ".tar32-TOKEN-" and 16 hexadecimal digits, another one at each call, from any thread.
    std::string extraction_name() const;
    /// The temporary name beside the archive `final` (a file name without folder) at attempt
    /// `attempt`: ".FINAL.tar32-TOKEN-ATTEMPT.tmp".
    std::string archive_name(const std::string& final, unsigned attempt) const;
    /// The marker's file, which a pack of the folder must leave out; none without a marker.
    std::optional<FileId> marker() const { return m_marker_id; }

  private:
    FolderClaim(int folder, std::string token);

    Fd m_folder;
    std::string m_token;
    std::string m_marker; // its name in the folder; empty when none could be made
    Fd m_lock;            // the marker, open, with the lock held
    std::optional<FileId> m_marker_id;
    mutable std::atomic<uint64_t> m_names{0};
};

} // namespace tar32
