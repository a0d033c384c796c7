#include "StatusPool.h"

#include "workers/Cores.h"
#include "workers/LockSoon.h"
#include "workers/ProcessWide.h"
#include "workers/WorkerSet.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>

namespace win32::detail {
namespace {

constexpr std::size_t k_chunk = 8;        // entries a thread claims at a time
constexpr std::size_t k_shared_from = 32; // fewer entries are not worth waking anyone for
// Beyond 3 helpers, each more spends a core for little gain on a walk.
constexpr unsigned k_most_helpers = 3;

// One folder's entries, shared out in chunks.
struct Job {
    int folder;
    std::vector<EntryStatus>& entries;
    std::atomic<std::size_t> next{0}; // the first entry no thread has claimed
    unsigned holders = 0;             // helpers working on it (with the helpers' lock)
};

void take_range(const Job& job, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        EntryStatus& entry = job.entries[i];
        const char* name = entry.name.c_str();
        entry.known = fstatat(job.folder, name, &entry.info, AT_SYMLINK_NOFOLLOW) == 0;
        struct stat target {};
        entry.target_is_folder = entry.known && S_ISLNK(entry.info.st_mode) &&
                                 fstatat(job.folder, name, &target, 0) == 0 &&
                                 S_ISDIR(target.st_mode);
    }
}

void work_on(Job& job) {
    const std::size_t count = job.entries.size();
    for (;;) {
        std::size_t begin = job.next.fetch_add(k_chunk);
        if (begin >= count)
            return;
        take_range(job, begin, std::min(count, begin + k_chunk));
    }
}

// The process's helpers: one folder at a time is shared out to them. A helper holds the lock
// only to take a job or to let go of it, never across a system call, so a fork takes the lock
// (no helper then holds it) and the child, which has no helpers, takes every status itself.
class Helpers {
  public:
    Helpers() {
        auto lock = workers::lock_soon(m_mutex);
        for (unsigned i = 0; i < m_helpers.most(); ++i) {
            if (!m_helpers.start())
                break; // the searches go on with the helpers that started
        }
    }

    /// Works on `job` with the helpers; false, having done nothing, when it cannot be shared
    /// (no helper, or another search is sharing one).
    bool share(Job& job) {
        {
            auto lock = workers::lock_soon(m_mutex);
            if (m_stopping || m_job || m_helpers.started() == 0)
                return false;
            m_job = &job;
            ++m_generation;
        }
        m_work.notify_all();
        work_on(job);
        // Once no helper holds the job, the chunks they claimed are done: a few stats each.
        auto lock = workers::lock_soon(m_mutex);
        m_job = nullptr;
        m_released.wait(lock, [&] { return job.holders == 0; });
        return true;
    }

    void stop() {
        {
            auto lock = workers::lock_soon(m_mutex);
            m_stopping = true;
        }
        m_work.notify_all();
        m_helpers.join();
    }

  private:
    friend class workers::ProcessWide<Helpers>;

    void loop() {
        auto lock = workers::lock_soon(m_mutex);
        std::uint64_t seen = m_generation;
        for (;;) {
            m_work.wait(lock, [&] { return m_stopping || m_generation != seen; });
            if (m_stopping)
                return;
            seen = m_generation;
            Job* job = m_job;
            if (!job || job->next.load() >= job->entries.size())
                continue; // every chunk is claimed already: the job's owner need not wait
            ++job->holders;
            lock.unlock();
            work_on(*job);
            lock.lock();
            // Another search's owner may be waiting too, on its own job: wake them all.
            if (--job->holders == 0)
                m_released.notify_all();
        }
    }

    // The forking thread holds the lock across the fork, in the parent as in the child.
    void before_fork() { m_mutex.lock(); }
    void after_fork_in_parent() { m_mutex.unlock(); }
    void after_fork_in_child() { m_mutex.unlock(); }

  private:
    std::mutex m_mutex;             // taken with workers::lock_soon: it is held only for moments
    std::condition_variable m_work; // helpers wait for a job, or the stop
    std::condition_variable m_released; // owners wait for the helpers to let go of their jobs
    Job* m_job = nullptr;               // the job being shared out
    std::uint64_t m_generation = 0;     // counts the jobs shared out
    bool m_stopping = false;
    workers::WorkerSet m_helpers{m_mutex, std::min(workers::usable_cores() - 1, k_most_helpers),
                                 [this](unsigned) { loop(); }};
};

using TheHelpers = workers::ProcessWide<Helpers>;

} // namespace

void StatusPool::take(int folder, std::vector<EntryStatus>& entries) {
    Job job{folder, entries};
    if (entries.size() >= k_shared_from && !TheHelpers::forked()) {
        if (Helpers* helpers = TheHelpers::get(); helpers && helpers->share(job))
            return;
    }
    take_range(job, 0, entries.size());
}

void StatusPool::take_here(int folder, std::vector<EntryStatus>& entries) {
    Job job{folder, entries};
    take_range(job, 0, entries.size());
}

} // namespace win32::detail
