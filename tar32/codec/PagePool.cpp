/*
 * Hands out anonymous memory in whole pages and takes it back into free lists by rounded size, or
 * unmaps it once a list is full. A buffer must come back with the size it was asked for, which
 * picks its list and the length to unmap. The lock covers the lists; mapping and unmapping run
 * outside it.
 */
#include "PagePool.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace tar32::codec {

namespace {

// Zero becomes one page, as mmap refuses an empty length; with 4096-byte pages, 4097 gives 8192.
std::size_t whole_pages(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (std::max<std::size_t>(size, 1) + page - 1) / page * page;
}

void* map_fresh(std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    return data;
}

} // namespace

PagePool::~PagePool() {
    for (auto& [size, buffers] : m_free) {
        for (void* data : buffers)
            ::munmap(data, size);
    }
}

void* PagePool::take(std::size_t size) {
    size = whole_pages(size);
    {
        std::lock_guard lock(m_mutex);
        auto found = m_free.find(size);
        if (found != m_free.end() && !found->second.empty()) {
            // May still hold old data; only a fresh mapping is sure to be zero.
            void* data = found->second.back();
            found->second.pop_back();
            return data;
        }
    }
    return map_fresh(size);
}

void PagePool::give(void* data, std::size_t size, std::size_t used) {
    if (!data)
        return;
    size = whole_pages(size);
    {
        std::lock_guard lock(m_mutex);
        std::vector<void*>& buffers = m_free[size];
        if (buffers.size() < m_kept) {
            // A buffer that held a large chunk's output keeps the pages of a usual one.
            const std::size_t keep = whole_pages(m_resident);
            // With 4 pages to keep and 10 used of 64, pages 4 to 9 are dropped; earlier returns
            // already trimmed what lies past `used`.
            if (used > keep && keep < size)
                ::madvise(static_cast<char*>(data) + keep, std::min(size, whole_pages(used)) - keep,
                          MADV_DONTNEED);
            buffers.push_back(data);
            return;
        }
    }
    ::munmap(data, size);
}

void* map_pages(PagePool* pool, std::size_t size) {
    return pool ? pool->take(size) : map_fresh(whole_pages(size));
}

void unmap_pages(PagePool* pool, void* data, std::size_t size, std::size_t used) {
    if (pool)
        pool->give(data, size, used);
    else if (data)
        ::munmap(data, whole_pages(size));
}

} // namespace tar32::codec
