#include "workers/WorkerSet.h"

#include <unistd.h>

namespace workers {
namespace {

// A thread handle inherited through fork names a thread of the parent: it can be neither
// joined nor detached here (the child's threads library has taken back what it referred to).
// It is kept unused, where the handle's destructor never runs.
void forsake(std::thread thread) {
    static auto* mutex = new std::mutex;
    static auto* forsaken = new std::vector<std::thread>;
    std::lock_guard lock(*mutex);
    forsaken->push_back(std::move(thread));
}

} // namespace

WorkerSet::WorkerSet(std::mutex& mutex, unsigned most, Loop loop)
    : m_mutex(mutex), m_most(most), m_loop(std::move(loop)) {}

WorkerSet::~WorkerSet() {
    join();
}

bool WorkerSet::start(std::error_code* error) {
    if (error)
        error->clear();
    if (m_joining || m_threads.size() >= m_most)
        return false;
    auto index = static_cast<unsigned>(m_threads.size());
    try {
        m_threads.reserve(m_threads.size() + 1);
        m_threads.push_back({std::thread([this, index] { m_loop(index); }), getpid()});
    } catch (const std::system_error& failure) {
        if (error)
            *error = failure.code();
        return false;
    }
    ++m_idle;
    return true;
}

void WorkerSet::took_job(bool more) {
    if (--m_idle == 0 && more)
        start();
}

void WorkerSet::join() {
    std::vector<Thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_joining = true;
        threads.swap(m_threads);
    }
    const pid_t process = getpid();
    for (Thread& thread : threads) {
        if (thread.process == process)
            thread.thread.join();
        else
            forsake(std::move(thread.thread));
    }
}

} // namespace workers
