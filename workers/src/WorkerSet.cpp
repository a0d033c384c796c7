/*
 * Grows a set of pthreads on demand, up to a fixed maximum, each running the same loop with its
 * own index. When a job leaves no thread idle and more work waits, took_job calls start for
 * another. Neither takes a lock, while join changes the same fields under m_mutex, so callers must
 * hold that mutex for them but not for join.
 */
#include "workers/WorkerSet.h"

#include "workers/Room.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace workers {
namespace {

// Whether the address space left holds one more thread taking `each` bytes besides its stack.
bool room_for_thread(std::size_t each) {
    std::size_t room = address_room();
    return room == k_unlimited || room >= k_kept_free + k_thread_stack + each;
}

} // namespace

WorkerSet::WorkerSet(std::mutex& mutex, unsigned most, Loop loop, std::size_t each)
    : m_mutex(mutex), m_most(most), m_loop(std::move(loop)), m_each(each) {}

WorkerSet::~WorkerSet() {
    join();
}

void* WorkerSet::run(void* start) {
    std::unique_ptr<Start> own(static_cast<Start*>(start));
    own->set->m_loop(own->index);
    return nullptr;
}

bool WorkerSet::start(std::error_code* error) {
    if (error)
        error->clear();
    // A refusal here returns false with the error left clear, unlike a failed creation.
    if (m_joining || m_threads.size() >= m_most)
        return false;
    int failed = 0;
    try {
        // Reserving first keeps push_back from throwing once the thread runs, which would leave it
        // unrecorded and never joined.
        m_threads.reserve(m_threads.size() + 1);
        cap_arenas();
        if (!room_for_thread(m_each)) {
            failed = ENOMEM;
        } else {
            auto start =
                std::make_unique<Start>(Start{this, static_cast<unsigned>(m_threads.size())});
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, k_thread_stack);
            pthread_t thread;
            failed = pthread_create(&thread, &attributes, &run, start.get());
            pthread_attr_destroy(&attributes);
            if (failed == 0) {
                start.release(); // the thread's own now
                m_threads.push_back({thread, getpid()});
            }
        }
    } catch (const std::bad_alloc&) {
        failed = ENOMEM;
    }
    if (failed != 0) {
        if (error)
            *error = std::error_code(failed, std::generic_category());
        return false;
    }
    ++m_idle;
    return true;
}

void WorkerSet::took_job(bool more) {
    // With two idle threads, the first job leaves one and starts nothing; the second leaves none
    // and may start another.
    if (--m_idle == 0 && more)
        start();
}

// A thread of the parent, inherited through fork, is gone in the child: it is neither joined
// nor detached there.
void WorkerSet::join() {
    std::vector<Thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_joining = true;
        // Swapping the list out lets the joins run unlocked, so finishing threads can still take
        // the mutex.
        threads.swap(m_threads);
    }
    const pid_t process = getpid();
    for (Thread& thread : threads) {
        if (thread.process == process)
            pthread_join(thread.thread, nullptr);
    }
}

} // namespace workers
