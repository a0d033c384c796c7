#include "FolderAhead.h"

#include "Internal.h"
#include "win32/FolderListing.h"

#include "workers/Cores.h"
#include "workers/LockSoon.h"
#include "workers/ProcessWide.h"
#include "workers/WorkerSet.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::detail {
namespace {

using Clock = std::chrono::steady_clock;
// A listing older than this is not given out: the folder is listed again.
constexpr auto k_fresh = std::chrono::seconds(1);
// Folders waiting for a helper, at most; the walk lists the others itself.
constexpr std::size_t k_most_queued = 4096;
// Helpers beside the walk: beyond 6 they contend for the lock and the kernel's path lookups
// and the walk slows down again. With fewer than 4 cores, none: a lone helper only ever reads
// the folder the walk needs next, and the walk waits for it.
unsigned helpers_for(unsigned cores) {
    return cores < 4 ? 0 : std::min(cores - 1, 6u);
}

struct Folder {
    enum class State { Queued, Reading, Read, Taken };
    std::string path;
    FolderAhead::Place place;
    State state = State::Queued;
    bool dropped = false; // its reading failed, or a search above it closed while it was read
    std::vector<EntryStatus> entries;
    Clock::time_point read_at;
};
using FolderPtr = std::shared_ptr<Folder>;

struct ByPlace {
    bool operator()(const Folder* a, const Folder* b) const {
        return a->place != b->place ? a->place < b->place : a < b;
    }
};

// Every name of an absolute folder with its status; false if it cannot be listed or has more
// than k_most_names names (the search lists it then, and meets the error itself).
bool read_folder(const std::string& path, std::vector<EntryStatus>& entries) {
    win32::FolderListing listing(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid())
        return false;
    win32::FolderListing::Entry entry;
    while (listing.next(entry)) {
        if (entries.size() == FolderAhead::k_most_names)
            return false;
        entries.emplace_back().name = entry.name;
    }
    if (listing.error() != 0)
        return false;
    StatusPool::take_here(listing.fd(), entries);
    return true;
}

class Ahead {
  public:
    Ahead() = default;

    // Null in a child process after fork (its helpers are gone), where no helper can run
    // beside the walk, and once the helpers have stopped at exit.
    static Ahead* instance();

    FolderAhead::Taken take(const std::string& path) {
        FolderAhead::Taken taken;
        auto lock = workers::lock_soon(m_mutex);
        auto it = m_folders.find(path);
        if (it == m_folders.end() || it->second->dropped) {
            taken.place = {UINT32_MAX - m_roots++}; // before every place given earlier
            return taken;
        }
        FolderPtr folder = it->second;
        taken.place = folder->place;
        if (folder->state == Folder::State::Queued) {
            m_queue.erase(folder.get());
            m_folders.erase(it);
            return taken;
        }
        if (folder->state == Folder::State::Reading) {
            ++m_searches_waiting;
            m_read.wait(lock, [&] {
                return folder->state != Folder::State::Reading || folder->dropped || m_stopping;
            });
            --m_searches_waiting;
        }
        // Another search of the same folder may have taken it while this one waited.
        if (folder->dropped || folder->state != Folder::State::Read)
            return taken;
        folder->state = Folder::State::Taken;
        if (auto same = m_folders.find(path); same != m_folders.end() && same->second == folder)
            m_folders.erase(same);
        bool was_full = m_waiting_entries >= FolderAhead::k_most_entries;
        m_waiting_entries -= folder->entries.size();
        if (was_full)
            m_work.notify_all();
        if (Clock::now() - folder->read_at <= k_fresh)
            taken.entries = std::make_unique<std::vector<EntryStatus>>(std::move(folder->entries));
        return taken;
    }

    void listed(const std::string& path, const FolderAhead::Place& place,
                const std::vector<EntryStatus>& entries, std::size_t first) {
        std::vector<FolderPtr> children = subfolders(path, place, entries, first);
        if (children.empty())
            return;
        std::size_t queued;
        unsigned helpers;
        {
            auto lock = workers::lock_soon(m_mutex);
            start_helpers();
            queued = queue(children);
            helpers = m_helpers.started();
        }
        wake_helpers(queued, helpers);
    }

