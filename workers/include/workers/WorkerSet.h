// Threads that run the same loop, started as the work needs them, up to a most, and joined
// together. The owner guards the set with the mutex its workers wait on, so that handing out a
// job, counting the idle workers and starting one more are one step under one lock.
//
// Workers start one another rather than the thread that hands out the work: a worker that
// takes a job and leaves none idle starts the next (took_job), so there are as many as the work
// keeps busy and one ready, and the feeding thread never pays for a thread's start.
//
// Each thread has a stack of k_thread_stack bytes (workers/Room.h), and one starts only while
// the address space left under the process's limit holds its stack, the memory the owner says
// each of its workers takes, and what is kept free besides; an owner whose first worker cannot
// start does the work on its own thread.
#pragma once

#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

namespace workers {

class WorkerSet {
  public:
    /// What each worker runs; `index` counts the workers from 0 in the order they started.
    using Loop = std::function<void(unsigned index)>;

    /// No worker runs before start(). `mutex` is the owner's: every member function but join()
    /// is called with it held. The loop ends when the owner tells its workers to stop.
    /// `each` is the memory a worker takes besides its stack, for the check before a start.
    WorkerSet(std::mutex& mutex, unsigned most, Loop loop, std::size_t each = 0);
    /// Joins, as join() does: an owner whose workers use members declared after the set calls
    /// join() in its own destructor first.
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    /// Starts one more worker, counted as idle, unless `most` have started or join() has begun.
    /// False if none started; `error` then holds the system's reason if a thread could not be
    /// created or the address space left could not hold one (ENOMEM), else it is cleared.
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
        pthread_t thread;
        pid_t process; // the workers of another process (our parent's, before a fork) are gone
    };
    struct Start {
        WorkerSet* set;
        unsigned index;
    };
    static void* run(void* start);

    std::mutex& m_mutex;
    const unsigned m_most;
    Loop m_loop;
    const std::size_t m_each;
    std::vector<Thread> m_threads;
    unsigned m_idle = 0;
    bool m_joining = false;
};

} // namespace workers
