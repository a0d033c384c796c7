#include "StatusPool.h"

#include "Internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>

namespace win32::detail {
namespace {

constexpr std::size_t k_chunk = 8;        // entries a thread claims at a time
constexpr std::size_t k_shared_from = 32; // fewer entries are not worth waking anyone for
// Beyond 3 helpers, each more spends a core for little gain on a walk.
constexpr unsigned k_max_helpers = 3;
// A walk opens its next folder within tens of microseconds; a helper that has been idle for
// longer than this is between walks, and sleeps.
constexpr auto k_spin = std::chrono::microseconds(200);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// What the helpers share: the job being shared out (null when none); a count that changes with
// every new job, which idle helpers watch; how many helpers may hold the job (a helper counts
// itself before it looks at the job, and its owner, having taken the job back, waits for none
// before the job leaves its stack: by then every chunk claimed is done); how many helpers
// sleep on the count.
struct Shared {
    std::atomic<void*> job{nullptr};
    std::atomic<unsigned> generation{0};
    std::atomic<unsigned> users{0};
    std::atomic<unsigned> sleepers{0};
};
Shared g_shared;

} // namespace

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct StatusPool::Job {
    int folder;
    std::vector<EntryStatus>& entries;
    std::atomic<std::size_t> next{0}; // the first entry no thread has claimed
};

StatusPool& StatusPool::instance() {
    static StatusPool* pool = new StatusPool; // never destroyed: helpers may still be waiting
    return *pool;
}

StatusPool::StatusPool() {
    pthread_atfork(nullptr, nullptr, &StatusPool::forget_helpers_after_fork);
    unsigned wanted = std::min(usable_cores() - 1, k_max_helpers);
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            std::thread([this] { helper_loop(); }).detach();
            ++m_helpers;
        } catch (const std::system_error&) {
            break; // the searches go on with the helpers that started
        }
    }
}

// Only the forking thread goes on in the child: it takes every status itself.
void StatusPool::forget_helpers_after_fork() {
    instance().m_helpers = 0;
    g_shared.job = nullptr;
    g_shared.users = 0;
    g_shared.sleepers = 0;
}

void StatusPool::take(int folder, std::vector<EntryStatus>& entries) {
    if (entries.size() < k_shared_from) {
        take_here(folder, entries);
        return;
    }
    instance().share(folder, entries);
}

void StatusPool::take_here(int folder, std::vector<EntryStatus>& entries) {
    Job job{folder, entries};
    take_range(job, 0, entries.size());
}

void StatusPool::share(int folder, std::vector<EntryStatus>& entries) {
    Job job{folder, entries};
    void* none = nullptr;
    if (m_helpers == 0 || !g_shared.job.compare_exchange_strong(none, &job)) {
        take_range(job, 0, entries.size()); // one search at a time is shared out
        return;
    }
    g_shared.generation.fetch_add(1);
    if (g_shared.sleepers.load() > 0)
        g_shared.generation.notify_all();
    work_on(job);
    // Once no helper holds the job, the chunks they claimed are done: a few stats each.
    g_shared.job = nullptr;
    while (g_shared.users.load() > 0)
        pause();
}

void StatusPool::take_range(const Job& job, std::size_t begin, std::size_t end) {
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

void StatusPool::work_on(Job& job) {
    const std::size_t count = job.entries.size();
    for (;;) {
        std::size_t begin = job.next.fetch_add(k_chunk);
        if (begin >= count)
            return;
        std::size_t end = std::min(count, begin + k_chunk);
        take_range(job, begin, end);
    }
}

void StatusPool::helper_loop() {
    unsigned seen = g_shared.generation.load();
    for (;;) {
        auto idle_since = std::chrono::steady_clock::now();
        for (unsigned spins = 1; g_shared.generation.load() == seen; ++spins) {
            pause();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() - idle_since > k_spin) {
                ++g_shared.sleepers;
                g_shared.generation.wait(seen);
                --g_shared.sleepers;
            }
        }
        seen = g_shared.generation.load();
        ++g_shared.users;
        if (void* job = g_shared.job.load())
            work_on(*static_cast<Job*>(job));
        --g_shared.users;
    }
}

} // namespace win32::detail
