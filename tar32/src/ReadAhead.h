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
#pragma once

#include "Fd.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tar32 {

/// An open folder that entries in flight refer to; counted while it is open.
class PackFolder {
  public:
    PackFolder(Fd fd, std::atomic<std::size_t>& open) : m_fd(std::move(fd)), m_open(open) {
        ++m_open;
    }
    ~PackFolder() { --m_open; }
    PackFolder(const PackFolder&) = delete;
    PackFolder& operator=(const PackFolder&) = delete;
    int fd() const { return m_fd.get(); }

  private:
    Fd m_fd;
    std::atomic<std::size_t>& m_open;
};

struct PackItem {
    enum class Kind {
        Entry,   // one archive entry
        Note,    // a line for the report (`message`)
        Failure, // the pack stops here: `code` and `message`
        Skipped, // nothing to write (the archive itself)
    };
    Kind kind = Kind::Entry;
    int code = 0;
    std::string message;

    std::string path;            // the name in the archive
    bool examined = false;       // `st` (and `symlink`) taken; otherwise a reader takes them
    bool listed_as_file = false; // the folder listing gave a regular file
    struct stat st {};
    std::string symlink;  // a symbolic link's target
    std::string hardlink; // for a later name of a file with several: the name packed first

    // Where the entry is, for whoever takes its status or reads it.
    std::shared_ptr<PackFolder> folder;
    std::string name;

    // Made ready by a reader: the entry's whole tar bytes (header, data, padding) in `bytes`,
    // or `read_error` saying why the data could not be read. The header's status and
    // libarchive's message are kept for the writer to report in order.
    bool prepared = false;
    std::vector<char> bytes;
    std::uint64_t data_size = 0; // of the file's data inside `bytes`
    std::string read_error;
    int header_status = 0;
    std::string header_message;
    std::size_t accounted = 0;     // bytes counted against the read-ahead bound (name and data)
    bool waiting_for_room = false; // its reader waits for the bound
    bool ready = true;
};

/// Makes entries ready on a reader thread; one per reader, made and used on that thread.
class EntryPreparer {
  public:
    virtual ~EntryPreparer() = default;
    /// Takes the entry's status where the walker has not, and may turn the entry into a note,
    /// a failure or a skip. Returns how many bytes prepare() will hold (0: it does nothing and
    /// the writer writes the entry itself).
    virtual std::size_t examine(PackItem& item) = 0;
    /// Reads the data and makes the tar bytes.
    virtual void prepare(PackItem& item) = 0;
};

/// What copy_file_data() met: why the file could not be read (the system's reason, "it shrank
/// while read", "it grew while read"), or that `write` failed.
struct CopyResult {
    std::string read_error;
    bool written = true;
};
/// Where copy_file_data() reads the next piece, asked for room for `wanted` bytes (the bytes
/// left and one more); a piece may be shorter, but not empty.
using PieceBuffer = std::function<std::span<char>(std::uint64_t wanted)>;
/// Reads the `size` bytes of an open regular file in pieces, each into the buffer `next` gives
/// and handed to `write`, and checks that the file ended there; stops at the first failure.
CopyResult copy_file_data(int file, std::uint64_t size, const PieceBuffer& next,
                          const std::function<bool(const char* data, std::size_t size)>& write);
/// The same, every piece read into `buffer`.
CopyResult copy_file_data(int file, std::uint64_t size, std::vector<char>& buffer,
                          const std::function<bool(const char* data, std::size_t size)>& write);

/// Opens `name` inside the folder `parent` for reading (with `flags` added) as the walk found
/// it: without following a link, without blocking (a FIFO put in its place must not hold the
/// pack), and only if the open file is what `listed` describes (the same kind, device and
/// inode). Invalid, with `error` saying why, otherwise; reads from the result block as usual.
Fd open_as_listed(int parent, const std::string& name, const struct stat& listed, int flags,
                  std::string& error);

class ReadAhead {
  public:
    struct Limits {
        std::size_t max_items = 4096;
        std::size_t max_bytes = 8u << 20;
        std::size_t max_folders = 256;
        std::size_t max_file = 1u << 20; // for the preparers: larger files are the writer's
        unsigned readers = 4;            // at most: they start as the work keeps those running busy
    };
    using Walk = std::function<void(ReadAhead&)>;
    using MakePreparer = std::function<std::unique_ptr<EntryPreparer>()>;

    /// Starts the readers, each with a preparer from `make_preparer` made on its own thread,
    /// and the walker, which runs `walk` and then ends the sequence.
    ReadAhead(Limits limits, MakePreparer make_preparer, Walk walk);
    /// Stops the walker and the readers and waits for them.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Walker side.
    /// Adds the next entry (an Entry is queued for a reader); waits while the bounds are
    /// reached. False once the writer has stopped: the walk should end.
    bool push(std::unique_ptr<PackItem> item);
    /// Wraps a folder the walker has opened, for the entries inside it; the walker brackets its
    /// own stay inside a folder with enter_folder() and leave_folder().
    std::shared_ptr<PackFolder> folder(Fd fd);
    void enter_folder() { ++m_path_depth; }
    void leave_folder() { --m_path_depth; }

    // Writer side.
    /// The next entry in order, once its data has been read; null at the end of the walk.
    std::unique_ptr<PackItem> pop();
    /// Ends the walk early: the walker and the readers stop at their next step.
    void stop();

  private:
    void reader_loop();
    void start_reader();
    void reserve(PackItem& item, std::size_t bytes);
    void walker_main(const Walk& walk);
    bool has_room(std::size_t slack) const;
    void take_ready();
    static constexpr std::size_t k_read_batch = 16;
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
    std::deque<std::unique_ptr<PackItem>> m_taken; // the writer's own: taken, not yet popped
    std::size_t m_bytes = 0;                       // read-ahead data in flight
    bool m_walk_done = false;
    bool m_walker_waiting = false;
    bool m_writer_waiting = false;
    std::size_t m_readers_waiting = 0; // for room for data
    std::size_t m_idle_readers = 0;    // started and holding no entry
    MakePreparer m_make_preparer;
    bool m_stopping = false;

    std::vector<std::thread> m_readers; // grows with m_mutex held, until stopping
    std::thread m_walker;
};

} // namespace tar32
