#include "ReadAhead.h"

#include "Say.h"

#include "tar32/Tar32.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tar32 {

ReadAhead::ReadAhead(Limits limits, MakePreparer make_preparer, Walk walk)
    : m_limits(limits), m_make_preparer(std::move(make_preparer)), m_walk(std::move(walk)),
      m_readers(m_mutex, limits.readers, [this](unsigned) { reader_loop(); }),
      m_walker(m_mutex, 1, [this](unsigned) { walker_main(); }) {
    // One reader to begin with; more start as the work keeps every reader busy (reader_loop).
    // The walker reads m_walk_here as soon as it runs: it is set only where no walker started.
    std::lock_guard lock(m_mutex);
    if (m_walker.start())
        m_readers.start();
    else
        m_walk_here = true;
}

ReadAhead::~ReadAhead() {
    stop();
    m_walker.join();
    m_readers.join();
}

void ReadAhead::walker_main() {
    try {
        m_walk(*this);
    } catch (...) {
        auto failure = std::make_unique<PackItem>();
        failure->kind = PackItem::Kind::Failure;
        failure->code = TAR32_ERROR_INTERNAL;
        failure->message = say("the folder walk ran out of memory");
        try {
            push(std::move(failure));
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_walk_done = true;
    }
    m_work.notify_all();
    m_ready.notify_all();
}

bool ReadAhead::wait_for_descriptors() {
    std::unique_lock lock(m_mutex);
    auto held = [&] { return m_open_folders.load() > m_path_depth.load(); };
    if (m_walk_here || !held())
        return false;
    m_walker_wants_descriptors = true;
    m_room.wait(lock, [&] { return m_stopping || (m_items.empty() && m_writer_waiting); });
    m_walker_wants_descriptors = false;
    return !m_stopping;
}

std::shared_ptr<PackFolder> ReadAhead::folder(Fd fd) {
    return std::make_shared<PackFolder>(std::move(fd), m_open_folders);
}

// Room for one more entry; `slack` of the bounds must be free (1 to push, 2 for half of them),
// so that a walker that had to wait is woken once there is room for many entries, not for each.
bool ReadAhead::has_room(std::size_t slack) const {
    if (m_items.empty())
        return true;
    return m_items.size() * slack < m_limits.max_items && m_bytes * slack < m_limits.max_bytes &&
           (m_open_folders.load() - std::min(m_open_folders.load(), m_path_depth.load())) * slack <=
               m_limits.max_folders;
}

bool ReadAhead::push(std::unique_ptr<PackItem> item) {
    if (m_walk_here)
        return push_here(std::move(item));
    bool to_read = item->kind == PackItem::Kind::Entry;
    bool wake_readers = false;
    bool wake_writer = false;
    {
        std::unique_lock lock(m_mutex);
        if (!m_stopping && !has_room(1)) {
            // Readers get everything queued before the walker sleeps.
            m_work.notify_all();
            m_walker_waiting = true;
            m_room.wait(lock, [&] { return m_stopping || has_room(2); });
            m_walker_waiting = false;
        }
        if (m_stopping)
            return false;
        item->accounted = 2 * item->path.size();
        m_bytes += item->accounted;
        if (to_read) {
            item->ready = false;
            m_to_read.push_back(item.get());
            // An idle reader is woken for a batch, or at once when the writer waits for this
            // entry; one at a time, as each that wakes passes the work on (reader_loop).
            wake_readers =
                m_readers.idle() > 0 && (m_to_read.size() >= k_read_batch || m_writer_waiting);
        }
        // Without readers, the writer reads the entries itself.
        wake_writer = m_writer_waiting &&
                      ((m_items.empty() && !to_read) || (to_read && m_readers.started() == 0));
        m_items.push_back(std::move(item));
    }
    if (wake_readers)
        m_work.notify_one();
    if (wake_writer)
        m_ready.notify_one();
    return true;
}

// Counts `bytes` of data against the bound, first waiting while they do not fit; the entry
// the writer needs next never waits, so the writer always has something to free room with.
void ReadAhead::reserve(PackItem& item, std::size_t bytes) {
    std::unique_lock lock(m_mutex);
    auto fits = [&] {
        return m_stopping || m_bytes == 0 || m_bytes + bytes <= m_limits.max_bytes ||
               m_items.front().get() == &item;
    };
    if (!fits()) {
        ++m_readers_waiting;
        item.waiting_for_room = true;
        m_bytes_freed.wait(lock, fits);
        item.waiting_for_room = false;
        --m_readers_waiting;
    }
    m_bytes += bytes;
    item.accounted += bytes;
}

// The walk on the writer's thread: each entry read and written as the walk comes to it.
bool ReadAhead::push_here(std::unique_ptr<PackItem> item) {
    if (m_stopping)
        return false;
    if (item->kind == PackItem::Kind::Entry) {
        read_item(m_own_preparer, m_own_preparer_made, *item);
        std::lock_guard lock(m_mutex);
        m_bytes -= std::exchange(item->accounted, 0); // counted by reserve(), written now
    }
    if (!(*m_consume)(std::move(item)))
        m_stopping = true;
    return !m_stopping;
}

// A reader's work on one entry, with the reader's preparer, made at first use.
void ReadAhead::read_item(std::unique_ptr<EntryPreparer>& preparer, bool& made, PackItem& item) {
    try {
        if (!made) {
            made = true;
            preparer = m_make_preparer();
        }
        if (!preparer)
            throw std::bad_alloc();
        if (std::size_t bytes = preparer->examine(item); bytes > 0) {
            reserve(item, bytes);
            preparer->prepare(item);
        }
    } catch (const std::bad_alloc&) {
        item.kind = PackItem::Kind::Failure;
        item.code = TAR32_ERROR_INTERNAL;
        item.message = say("cannot pack %1: out of memory", item.path);
        item.folder.reset();
    }
}

void ReadAhead::reader_loop() {
    std::unique_ptr<EntryPreparer> preparer;
    bool made = false;
    while (PackItem* item = take_item()) {
        read_item(preparer, made, *item);
        bool wake_writer;
        {
            std::lock_guard lock(m_mutex);
            item->ready = true;
            wake_writer = m_writer_waiting && m_items.front().get() == item;
            m_readers.job_done();
        }
        if (wake_writer)
            m_ready.notify_one();
    }
}

// The next entry to read; null once the walk is done and nothing is left to read, or the pack
// stops. Readers start one another (WorkerSet::took_job), up to `readers`: one that takes an
// entry and leaves more queued with no reader idle starts the next, off the walker's and the
// writer's threads. An idle reader is woken for what is left, one at a time, as each that wakes
// passes the work on.
PackItem* ReadAhead::take_item() {
    PackItem* item;
    bool wake_another;
    {
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [&] { return m_stopping || m_walk_done || !m_to_read.empty(); });
        if (m_stopping || m_to_read.empty()) {
            m_readers.leaving();
            return nullptr;
        }
        item = m_to_read.front();
        m_to_read.pop_front();
        m_readers.took_job(!m_to_read.empty());
        wake_another = m_readers.idle() > 0 && !m_to_read.empty();
    }
    if (wake_another)
        m_work.notify_one();
    return item;
}

