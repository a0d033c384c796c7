// The entries of a pack in archive order, found ahead of the archive writer: a walker thread
// goes through the folders and takes each entry's status, and a pool of readers reads the data
// of small files meanwhile. The writer, the calling thread (which alone sends progress), then
// spends its time on the archive instead of opening and reading one file after another.
//
// Bounds: at most `max_items` entries and `max_bytes` bytes of read-ahead data in flight, and
// at most `max_folders` folders held open for entries in flight besides those on the walker's
// own path, so that neither memory nor descriptors grow with the tree.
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
    };
    Kind kind = Kind::Entry;
    int code = 0;
    std::string message;

    std::string path; // the name in the archive
    struct stat st {};
    std::string symlink;  // a symbolic link's target
    std::string hardlink; // for a later name of a file with several: the name packed first

    // A regular file: where it is, for whoever reads it.
    std::shared_ptr<PackFolder> folder;
    std::string name;

    // Read ahead: the whole data, or `read_error` saying why not.
    bool read_ahead = false;
    std::vector<char> data;
    std::string read_error;
    bool ready = true;
};

/// Reads exactly `size` bytes of an open file into `buffer`; an empty string, or why not (the
/// system's reason, or "it shrank while read").
std::string read_exactly(int file, char* buffer, std::size_t size);
/// Once a file's size has been read: an empty string, or "it grew while read".
std::string check_end(int file);
/// Both: the `size` bytes of an open regular file, and nothing after them.
std::string read_whole_file(int file, char* buffer, std::size_t size);

class ReadAhead {
  public:
    struct Limits {
        std::size_t max_items = 4096;
        std::size_t max_bytes = 8u << 20;
        std::size_t max_folders = 256;
        std::size_t max_file = 1u << 20; // larger files are read by the writer itself
        unsigned readers = 4;
    };
    using Walk = std::function<void(ReadAhead&)>;

    /// Starts the readers and the walker, which runs `walk` and then ends the sequence.
    ReadAhead(Limits limits, Walk walk);
    /// Stops the walker and the readers and waits for them.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Walker side.
    /// Adds the next entry (a regular file small enough is queued for a reader); waits while
    /// the bounds are reached. False once the writer has stopped: the walk should end.
    bool push(std::unique_ptr<PackItem> item);
    /// Wraps a folder the walker has opened, for the entries inside it; the walker brackets its
    /// own stay inside a folder with enter_folder() and leave_folder().
    std::shared_ptr<PackFolder> folder(Fd fd);
    void enter_folder() { ++m_path_depth; }
    void leave_folder() { --m_path_depth; }
    std::size_t max_file() const { return m_limits.max_file; }

    // Writer side.
    /// The next entry in order, once its data has been read; null at the end of the walk.
    std::unique_ptr<PackItem> pop();
    /// Ends the walk early: the walker and the readers stop at their next step.
    void stop();

  private:
    void reader_loop();
    void walker_main(const Walk& walk);
    bool has_room(std::size_t slack) const;
    static constexpr std::size_t k_read_batch = 16;

    Limits m_limits;
    std::atomic<std::size_t> m_open_folders{0};
    std::atomic<std::size_t> m_path_depth{0};

    std::mutex m_mutex;
    std::condition_variable m_room;                // the walker waits for the writer
    std::condition_variable m_work;                // readers wait for files
    std::condition_variable m_ready;               // the writer waits for the next entry
    std::deque<std::unique_ptr<PackItem>> m_items; // in archive order
    std::deque<PackItem*> m_to_read;
    std::size_t m_bytes = 0; // read-ahead data in flight
    bool m_walk_done = false;
    bool m_walker_waiting = false;
    bool m_writer_waiting = false;
    bool m_stopping = false;

    std::vector<std::thread> m_readers;
    std::thread m_walker;
};

} // namespace tar32
