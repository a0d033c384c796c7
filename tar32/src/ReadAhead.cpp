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
    if (limits.walker && m_walker.start())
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

std::unique_ptr<PackItem> ReadAhead::new_item() {
    if (m_walker_spares.empty()) {
        std::lock_guard lock(m_mutex);
        m_walker_spares.swap(m_spares);
    }
    if (m_walker_spares.empty())
        return std::make_unique<PackItem>();
    auto item = std::move(m_walker_spares.back());
    m_walker_spares.pop_back();
    return item;
}

// An entry the writer is done with, emptied for reuse; its name's and its data's room stay.
void ReadAhead::recycle(std::unique_ptr<PackItem> item) {
    if (m_writer_spares.size() >= k_most_spares)
        return;
    std::string path = std::move(item->path);
    std::vector<char> bytes = std::move(item->bytes);
    *item = PackItem{};
    path.clear();
    item->path = std::move(path);
    if (bytes.capacity() <= k_spare_bytes) {
        bytes.clear();
        item->bytes = std::move(bytes);
    }
    m_writer_spares.push_back(std::move(item));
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
// Room is taken without the lock while there is some: it is given back only under the lock,
// where a reader that waits for it looks.
void ReadAhead::reserve(PackItem& item, std::size_t bytes,
                        const std::function<void()>& before_waiting) {
    std::size_t now = m_bytes.load(std::memory_order_relaxed);
    while (now == 0 || now + bytes <= m_limits.max_bytes) {
        if (m_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) {
            item.accounted += bytes;
            return;
        }
    }
    if (before_waiting)
        before_waiting();
    std::unique_lock lock(m_mutex);
    auto fits = [&] {
        std::size_t in_flight = m_bytes.load(std::memory_order_relaxed);
        return m_stopping || in_flight == 0 || in_flight + bytes <= m_limits.max_bytes ||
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
    if (!(*m_consume)(*item))
        m_stopping = true;
    recycle(std::move(item));
    if (m_walker_spares.empty())
        m_walker_spares.swap(m_writer_spares);
    return !m_stopping;
}

// A reader's work on one entry, with the reader's preparer, made at first use.
void ReadAhead::read_item(std::unique_ptr<EntryPreparer>& preparer, bool& made, PackItem& item,
                          const std::function<void()>& before_waiting) {
    try {
        if (!made) {
            made = true;
            preparer = m_make_preparer();
        }
        if (!preparer)
            throw std::bad_alloc();
        if (std::size_t bytes = preparer->examine(item); bytes > 0) {
            reserve(item, bytes, before_waiting);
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
    std::vector<PackItem*> batch;
    while (take_items(batch)) {
        // The entries read are handed on together, under one lock; at once where the writer
        // waits or a large file's data was read.
        std::size_t done = 0;
        std::size_t i = 0;
        // Before waiting for room, what is read goes on: the entry the writer waits for, which
        // never waits, may be among them.
        auto before_waiting = [&] {
            if (done < i)
                hand_on(batch, done, i);
            done = i;
        };
        for (; i < batch.size(); ++i) {
            read_item(preparer, made, *batch[i], before_waiting);
            if (i + 1 == batch.size() || m_writer_waiting.load(std::memory_order_relaxed) ||
                batch[i]->accounted >= k_hand_on_bytes) {
                hand_on(batch, done, i + 1);
                done = i + 1;
            }
        }
    }
}

// Marks the entries [from, to) of a reader's batch ready, waking the writer if it waits for
// one of them; the reader is idle again after the batch's last.
void ReadAhead::hand_on(const std::vector<PackItem*>& batch, std::size_t from, std::size_t to) {
    bool wake_writer = false;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = from; i < to; ++i) {
            batch[i]->ready = true;
            wake_writer |= m_writer_waiting.load(std::memory_order_relaxed) &&
                           m_items.front().get() == batch[i];
        }
        if (to == batch.size())
            m_readers.job_done();
    }
    if (wake_writer)
        m_ready.notify_one();
}

// The next entries to read, in order, a share of those queued up to k_read_batch; false once the
// walk is done and nothing is left to read, or the pack stops. Readers start one another
// (WorkerSet::took_job), up to `readers`: one that takes entries and leaves more queued with no
// reader idle starts the next, off the walker's and the writer's threads. An idle reader is
// woken for what is left, one at a time, as each that wakes passes the work on.
bool ReadAhead::take_items(std::vector<PackItem*>& batch) {
    batch.clear();
    bool wake_another;
    {
        std::unique_lock lock(m_mutex);
        m_work.wait(lock, [&] { return m_stopping || m_walk_done || !m_to_read.empty(); });
        if (m_stopping || m_to_read.empty()) {
            m_readers.leaving();
            return false;
        }
        std::size_t share =
            std::clamp<std::size_t>(m_to_read.size() / m_readers.most(), 1, k_read_batch);
        for (std::size_t i = 0; i < share; ++i) {
            batch.push_back(m_to_read.front());
            m_to_read.pop_front();
        }
        m_readers.took_job(!m_to_read.empty());
        wake_another = m_readers.idle() > 0 && !m_to_read.empty();
    }
    if (wake_another)
        m_work.notify_one();
    return true;
}

void ReadAhead::drain(const Consume& consume) {
    if (!m_walk_here) {
        while (auto item = pop()) {
            if (!consume(*item))
                return;
            recycle(std::move(item));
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
        for (auto& spare : m_writer_spares) {
            if (m_spares.size() < k_most_spares)
                m_spares.push_back(std::move(spare));
        }
        m_writer_spares.clear();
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