    void closed(const std::string& path) {
        bool freed = false;
        {
            auto lock = workers::lock_soon(m_mutex);
            for (auto it = m_folders.lower_bound(path);
                 it != m_folders.end() && it->first.compare(0, path.size(), path) == 0;) {
                Folder& folder = *it->second;
                if (folder.state == Folder::State::Reading) {
                    folder.dropped = true; // its helper takes it out
                    ++it;
                    continue;
                }
                if (folder.state == Folder::State::Queued)
                    m_queue.erase(&folder);
                m_waiting_entries -= folder.entries.size();
                freed = freed || !folder.entries.empty();
                it = m_folders.erase(it);
            }
        }
        if (freed)
            m_work.notify_all();
    }

    bool enabled() const { return m_helpers.most() > 0; }

    void stop() {
        {
            auto lock = workers::lock_soon(m_mutex);
            m_stopping = true;
        }
        m_work.notify_all();
        m_read.notify_all();
        m_helpers.join();
    }

    // A fork lets every helper come to rest first, between two folders, and holds them there
    // with the lock until it is done: a helper stopped in the middle of a folder may hold a
    // lock of the memory allocator or of the C library, which the child, listing alone, would
    // wait for forever. A fork waits for the folders being read, not for those queued.
    void before_fork() {
        auto lock = workers::lock_soon(m_mutex);
        ++m_forks;
        m_rested.wait(lock, [&] { return m_working == 0; });
        lock.release(); // until after_fork_in_parent or after_fork_in_child
    }
    void after_fork_in_parent() {
        --m_forks;
        m_mutex.unlock();
        m_work.notify_all();
    }
    void after_fork_in_child() { m_mutex.unlock(); }

  private:
    // With the lock held. A helper counts as working from its start until it first rests; the
    // walk goes on with those that started.
    void start_helpers() {
        while (m_helpers.start())
            ++m_working;
    }

    // The plain folders among `entries` (links are not followed), each where a walk goes into
    // it: after the folder listed, in the order of its listing. Made before the lock is taken.
    static std::vector<FolderPtr> subfolders(const std::string& path,
                                             const FolderAhead::Place& place,
                                             const std::vector<EntryStatus>& entries,
                                             std::size_t first = 0) {
        std::vector<FolderPtr> children;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const EntryStatus& entry = entries[i];
            if (!entry.known || !S_ISDIR(entry.info.st_mode) || entry.name == "." ||
                entry.name == "..")
                continue;
            // As deep as a search reads ahead (see FileFind.cpp).
            if (path.size() + entry.name.size() + 1 >= PATH_MAX)
                continue;
            auto folder = std::make_shared<Folder>();
            folder->path = path + entry.name + "/";
            folder->place = place;
            folder->place.push_back(static_cast<std::uint32_t>(first + i));
            children.push_back(std::move(folder));
        }
        return children;
    }

