// Threads that run the same loop, started as the work needs them, up to a most, and joined
// together. The owner guards the set with the mutex its workers wait on, so that handing out a
// job, counting the idle workers and starting one more are one step under one lock.
//
// Workers start one another rather than the thread that hands out the work: a worker that
// takes a job and leaves none idle starts the next (took_job), so there are as many as the work
// keeps busy and one ready, and the feeding thread never pays for a thread's start.
#pragma once

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace workers {

class WorkerSet {
  public:
    /// What each worker runs; `index` counts the workers from 0 in the order they started.
    using Loop = std::function<void(unsigned index)>;

    /// No worker runs before start(). `mutex` is the owner's: every member function but join()
    /// is called with it held. The loop ends when the owner tells its workers to stop.
    WorkerSet(std::mutex& mutex, unsigned most, Loop loop);
    /// Joins, as join() does: an owner whose workers use members declared after the set calls
    /// join() in its own destructor first.
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    /// Starts one more worker, counted as idle, unless `most` have started or join() has begun.
    /// False if none started; `error` then holds the system's reason if a thread could not be
    /// created (else it is cleared).
    bool start(std::error_code* error = nullptr);
    /// A worker took a job and no longer counts as idle. Where none is left idle and `more`
    /// work may come, it starts another; one that cannot start leaves the work to the others.
    void took_job(bool more = true);
    /// A worker finished its job and is idle again.
    void job_done() { ++m_idle; }
    /// An idle worker leaves its loop.
    void leaving() { --m_idle; }

    unsigned idle() const { return m_idle; }
    unsigned started() const { return static_cast<unsigned>(m_threads.size()); }
    unsigned most() const { return m_most; }

    /// Called without the mutex, once the workers have been told to stop: no worker starts
    /// from now on, and this waits until every loop has returned. In a child process after
    /// fork, whose only thread is the one that forked, it waits for none.
    void join();

  private:
    struct Thread {
        std::thread thread;
        pid_t process; // the workers of another process (our parent's, before a fork) are gone
    };

    std::mutex& m_mutex;
    const unsigned m_most;
    Loop m_loop;
    std::vector<Thread> m_threads;
    unsigned m_idle = 0;
    bool m_joining = false;
};

} // namespace workers
