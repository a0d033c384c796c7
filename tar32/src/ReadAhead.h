// The entries of a pack in archive order, made ready ahead of the archive writer: a walker
// thread goes through the folders in order, and a pool of readers takes each entry's status,
// reads a small file's data and makes the entry's tar bytes (an EntryPreparer per reader). The
// writer, the calling thread (which alone sends progress), then mostly hands ready bytes on.
//
// Bounds: at most `max_items` entries and about `max_bytes` bytes of read-ahead data and names
// in flight (a name counts twice, for its copy in the entry's header: in a very deep tree the
// names outweigh the data), and up to a quarter more in the ready entries the writer has taken
// but not yet written, and at most `max_folders` folders held open for entries in flight
// besides those on the walker's own path, so that neither memory nor descriptors grow with the
// tree.
//
// Threads: where no reader starts, the writer reads the entries itself as it needs them; where
// the walker cannot start or the limits ask for none, the calling thread walks, and reads and
// writes each entry as the walk comes to it (drain()).
#pragma once

#include "EntryPreparer.h"
#include "Fd.h"
#include "PackFolder.h"
#include "PackItem.h"

#include "workers/WorkerSet.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tar32 {

class ReadAhead {
  public:
    struct Limits {
        std::size_t max_items = 4096;
        std::size_t max_bytes = 8u << 20;
        std::size_t max_folders = 256;
        std::size_t max_path_folders = 64; // held open by the walker on its own path
        std::size_t max_file = 1u << 20;   // for the preparers: larger files are the writer's
        unsigned readers = 4; // at most (0: none); they start as the work keeps those running busy
        bool walker = true;   // false: the calling thread walks, reads and writes each entry
    };
    using Walk = std::function<void(ReadAhead&)>;
    using MakePreparer = std::function<std::unique_ptr<EntryPreparer>()>;
    /// The writer's work on one entry, in order; false stops the pack.
    using Consume = std::function<bool(PackItem& item)>;

    /// Starts the readers, each with a preparer from `make_preparer` made on its own thread,
    /// and the walker, which runs `walk` and then ends the sequence; as many as can start.
    ReadAhead(Limits limits, MakePreparer make_preparer, Walk walk);
    /// Stops the walker and the readers and waits for them.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Walker side.
    /// An empty entry to fill and push: one the writer is done with where there is one, so that
    /// an entry's memory is taken and given back by the same threads.
    std::unique_ptr<PackItem> new_item();
    /// Adds the next entry (an Entry is queued for a reader); waits while the bounds are
    /// reached. False once the writer has stopped: the walk should end.
    bool push(std::unique_ptr<PackItem> item);
    /// After the system refused the walker a descriptor: waits until the entries in flight
    /// have let theirs go; false if none were held (trying again cannot help) or the pack stops.
    bool wait_for_descriptors();
    /// Wraps a folder the walker has opened, for the entries inside it; the walker brackets its
    /// own stay inside a folder with enter_folder() and leave_folder().
    std::shared_ptr<PackFolder> folder(Fd fd);
    void enter_folder() { ++m_path_depth; }
    void leave_folder() { --m_path_depth; }

    // Writer side.
    /// Hands every entry in order to `consume`, until the end of the walk or a false.
    void drain(const Consume& consume);
    /// The next entry in order, once its data has been read; null at the end of the walk. Only
    /// where the walker runs on a thread of its own (drain() chooses).
    std::unique_ptr<PackItem> pop();
    /// Ends the walk early: the walker and the readers stop at their next step.
    void stop();

  private:
    void reader_loop();
    void read_item(std::unique_ptr<EntryPreparer>& preparer, bool& made, PackItem& item,
                   const std::function<void()>& before_waiting = {});
    bool push_here(std::unique_ptr<PackItem> item);
    void read_front_here(std::unique_lock<std::mutex>& lock);
    bool take_items(std::vector<PackItem*>& batch);
    void hand_on(const std::vector<PackItem*>& batch, std::size_t from, std::size_t to);
    void reserve(PackItem& item, std::size_t bytes, const std::function<void()>& before_waiting);
    void walker_main();
    bool has_room(std::size_t slack) const;
    void take_ready();
    void recycle(std::unique_ptr<PackItem> item);
    static constexpr std::size_t k_read_batch = 16;
    static constexpr std::size_t k_hand_on_bytes = 64u << 10;
    // Entries kept for reuse, and the data room each keeps: enough for a small file's.
    static constexpr std::size_t k_most_spares = 256;
    static constexpr std::size_t k_spare_bytes = 8u << 10;
    // Ready entries the writer takes from the front under one lock: the lock is shared with
    // the walker and every reader, so taking them one at a time would wait on it for each.
    static constexpr std::size_t k_take_batch = 64;

    Limits m_limits;
    std::atomic<std::size_t> m_open_folders{0};
    std::atomic<std::size_t> m_path_depth{0};

    std::mutex m_mutex;
    std::condition_variable m_room;                // the walker waits for the writer
    std::condition_variable m_work;                // readers wait for files
    std::condition_variable m_ready;               // the writer waits for the next entry
    std::condition_variable m_bytes_freed;         // readers wait for room for data
    std::deque<std::unique_ptr<PackItem>> m_items; // in archive order
    std::deque<PackItem*> m_to_read;
    std::deque<std::unique_ptr<PackItem>> m_taken;   // the writer's own: taken, not yet popped
    std::vector<std::unique_ptr<PackItem>> m_spares; // written, for the walker to reuse
    std::vector<std::unique_ptr<PackItem>> m_writer_spares; // the writer's, handed over in batches
    std::vector<std::unique_ptr<PackItem>> m_walker_spares; // the walker's, taken in batches
    std::atomic<std::size_t> m_bytes{0};                    // read-ahead data in flight
    bool m_walk_done = false;
    bool m_walker_waiting = false;
    std::atomic<bool> m_writer_waiting{false}; // set and cleared under the lock
    std::size_t m_readers_waiting = 0;         // for room for data
    MakePreparer m_make_preparer;
    Walk m_walk;
    bool m_stopping = false;
    bool m_walker_wants_descriptors = false; // waits until no entry in flight holds a folder
    // Where no thread does it: the walk runs on the writer's thread (and hands its entries to
    // `m_consume`), or the writer reads entries with its own preparer.
    bool m_walk_here = false;
    const Consume* m_consume = nullptr;
    std::unique_ptr<EntryPreparer> m_own_preparer;
    bool m_own_preparer_made = false;

    // Last: their threads use everything above.
    workers::WorkerSet m_readers;
    workers::WorkerSet m_walker;
};

} // namespace tar32
