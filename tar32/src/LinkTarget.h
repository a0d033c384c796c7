// Where a symbolic link would lead, told before it is made: extraction never creates a link
// that leads outside the destination, whichever links already lie on its way (the archive's own
// or ones that were there before). The kernel resolves a way where it can, in one call (openat2
// with RESOLVE_BENEATH); where a part of it does not exist yet, or the kernel has no openat2, the
// way is walked here one component at a time. A link that this extraction made and whose way
// was walked is remembered with where its way ended, so that a later way through it jumps there
// instead of walking its target again: a chain of links costs each link its own length.
#pragma once

#include "EntryName.h"
#include "FileId.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tar32 {

/// The longest link target taken: what a link can hold (PATH_MAX less its NUL).
constexpr std::size_t k_max_link_target_bytes = 4095;

/// The links followed on one way before it counts as a loop, as the kernel counts them.
constexpr int k_max_links_followed = 40;

/// Whether the kernel resolves the parts of a way that exist (where it has openat2), or every
/// way is walked here: the walk is what kernels without openat2 get.
enum class KernelResolution { Use, Skip };

class LinkChecker {
  public:
    /// Checks links below the open folder `root`, which stays the caller's.
    explicit LinkChecker(int root, KernelResolution kernel = KernelResolution::Use)
        : m_root(root), m_kernel(kernel == KernelResolution::Use) {}

    /// Whether a symbolic link at `parts` with the text `target` stays inside the root wherever
    /// it is followed. Left out (TAR32_LEFT_OUT: a real tree holds such links) when it is
    /// absolute, has ".." after a name (a link made later on its way could then turn it
    /// outward), climbs above the root, meets a link that leads outside or an absolute one, or
    /// meets more than k_max_links_followed links; refused (TAR32_ERROR_REFUSED: only a broken
    /// or hostile archive holds them) when it is empty, longer than k_max_link_target_bytes, or
    /// meets a part that cannot be read. What does not exist yet on the way is taken as plain
    /// names.
    Status check(const PathParts& parts, const std::string& target);
    /// The link of the last check that passed was made, as the inode `device`/`inode`.
    void made(dev_t device, ino_t inode);
    /// A link or a folder was replaced: the ways remembered may no longer hold.
    void forget();

  private:
    friend class Walk;

    int m_root;
    bool m_kernel;
    /// The paths where remembered ways end, as a tree of components (node 0 is the root):
    /// ways that share their start share its nodes.
    std::vector<std::pair<uint32_t, std::string>> m_nodes{{0, {}}};
    std::unordered_map<std::string, uint32_t> m_node_index; // "PARENT/NAME" -> node
    struct End {
        uint32_t node; // where the way ends
        int followed;  // the links followed on it
    };
    std::unordered_map<FileId, End, FileIdHash> m_ends; // link -> where its way ends
    bool m_last_end_known = false;
    End m_last_end{0, 0};

    uint32_t node_of(const PathParts& path);
    PathParts path_of(uint32_t node) const;
};

} // namespace tar32
