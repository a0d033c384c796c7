#include "ReadAhead.h"

#include "tar32/Tar32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tar32 {

namespace {

// Exactly `size` bytes of an open file into `buffer`; an empty string, or why not (the
// system's reason, or "it shrank while read").
std::string read_exactly(int file, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(file, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        if (n == 0)
            return "it shrank while read";
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Once a file's size has been read: an empty string, or "it grew while read".
std::string check_end(int file) {
    char probe;
    return ::read(file, &probe, 1) > 0 ? "it grew while read" : "";
}

// The last `size` bytes of a regular file, into `buffer` with room for one more: asking for
// that one more shows where the file ends without a read of its own, as a read of a regular
// file that gives less than asked has reached the end (a small file takes one read).
std::string read_last(int file, char* buffer, std::size_t size) {
    std::size_t got = 0;
    for (;;) {
        std::size_t asked = size + 1 - got;
        ssize_t n = ::read(file, buffer + got, asked);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        if (n == 0)
            return got < size ? "it shrank while read" : "";
        got += static_cast<std::size_t>(n);
        if (got > size)
            return "it grew while read";
        if (got == size && static_cast<std::size_t>(n) < asked)
            return {};
    }
}

} // namespace

CopyResult copy_file_data(int file, std::uint64_t size, const PieceBuffer& next,
                          const std::function<bool(const char* data, std::size_t size)>& write) {
    CopyResult result;
    bool end_checked = false;
    for (std::uint64_t left = size; left > 0;) {
        std::span<char> buffer = next(left + 1);
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        end_checked = want < buffer.size();
        result.read_error = end_checked ? read_last(file, buffer.data(), want)
                                        : read_exactly(file, buffer.data(), want);
        if (!result.read_error.empty())
            return result;
        result.written = write(buffer.data(), want);
        if (!result.written)
            return result;
        left -= want;
    }
    if (!end_checked)
        result.read_error = check_end(file);
    return result;
}

CopyResult copy_file_data(int file, std::uint64_t size, std::vector<char>& buffer,
                          const std::function<bool(const char* data, std::size_t size)>& write) {
    return copy_file_data(
        file, size, [&](std::uint64_t) { return std::span<char>(buffer); }, write);
}

Result<Fd> open_as_listed(int parent, const std::string& name, const struct stat& listed,
                          int flags) {
    auto changed = [](const char* how) {
        return failure(TAR32_ERROR_SOURCE, std::string("it changed while packed (") + how + ")");
    };
    // A folder is asked for with O_DIRECTORY, which refuses anything else before opening it.
    const int nonblocking = (flags & O_DIRECTORY) != 0 ? 0 : O_NONBLOCK;
    Fd file(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | nonblocking | flags));
    struct stat now {};
    if (!file.valid() || fstat(file.get(), &now) != 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return changed("another kind of entry took its name");
        return failure(TAR32_ERROR_SOURCE, std::strerror(errno), errno);
    }
    if ((now.st_mode & S_IFMT) != (listed.st_mode & S_IFMT))
        return changed("another kind of entry took its name");
    if (now.st_dev != listed.st_dev || now.st_ino != listed.st_ino)
        return changed("another file took its name");
    if (nonblocking != 0) {
        int status = fcntl(file.get(), F_GETFL);
        if (status == -1 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return failure(TAR32_ERROR_SOURCE, std::strerror(errno), errno);
    }
    return file;
}

ReadAhead::ReadAhead(Limits limits, MakePreparer make_preparer, Walk walk)
    : m_limits(limits), m_make_preparer(std::move(make_preparer)) {
    m_limits.readers = std::max(1u, m_limits.readers);
    // One reader to begin with; more start as the work keeps every reader busy (reader_loop).
    m_idle_readers = 1;
    m_readers.emplace_back([this] { reader_loop(); });
    m_walker = std::thread([this, walk = std::move(walk)] { walker_main(walk); });
}

// With the lock held. A reader that cannot be started leaves the work to those running.
void ReadAhead::start_reader() {
    try {
        m_readers.emplace_back([this] { reader_loop(); });
        ++m_idle_readers;
    } catch (const std::system_error&) {
    }
}

ReadAhead::~ReadAhead() {
    stop();
    m_walker.join();
    for (auto& reader : m_readers)
        reader.join();
}

void ReadAhead::walker_main(const Walk& walk) {
    try {
        walk(*this);
    } catch (...) {
        auto failure = std::make_unique<PackItem>();
        failure->kind = PackItem::Kind::Failure;
        failure->code = TAR32_ERROR_INTERNAL;
        failure->message = "the folder walk ran out of memory";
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
                m_idle_readers > 0 && (m_to_read.size() >= k_read_batch || m_writer_waiting);
        }
        wake_writer = m_writer_waiting && m_items.empty() && !to_read;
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

void ReadAhead::reader_loop() {
    std::unique_ptr<EntryPreparer> preparer;
    try {
        preparer = m_make_preparer();
    } catch (...) {
    }
    // Readers start one another, off the walker's and the writer's threads: one that takes an
    // entry and leaves more queued with no reader idle starts a new one, up to `readers`. A
    // reader counts as idle from its start until it takes an entry, and again after it; once
    // the walk is done and nothing is left to read, readers end.
    for (;;) {
        PackItem* item;
        bool wake_another;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait(lock, [&] { return m_stopping || m_walk_done || !m_to_read.empty(); });
            if (m_stopping || m_to_read.empty()) {
                --m_idle_readers;
                return;
            }
            item = m_to_read.front();
            m_to_read.pop_front();
            --m_idle_readers;
            if (m_idle_readers == 0 && !m_to_read.empty() && m_readers.size() < m_limits.readers)
                start_reader();
            wake_another = m_idle_readers > 0 && !m_to_read.empty();
        }
        if (wake_another)
            m_work.notify_one();
        try {
            if (!preparer)
                throw std::bad_alloc();
            if (std::size_t bytes = preparer->examine(*item); bytes > 0) {
                reserve(*item, bytes);
                preparer->prepare(*item);
            }
        } catch (const std::bad_alloc&) {
            item->kind = PackItem::Kind::Failure;
            item->code = TAR32_ERROR_INTERNAL;
            item->message = "cannot pack " + item->path + ": out of memory";
        }
        bool wake_writer;
        {
            std::lock_guard lock(m_mutex);
            item->ready = true;
            wake_writer = m_writer_waiting && m_items.front().get() == item;
            ++m_idle_readers;
        }
        if (wake_writer)
            m_ready.notify_one();
    }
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
        if (!can_go()) {
            m_writer_waiting = true;
            if (m_idle_readers > 0 && !m_to_read.empty())
                m_work.notify_one(); // the entry the writer needs may be waiting in a batch
            m_ready.wait(lock, can_go);
            m_writer_waiting = false;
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