    // With the lock held: queues the children not known yet, as long as fewer than
    // k_most_queued are queued (a folder of a great many subfolders); how many.
    // Short of memory, the rest are left to the search. Without a helper, none: the search
    // lists every folder itself.
    std::size_t queue(std::vector<FolderPtr>& children) {
        std::size_t queued = 0;
        if (m_helpers.started() == 0)
            return queued;
        for (FolderPtr& child : children) {
            if (m_queue.size() >= k_most_queued)
                break;
            try {
                auto [it, added] = m_folders.try_emplace(child->path, child);
                if (added) {
                    try {
                        m_queue.insert(child.get());
                    } catch (const std::bad_alloc&) {
                        m_folders.erase(it);
                        throw;
                    }
                    ++queued;
                }
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        return queued;
    }

    void wake_helpers(std::size_t queued, unsigned helpers) {
        if (queued >= helpers)
            m_work.notify_all();
        else
            for (; queued > 0; --queued)
                m_work.notify_one();
    }

    void helper_loop() {
        while (FolderPtr folder = next_folder())
            read_ahead(std::move(folder));
    }

    // Rests until a folder is queued, there is room for its listing and no fork is under way;
    // takes the first in the walk's order. Null once the helpers are to stop.
    FolderPtr next_folder() {
        auto lock = workers::lock_soon(m_mutex);
        if (--m_working == 0 && m_forks > 0)
            m_rested.notify_all();
        m_work.wait(lock, [&] {
            return m_stopping || (m_forks == 0 && !m_queue.empty() &&
                                  m_waiting_entries < FolderAhead::k_most_entries);
        });
        if (m_stopping)
            return nullptr;
        ++m_working;
        Folder* first = *m_queue.begin();
        m_queue.erase(m_queue.begin());
        first->state = Folder::State::Reading;
        return m_folders.at(first->path);
    }

    // Lists `folder` and queues its subfolders; all it allocated is freed when it returns.
    // Short of memory, the folder is dropped (the search lists it itself) and so are the
    // subfolders not queued yet.
    void read_ahead(FolderPtr folder) {
        std::vector<EntryStatus> entries;
        std::vector<FolderPtr> children;
        bool read = false;
        try {
            read = read_folder(folder->path, entries);
            if (read)
                children = subfolders(folder->path, folder->place, entries);
        } catch (const std::bad_alloc&) {
            read = false;
        }
        std::size_t queued = 0;
        bool wake_search;
        unsigned helpers;
        {
            auto lock = workers::lock_soon(m_mutex);
            wake_search = m_searches_waiting > 0;
            helpers = m_helpers.started();
            if (read && !folder->dropped) {
                folder->entries = std::move(entries);
                folder->state = Folder::State::Read;
                folder->read_at = Clock::now();
                m_waiting_entries += folder->entries.size();
                queued = queue(children);
            } else {
                folder->dropped = true;
                if (auto it = m_folders.find(folder->path);
                    it != m_folders.end() && it->second == folder)
                    m_folders.erase(it);
            }
        }
        wake_helpers(queued, helpers);
        if (wake_search)
            m_read.notify_all();
    }

    unsigned m_working = 0; // helpers started and not resting in next_folder()
    unsigned m_forks = 0;   // forks waiting for the helpers to rest, or under way
    bool m_stopping = false;
    // Taken with workers::lock_soon: the walk and the helpers each hold it for a moment, many
    // times a folder, and a thread put to sleep on it would wait far longer than that.
    std::mutex m_mutex;
    std::condition_variable m_work;   // helpers rest here: for folders to read, room, a fork's end
    std::condition_variable m_read;   // searches wait for a folder being read
    std::condition_variable m_rested; // a fork waits for every helper to rest
    std::map<std::string, FolderPtr> m_folders; // by path: queued, being read or read
    std::set<Folder*, ByPlace> m_queue;         // queued, in the walk's order
    std::size_t m_waiting_entries = 0;          // in folders read and not yet taken
    unsigned m_searches_waiting = 0;            // for a folder being read
    std::uint32_t m_roots = 0;
    // Last: the helpers use everything above.
    workers::WorkerSet m_helpers{m_mutex, helpers_for(workers::usable_cores()),
                                 [this](unsigned) { helper_loop(); }};
};

using TheAhead = workers::ProcessWide<Ahead>;

Ahead* Ahead::instance() {
    if (TheAhead::forked())
        return nullptr;
    Ahead* ahead = TheAhead::get();
    return ahead && ahead->enabled() ? ahead : nullptr;
}

} // namespace

FolderAhead::Taken FolderAhead::take(const std::string& folder) {
    if (Ahead* ahead = Ahead::instance())
        return ahead->take(folder);
    return {};
}

void FolderAhead::listed(const std::string& folder, const Place& place,
                         const std::vector<EntryStatus>& entries, std::size_t first) {
    if (Ahead* ahead = Ahead::instance())
        ahead->listed(folder, place, entries, first);
}

void FolderAhead::closed(const std::string& folder) {
    if (Ahead* ahead = Ahead::instance())
        ahead->closed(folder);
}

} // namespace win32::detail
