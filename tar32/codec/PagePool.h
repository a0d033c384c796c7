// Large buffers mapped from the system, and kept for reuse by the reader that made them: the
// pages of a buffer are taken only as they are written; one that comes back is handed out
// again as it is, so that a stream of chunks does not fault in and zero fresh pages for each
// chunk, nor unmap them (which stops every thread to flush its TLB). All is unmapped with the
// pool; the allocator is not used, as its thresholds and per-thread arenas would keep what a
// chunk freed.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace tar32::codec {

class PagePool {
  public:
    /// Keeps at most `kept` buffers of each size for reuse, each with at most `resident`
    /// bytes of its pages kept.
    PagePool(std::size_t kept, std::size_t resident) : m_kept(kept), m_resident(resident) {}
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    /// At least `size` bytes (of whole pages), a buffer given back before if one is kept;
    /// throws std::bad_alloc.
    void* take(std::size_t size);
    /// Gives back what take(size) gave, of which the first `used` bytes may have been written.
    void give(void* data, std::size_t size, std::size_t used);

  private:
    std::size_t m_kept;
    std::size_t m_resident;
    std::mutex m_mutex;
    std::map<std::size_t, std::vector<void*>> m_free; // by mapped size
};

/// Without a pool: mapped and unmapped each time.
void* map_pages(PagePool* pool, std::size_t size);
void unmap_pages(PagePool* pool, void* data, std::size_t size, std::size_t used);

} // namespace tar32::codec
