// The names of the files that the writer pool has not finished, as a tree of their components:
// each node counts the files at it and at or below it.
#pragma once

#include "Destination.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tar32 {

class InFlight {
  public:
    void add(const PathParts& parts);
    void remove(const PathParts& parts);
    /// A file in flight at `parts` or above it; or, unless `folder`, below it.
    bool conflicts(const PathParts& parts, bool folder) const;
    void clear();

  private:
    struct Counts {
        uint32_t id = 0;
        std::size_t files = 0; // at this node
        std::size_t below = 0; // at it or below it
    };
    std::unordered_map<PathNodeKey, Counts, PathNodeKeyHash> m_nodes;
    uint32_t m_last_id = 0; // node 0 is the destination
};

} // namespace tar32
