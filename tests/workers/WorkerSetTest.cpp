// The worker set starts workers as the work keeps them busy, up to its most, reports a thread
// that cannot start, and joins them all, also in a child process after fork.
#include "workers/WorkerSet.h"
#include "ForkedChild.h"
#include "Limits.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A job queue of the owner's kind: its mutex guards the jobs and the set.
class Jobs {
  public:
    explicit Jobs(unsigned most) : m_workers(m_mutex, most, [this](unsigned) { loop(); }) {}
    ~Jobs() {
        stop();
        m_workers.join();
    }
    void add(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            if (m_workers.started() == 0)
                m_workers.start();
            m_jobs.push_back(std::move(job));
        }
        m_ready.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_all();
    }
    unsigned started() {
        std::lock_guard lock(m_mutex);
        return m_workers.started();
    }
    workers::WorkerSet& set() { return m_workers; }
    std::mutex& mutex() { return m_mutex; }

  private:
    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                m_workers.leaving();
                return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_workers.took_job(); // one spare is ready for the next job, as in the compressor
            lock.unlock();
            job();
            lock.lock();
            m_workers.job_done();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    workers::WorkerSet m_workers; // last: its workers use everything above
};

// Jobs that wait for one another until `count` run at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned inside = 0;
    bool open = false;
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool wait_for(unsigned count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(WorkerSet, StartsAsTheWorkKeepsWorkersBusyUpToItsMost) {
    Gate gate;
    Jobs jobs(3);
    for (int i = 0; i < 3; ++i)
        jobs.add([&] { gate.enter_and_wait(); });
    ASSERT_TRUE(gate.wait_for(3)); // three jobs that each wait for the others ran side by side
    for (int i = 0; i < 5; ++i)
        jobs.add([&] { gate.enter_and_wait(); });
    gate.release();
    ASSERT_TRUE(gate.wait_for(8));
    EXPECT_EQ(jobs.started(), 3u);
}

// Where the system refuses a thread (no process left under RLIMIT_NPROC), or the address space
// left could not hold one, start() says no with the reason and no worker counts as started;
// the owner does the work itself.
TEST(WorkerSet, AThreadThatCannotStartIsReportedWithTheSystemsReason) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    struct Case {
        const char* name;
        test_support::Held held;
        std::errc reason;
    };
    const Case cases[] = {
        {"no_process_left",
         {test_support::Limit::Threads, 0},
         std::errc::resource_unavailable_try_again},
        {"no_address_space_left",
         {test_support::Limit::AddressSpace, test_support::mapped_now() + (8u << 20)},
         std::errc::not_enough_memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string why = test_support::cannot_hold(c.held); !why.empty()) {
            std::printf("%s skipped: %s\n", c.name, why.c_str());
            continue;
        }
        std::string how;
        int code = test_support::run_held(
            c.held,
            [&] {
                Jobs jobs(2);
                std::error_code error;
                bool started;
                {
                    std::lock_guard lock(jobs.mutex());
                    started = jobs.set().start(&error);
                }
                if (started)
                    return 1;
                if (error != c.reason)
                    return 2;
                return jobs.started() == 0 ? 0 : 3;
            },
            &how);
        EXPECT_EQ(code, 0) << "1: started, 2: another reason, 3: counted as started " << how;
    }
}

TEST(WorkerSet, StartsNoneOnceJoined) {
    Jobs jobs(4);
    jobs.add([] {});
    jobs.stop();
    jobs.set().join();
    std::lock_guard lock(jobs.mutex());
    EXPECT_FALSE(jobs.set().start());
    EXPECT_EQ(jobs.set().started(), 0u);
}

// The child's copy of the set names the parent's workers: its join, at the end of a child
// that exits as usual, must not wait for them.
TEST(WorkerSet, AChildProcessAfterForkJoinsWithoutWaiting) {
    SKIP_WHERE_A_FORKED_CHILD_MAY_HANG();
    Gate gate;
    Jobs jobs(2);
    jobs.add([&] { gate.enter_and_wait(); });
    ASSERT_TRUE(gate.wait_for(1));
    // Forked with the set's mutex held, as an owner's fork handler does: a worker that held it
    // at the fork would leave it locked for good in the child.
    pid_t child;
    {
        std::lock_guard lock(jobs.mutex());
        child = fork();
    }
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        jobs.stop();
        jobs.set().join();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    gate.release();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
