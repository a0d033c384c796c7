/*
 * Spreads the writing of small files over threads, each with its own queue. submit() counts a
 * file's name as in flight and queues it by folder, work() writes it and posts the outcome, and
 * take_results() collects the outcomes and drops their names. One mutex guards queues, totals and
 * results; the in-flight names and the epoch belong to the reading thread and need no lock.
 */
#include "FileWriterPool.h"

#include "Say.h"

#include "tar32/Tar32.h"
#include "workers/Cores.h"
#include "workers/Room.h"

#include <algorithm>

namespace tar32 {

std::unique_ptr<FileWriterPool> FileWriterPool::start(const Destination& destination,
                                                      std::size_t memory) {
    unsigned threads = std::clamp(workers::usable_cores(), 1u, k_max_threads);
    std::size_t queued = k_max_queued_bytes;
    if (memory != workers::k_unlimited) {
        // Half the memory goes to waiting data, but at least 1 MiB and at most 16 MiB: 8 MiB gives
        // 4 MiB for data and leaves 4 MiB for the threads.
        queued = std::clamp<std::size_t>(memory / 2, 1u << 20, queued);
        threads = workers::threads_fitting(memory > queued ? memory - queued : 0, 0, threads);
    }
    // The reading thread keeps a few for itself: the archive, its folder and file, a look at
    // the limits.
    if (std::size_t descriptors = workers::descriptor_room(); descriptors != workers::k_unlimited)
        threads = static_cast<unsigned>(std::min<std::size_t>(
            threads, (descriptors > 8 ? descriptors - 8 : 0) / k_writer_descriptors));
    std::unique_ptr<FileWriterPool> pool(new FileWriterPool(destination, threads, queued));
    std::lock_guard lock(pool->m_mutex);
    while (pool->m_threads.start())
        ++pool->m_writers;
    return pool;
}

// Files still queued are written, not dropped: work() returns only once its queue is empty.
FileWriterPool::~FileWriterPool() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, or a writer that has just found its queue empty could miss the
        // notification and sleep on, and the join would not end.
        m_stopping = true;
    }
    for (auto& worker : m_workers)
        worker.ready.notify_one();
    m_threads.join();
}

void FileWriterPool::submit(PathParts parts, std::string name, std::vector<uint8_t> data,
                            Stamp stamp) {
    m_in_flight.add(parts);
    if (m_writers == 0)
        return write_here(Job{std::move(parts), std::move(name), std::move(data), stamp, m_epoch});
    // The last component is left out, so a/b/x and a/b/y share a writer; a file at the top keeps 0
    // and goes to the first.
    std::size_t folder = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        folder = folder * 31 + std::hash<std::string>{}(parts[i]);
    Worker& worker = m_workers[folder % m_writers];
    std::unique_lock lock(m_mutex);
    // Tested before the file is added, so one file may overshoot the limit. With 16 MiB the wait
    // lasts until at most 8 MiB and 2048 files remain. Sleeping writers must be woken first, since
    // their short queues may be what fills the pool.
    if (m_queued_bytes >= m_max_queued_bytes || m_pending >= k_max_pending_files) {
        // Woken once half the room is free, not for each file written.
        wake_idle_writers();
        m_reader_waits = Wait::Room;
        m_done.wait(lock, [&] { return half_free(); });
        m_reader_waits = Wait::None;
    }
    m_queued_bytes += data.size();
    ++m_pending;
    worker.queue.push_back(Job{std::move(parts), std::move(name), std::move(data), stamp, m_epoch});
    // A sleeping writer lets 15 files lie and is woken at the 16th; a shorter queue waits for
    // hurry(), wait_idle(), a full pool or the destructor.
    const bool wake = worker.idle && worker.queue.size() >= k_wake_batch;
    lock.unlock();
    if (wake)
        worker.ready.notify_one();
}

// With the lock held.
void FileWriterPool::wake_idle_writers() {
    for (unsigned i = 0; i < m_writers; ++i) {
        if (m_workers[i].idle && !m_workers[i].queue.empty())
            m_workers[i].ready.notify_one();
    }
}

void FileWriterPool::hurry() {
    std::lock_guard lock(m_mutex);
    wake_idle_writers();
}

void FileWriterPool::wait_idle() {
    std::unique_lock lock(m_mutex);
    wake_idle_writers();
    m_reader_waits = Wait::Idle;
    m_done.wait(lock, [&] { return m_pending == 0; });
    m_reader_waits = Wait::None;
    m_in_flight.clear();
    ++m_epoch; // the results still to be taken were counted in the names just cleared
}

std::vector<FileWriterPool::Done> FileWriterPool::take_results(uint64_t& written) {
    std::vector<Done> results;
    {
        std::lock_guard lock(m_mutex);
        written = m_written;
        m_written = 0;
        results = std::exchange(m_results, {});
    }
    for (const auto& result : results) {
        // A file queued in epoch 0 but collected after wait_idle() moved to 1 has already left the
        // tree; removing it could uncount the same name handed over again since.
        if (result.epoch == m_epoch)
            m_in_flight.remove(result.parts);
    }
    return results;
}

// Without writers: the file is written at once, and its outcome taken as a writer's would be.
void FileWriterPool::write_here(Job job) {
    uint64_t written = 0;
    Status status = write(job, m_own_cache, written);
    std::lock_guard lock(m_mutex);
    m_written += written;
    m_results.push_back(
        {std::move(job.name), std::move(status), job.data.size(), std::move(job.parts), job.epoch});
}

void FileWriterPool::work(Worker& worker) {
    FolderCache cache;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (!m_stopping && worker.queue.empty()) {
                worker.idle = true;
                worker.ready.wait(lock, [&] { return m_stopping || !worker.queue.empty(); });
                worker.idle = false;
            }
            if (worker.queue.empty())
                return;
            job = std::move(worker.queue.front());
            worker.queue.pop_front();
        }
        uint64_t written = 0;
        Status status = write(job, cache, written);
        bool wake;
        {
            std::lock_guard lock(m_mutex);
            m_queued_bytes -= job.data.size();
            m_written += written;
            // Posted under the same lock that lowers m_pending, so once wait_idle() returns, every
            // outcome is there for take_results().
            m_results.push_back({std::move(job.name), std::move(status), job.data.size(),
                                 std::move(job.parts), job.epoch});
            --m_pending;
            wake = (m_reader_waits == Wait::Idle && m_pending == 0) ||
                   (m_reader_waits == Wait::Room && half_free());
        }
        if (wake)
            m_done.notify_one(); // only the reading thread waits for it
    }
}

Status FileWriterPool::write(const Job& job, FolderCache& cache, uint64_t& written) const {
    if (job.data.empty()) {
        auto made = m_destination.make_empty_file(job.parts, cache, job.stamp);
        if (!made)
            return made.failure();
        // False is no failure: the empty file then takes the ordinary way through begin_file() and
        // commit().
        if (*made)
            return Status{};
    }
    auto begun = m_destination.begin_file(job.parts, cache);
    if (!begun)
        return begun.failure();
    auto& output = **begun;
    if (!job.data.empty()) {
        if (auto wrote = output.write_at(0, job.data.data(), job.data.size()); !wrote)
            return wrote;
    }
    // Set before commit(), so the bytes count even if that fails; a failed write_at() leaves the
    // count at 0.
    written = job.data.size();
    return output.commit(static_cast<int64_t>(job.data.size()), job.stamp,
                         m_destination.mode_mask());
}

} // namespace tar32
