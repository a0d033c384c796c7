/*
 * Keeps a tree of name components in one hash map, keyed by the parent's id and the component, so
 * add, remove and conflicts each walk a path from node 0 downwards.
 */
#include "InFlight.h"

namespace tar32 {

void InFlight::add(const PathParts& parts) {
    uint32_t node = 0;
    Counts* last = nullptr;
    for (const auto& part : parts) {
        auto [it, added] = m_nodes.try_emplace(PathNodeKey{node, part}, Counts{});
        if (added)
            it->second.id = ++m_last_id;
        ++it->second.below;
        node = it->second.id;
        last = &it->second;
    }
    if (last)
        ++last->files;
}

void InFlight::remove(const PathParts& parts) {
    uint32_t node = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto it = m_nodes.find(PathNodeKey{node, parts[i]});
        if (it == m_nodes.end())
            return;
        node = it->second.id;
        if (i + 1 == parts.size())
            --it->second.files;
        if (--it->second.below == 0)
            m_nodes.erase(it); // nothing at or below it any more
    }
    // Ids may start over only when no node is left to share one.
    if (m_nodes.empty())
        m_last_id = 0;
}

bool InFlight::conflicts(const PathParts& parts, bool folder) const {
    if (m_nodes.empty())
        return false;
    uint32_t node = 0;
    for (const auto& part : parts) {
        auto it = m_nodes.find(PathNodeKey{node, part});
        if (it == m_nodes.end())
            return false;
        if (it->second.files > 0)
            return true;
        node = it->second.id;
    }
    // The whole path exists but holds no file itself, so files lie below: with a/b in flight, a
    // conflicts unless it is a folder.
    return !folder;
}

void InFlight::clear() {
    m_nodes.clear();
    m_last_id = 0;
}

} // namespace tar32
