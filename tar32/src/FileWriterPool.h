// Small files are written by a pool of threads while the reading thread goes on through the
// archive: a file's data is read whole into memory and handed over; the reading thread makes
// folders, links and large files itself. The archive's order still decides every outcome: an
// entry whose name, or one of whose parent folders, is still being written by the pool, and
// every link, waits until the pool is idle. Folders get their modes and times only once the
// pool is idle at the end. Only the reading thread reports and sends progress; the pool counts
// the bytes it wrote.
//
// The pool has as many writers as the memory and descriptors left allow, up to one a usable
// core; where none can start, the reading thread writes each file as it hands it over.
#pragma once

#include "Destination.h"
#include "InFlight.h"
#include "Result.h"

#include "workers/WorkerSet.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tar32 {

class FileWriterPool {
  public:
    struct Done {
        std::string name;
        Status status;
        uint64_t size;
        PathParts parts;
        uint64_t epoch; // the in-flight names it was counted in
    };

    /// A pool of one writer a usable core, up to a few, within `memory` (what the writers and
    /// the data waiting for them may take) and the descriptors left; as many as start.
    static std::unique_ptr<FileWriterPool> start(const Destination& destination,
                                                 std::size_t memory);
    ~FileWriterPool();
    FileWriterPool(const FileWriterPool&) = delete;
    FileWriterPool& operator=(const FileWriterPool&) = delete;

    /// Hands over one file; waits while the pool holds too much already. The files of
    /// one folder all go to the same thread, so that threads do not contend for a folder.
    void submit(PathParts parts, std::string name, std::vector<uint8_t> data, Stamp stamp);

    /// True when making `parts` now could race with a file the pool has not finished: the
    /// name or a folder on its path is such a file, or a file the pool writes lies inside it
    /// and it is not a folder.
    bool conflicts(const PathParts& parts, bool folder) const {
        return m_in_flight.conflicts(parts, folder);
    }

    /// Waits until every file handed over is written.
    void wait_idle();
    /// Has the writers start on every file handed over: for the reading thread before it turns
    /// to work of its own (files handed over may wait for a few more to come first).
    void hurry();

    /// The outcomes since the last call, and the bytes written since then. Their names no
    /// longer count as in flight, so the bookkeeping stays as small as the pool's work.
    std::vector<Done> take_results(uint64_t& written);

  private:
    // What may wait for the workers: bytes, and files (empty ones take no bytes but memory).
    static constexpr std::size_t k_max_queued_bytes = 16u << 20;
    // Descriptors a writer holds: its cached folder, the next on a path, and the file.
    static constexpr std::size_t k_writer_descriptors = 4;
    static constexpr std::size_t k_max_pending_files = 4096;
    static constexpr unsigned k_max_threads = 8;

    struct Job {
        PathParts parts;
        std::string name;
        std::vector<uint8_t> data;
        Stamp stamp;
        uint64_t epoch;
    };

    struct Worker {
        std::deque<Job> queue;
        std::condition_variable ready;
        bool idle = false; // waits for its queue
    };
    // An idle writer is woken for a few files at once, not for each: waking a thread costs
    // about as much as writing an empty file.
    static constexpr std::size_t k_wake_batch = 16;
    void wake_idle_writers();

    FileWriterPool(const Destination& destination, unsigned threads, std::size_t queued_bytes)
        : m_destination(destination), m_max_queued_bytes(queued_bytes), m_workers(threads),
          m_threads(m_mutex, threads, [this](unsigned index) { work(m_workers[index]); }) {}
    void work(Worker& worker);
    void write_here(Job job);
    Status write(const Job& job, FolderCache& cache, uint64_t& written) const;

    const Destination& m_destination;
    const std::size_t m_max_queued_bytes;
    std::vector<Worker> m_workers;
    unsigned m_writers = 0;  // the workers that started, the first of m_workers
    FolderCache m_own_cache; // the reading thread's, where it writes the files itself
    // The reading thread's own: the names handed over since the pool was last idle.
    InFlight m_in_flight;
    uint64_t m_epoch = 0;

    std::mutex m_mutex;
    std::condition_variable m_done; // what the reading thread waits for came
    enum class Wait { None, Room, Idle };
    Wait m_reader_waits = Wait::None;
    bool half_free() const {
        return m_queued_bytes <= m_max_queued_bytes / 2 && m_pending <= k_max_pending_files / 2;
    }
    std::vector<Done> m_results;
    std::size_t m_queued_bytes = 0;
    std::size_t m_pending = 0;
    uint64_t m_written = 0;
    bool m_stopping = false;
    workers::WorkerSet m_threads; // last: the writers use everything above
};

} // namespace tar32