void ReadAhead::drain(const Consume& consume) {
    if (!m_walk_here) {
        while (auto item = pop()) {
            if (!consume(std::move(item)))
                return;
        }
        return;
    }
    m_consume = &consume;
    walker_main();
    m_consume = nullptr;
}

// Where no reader runs: the writer reads the entry it waits for (the first one not yet read,
// as entries are read in order), with the lock held on entry and on return.
void ReadAhead::read_front_here(std::unique_lock<std::mutex>& lock) {
    PackItem* item = m_to_read.front();
    m_to_read.pop_front();
    lock.unlock();
    read_item(m_own_preparer, m_own_preparer_made, *item);
    lock.lock();
    item->ready = true;
}

std::unique_ptr<PackItem> ReadAhead::pop() {
    if (m_taken.empty())
        take_ready();
    if (m_taken.empty())
        return nullptr;
    std::unique_ptr<PackItem> item = std::move(m_taken.front());
    m_taken.pop_front();
    return item;
}

// Moves the ready entries at the front to the writer's own queue, waiting for the first: at
// most `k_take_batch` of them and about a quarter of the data bound, which they no longer
// count against (the writer holds them for a moment).
void ReadAhead::take_ready() {
    bool wake_walker = false;
    bool wake_readers = false;
    {
        std::unique_lock lock(m_mutex);
        auto can_go = [&] {
            return m_stopping || (!m_items.empty() && m_items.front()->ready) ||
                   (m_items.empty() && m_walk_done);
        };
        while (!can_go() && m_readers.started() == 0 && !m_to_read.empty())
            read_front_here(lock);
        if (!can_go()) {
            m_writer_waiting = true;
            if (m_readers.idle() > 0 && !m_to_read.empty())
                m_work.notify_one(); // the entry the writer needs may be waiting in a batch
            if (m_walker_wants_descriptors && m_items.empty())
                m_room.notify_one();
            m_ready.wait(
                lock, [&] { return can_go() || (m_readers.started() == 0 && !m_to_read.empty()); });
            m_writer_waiting = false;
            while (!can_go() && m_readers.started() == 0 && !m_to_read.empty())
                read_front_here(lock);
        }
        if (m_stopping || m_items.empty())
            return;
        std::size_t bytes = 0;
        do {
            bytes += m_items.front()->accounted;
            m_taken.push_back(std::move(m_items.front()));
            m_items.pop_front();
        } while (m_taken.size() < k_take_batch && !m_items.empty() && m_items.front()->ready &&
                 bytes < m_limits.max_bytes / 4);
        m_bytes -= bytes;
        wake_walker = m_walker_waiting && has_room(2);
        // Waiting readers are woken once half the room is free, or when the entry one of them
        // holds is now the next.
        wake_readers =
            m_readers_waiting > 0 && (m_bytes * 2 <= m_limits.max_bytes ||
                                      (!m_items.empty() && m_items.front()->waiting_for_room));
    }
    if (wake_walker)
        m_room.notify_one();
    if (wake_readers)
        m_bytes_freed.notify_all();
}

void ReadAhead::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_room.notify_all();
    m_work.notify_all();
    m_ready.notify_all();
    m_bytes_freed.notify_all();
}

} // namespace tar32
