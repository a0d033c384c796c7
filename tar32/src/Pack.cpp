#include "Pack.h"

#include "ArchiveSink.h"
#include "Destination.h"
#include "EntryComposer.h"
#include "Fd.h"
#include "FileData.h"
#include "Locale.h"
#include "Progress.h"
#include "ReadAhead.h"
#include "Report.h"
#include "TempFiles.h"
#include "workers/Cores.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tar32 {
namespace {

constexpr std::size_t k_read_chunk = 256 * 1024;
constexpr std::size_t k_tar_record = 10240;
// For the blocks that our own encoder does not suit (codec/GzipWriter.h): libdeflate's level 6
// comes to gzip -6's size on them.
constexpr int k_gzip_level = 6;

std::string reason(int error) {
    return std::strerror(error);
}

struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The temporary file beside the archive: removed unless it was renamed into place.
class TemporaryArchive {
  public:
    ~TemporaryArchive() {
        if (m_fd.valid() || !m_renamed)
            discard();
    }
    bool create(const std::string& archive_path, std::string& error);
    bool commit(std::string& error);
    int fd() const { return m_fd.get(); }
    FileId id() const { return m_id; }

  private:
    void discard() {
        m_fd.reset();
        if (!m_name.empty() && m_folder.valid())
            unlinkat(m_folder.get(), m_name.c_str(), 0);
        m_name.clear();
    }

    Fd m_folder;
    Fd m_fd;
    std::string m_name;
    std::string m_final;
    FileId m_id{};
    bool m_renamed = false;
};

bool TemporaryArchive::create(const std::string& archive_path, std::string& error) {
    auto slash = archive_path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : archive_path.substr(0, slash);
    if (folder.empty())
        folder = "/";
    m_final = archive_path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (m_final.empty()) {
        error = archive_path + ": the archive name is a folder";
        return false;
    }
    m_folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_folder.valid()) {
        error = "cannot open the folder " + folder + ": " + reason(errno);
        return false;
    }
    remove_stale_temporaries(m_folder.get(), false);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            "." + m_final + "." + temporary_mark() + std::to_string(attempt) + ".tmp";
        m_fd.reset(openat(m_folder.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_fd.valid()) {
            m_name = name;
            struct stat st {};
            fstat(m_fd.get(), &st);
            m_id = {st.st_dev, st.st_ino};
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = "cannot create a temporary file beside " + archive_path + ": " + reason(errno);
    return false;
}

bool TemporaryArchive::commit(std::string& error) {
    mode_t mask = process_umask();
    if (fchmod(m_fd.get(), 0666 & ~mask) != 0 || fsync(m_fd.get()) != 0 ||
        ::close(m_fd.release()) != 0) {
        error = "cannot write the archive: " + reason(errno);
        return false;
    }
    if (renameat(m_folder.get(), m_name.c_str(), m_folder.get(), m_final.c_str()) != 0) {
        error = "cannot replace the archive " + m_final + ": " + reason(errno);
        return false;
    }
    m_renamed = true;
    m_name.clear();
    return true;
}

la_ssize_t write_callback(archive* a, void* context, const void* buffer, size_t length) {
    auto* sink = static_cast<ArchiveSink*>(context);
    if (!sink->take(buffer, length)) {
        archive_set_error(a, EIO, "%s", sink->error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

// Goes through the tree in archive order (names sorted in each folder, a folder before what
// it holds) and hands every entry to the read-ahead queue; the first failure ends the walk
// with a Failure item, which stops the pack when the writer reaches it. Only folders (and
// entries whose kind the folder listing does not give) are examined here; the readers take
// every other entry's status.
//
// The walk keeps its place in a stack of its own, one level for each folder on its path, so
// that depth costs no call stack. Only the top level's folder and those of the deepest
// `k_held_folders` levels stay open: a folder closed on the way down is opened again on the
// way up, as ".." of the folder below it, and must be the same folder (device and inode).
class Walker {
  public:
    Walker(ReadAhead& queue, const std::set<FileId>& excluded)
        : m_queue(queue), m_excluded(excluded) {}
    ~Walker() { clear(); }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks `name` (relative to `folder`) under the archive name `path`; false ends the walk.
    bool add(const std::shared_ptr<PackFolder>& folder, const std::string& name,
             const std::string& path);
    // Walks everything inside an open folder, its names under `prefix` (empty or ending in
    // '/'); `shown` names the folder in messages.
    bool add_children(const std::shared_ptr<PackFolder>& folder, const std::string& prefix,
                      const std::string& shown);
    bool fail(int code, std::string message);

  private:
    static constexpr std::size_t k_held_folders = 64;

    struct Level {
        std::shared_ptr<PackFolder> folder; // null while closed
        FileId id;
        std::vector<std::pair<std::string, unsigned char>> names; // and the kind the listing gives
        std::size_t next = 0;
        std::size_t prefix_size = 0; // of m_path, for the names in this folder
    };

    bool add_folder(std::unique_ptr<PackItem> item, int parent, const std::string& name);
    bool enter(std::shared_ptr<PackFolder> folder, FileId id);
    bool leave();
    bool walk();
    void clear();
    std::string shown(const Level& level) const {
        return level.prefix_size == 0 ? m_top_shown : m_path.substr(0, level.prefix_size - 1);
    }

    ReadAhead& m_queue;
    const std::set<FileId>& m_excluded;
    std::vector<Level> m_levels;
    std::string m_path; // at least the deepest level's prefix
    std::string m_top_shown;
};

bool Walker::fail(int code, std::string message) {
    auto item = std::make_unique<PackItem>();
    item->kind = PackItem::Kind::Failure;
    item->code = code;
    item->message = std::move(message);
    m_queue.push(std::move(item));
    clear();
    return false;
}

void Walker::clear() {
    for (auto& level : m_levels) {
        if (level.folder)
            m_queue.leave_folder();
    }
    m_levels.clear();
}

std::unique_ptr<PackItem> make_item(const std::shared_ptr<PackFolder>& folder,
                                    const std::string& name, const std::string& path) {
    auto item = std::make_unique<PackItem>();
    item->path = path;
    item->folder = folder;
    item->name = name;
    return item;
}

bool Walker::add(const std::shared_ptr<PackFolder>& folder, const std::string& name,
                 const std::string& path) {
    auto item = make_item(folder, name, path);
    take_status(*item, m_excluded);
    if (item->kind == PackItem::Kind::Failure) {
        m_queue.push(std::move(item));
        return false;
    }
    if (item->kind == PackItem::Kind::Entry && S_ISDIR(item->st.st_mode)) {
        m_top_shown = path;
        return add_folder(std::move(item), folder->fd(), name) && walk();
    }
    return m_queue.push(std::move(item));
}

bool Walker::add_children(const std::shared_ptr<PackFolder>& folder, const std::string& prefix,
                          const std::string& shown) {
    struct stat st {};
    if (fstat(folder->fd(), &st) != 0)
        return fail(TAR32_ERROR_SOURCE, "cannot read the folder " + shown + ": " + reason(errno));
    m_path = prefix;
    m_top_shown = shown;
    return enter(folder, {st.st_dev, st.st_ino}) && walk();
}

// Opens a folder the walk has examined, queues its entry and enters it.
bool Walker::add_folder(std::unique_ptr<PackItem> item, int parent, const std::string& name) {
    std::string error;
    Fd child = open_as_listed(parent, name, item->st, O_DIRECTORY, error);
    if (!child.valid())
        return fail(TAR32_ERROR_SOURCE, "cannot read the folder " + item->path + ": " + error);
    FileId id{item->st.st_dev, item->st.st_ino};
    std::string path = item->path;
    item->folder.reset();
    if (!m_queue.push(std::move(item)))
        return false;
    m_path = path + "/";
    return enter(m_queue.folder(std::move(child)), id);
}

// Lists an open folder as the deepest level, its names under m_path.
bool Walker::enter(std::shared_ptr<PackFolder> folder, FileId id) {
    Level level;
    level.folder = std::move(folder);
    level.id = id;
    level.prefix_size = m_path.size();
    {
        Fd listing(openat(level.folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
        if (dir == nullptr)
            return fail(TAR32_ERROR_SOURCE,
                        "cannot read the folder " + shown(level) + ": " + reason(errno));
        listing.release();
        errno = 0;
        while (dirent* d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                level.names.emplace_back(d->d_name, d->d_type);
        }
        int error = errno;
        closedir(dir);
        if (error != 0)
            return fail(TAR32_ERROR_SOURCE,
                        "cannot read the folder " + shown(level) + ": " + reason(error));
    }
    std::sort(level.names.begin(), level.names.end());
    m_levels.push_back(std::move(level));
    m_queue.enter_folder();
    if (m_levels.size() > k_held_folders + 1) {
        Level& above = m_levels[m_levels.size() - 1 - k_held_folders];
        if (above.folder) {
            above.folder.reset();
            m_queue.leave_folder();
        }
    }
    return true;
}

// Ends the deepest level, first opening its parent again if it was closed.
bool Walker::leave() {
    if (m_levels.size() >= 2) {
        Level& parent = m_levels[m_levels.size() - 2];
        if (!parent.folder) {
            Fd fd(openat(m_levels.back().folder->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || fstat(fd.get(), &st) != 0)
                return fail(TAR32_ERROR_SOURCE,
                            "cannot read the folder " + shown(parent) + ": " + reason(errno));
            if (FileId{st.st_dev, st.st_ino} != parent.id)
                return fail(TAR32_ERROR_SOURCE,
                            "cannot read the folder " + shown(parent) + ": it moved while packed");
            parent.folder = m_queue.folder(std::move(fd));
            m_queue.enter_folder();
        }
    }
    m_levels.pop_back();
    m_queue.leave_folder();
    return true;
}

bool Walker::walk() {
    while (!m_levels.empty()) {
        Level& level = m_levels.back();
        if (level.next == level.names.size()) {
            if (!leave())
                return false;
            continue;
        }
        const auto& [name, type] = level.names[level.next++];
        m_path.resize(level.prefix_size);
        auto item = make_item(level.folder, name, m_path + name);
        bool ok;
        // A folder is examined here, as the walk goes into it; the rest by the readers.
        if (type == DT_DIR || type == DT_UNKNOWN) {
            take_status(*item, m_excluded);
            if (item->kind == PackItem::Kind::Failure) {
                m_queue.push(std::move(item));
                clear();
                return false;
            }
            if (item->kind == PackItem::Kind::Entry && S_ISDIR(item->st.st_mode))
                ok = add_folder(std::move(item), level.folder->fd(), name);
            else
                ok = m_queue.push(std::move(item));
        } else {
            item->listed_as_file = type == DT_REG;
            ok = m_queue.push(std::move(item));
        }
        if (!ok) {
            clear();
            return false;
        }
    }
    return true;
}

// Takes the entries in order and writes them into the archive, on the calling thread: the
// bytes a reader made ready go straight to the sink; large files, and later names of a file
// with several, go through the writer's own tar writer.
class Writer {
  public:
    Writer(archive* a, ArchiveSink& sink, Progress& progress, Report& report, FileId temporary)
        : m_a(a), m_sink(sink), m_progress(progress), m_report(report), m_temporary(temporary),
          m_buffer(k_read_chunk) {}

    // False when the pack failed (reported).
    bool write_all(ReadAhead& queue);

    uint64_t entries() const { return m_entries; }
    uint64_t bytes() const { return m_bytes; }

  private:
    bool write_entry(PackItem& item);
    bool write_prepared(const PackItem& item);
    bool write_own(const PackItem& item);
    bool header_written(int status, const std::string& message, const std::string& path);
    bool write_data(const char* data, std::size_t size, const std::string& path);
    bool copy_file(const PackItem& item, archive_entry* entry);
    void link_to_first_name(PackItem& item);

    archive* m_a;
    ArchiveSink& m_sink;
    Progress& m_progress;
    Report& m_report;
    FileId m_temporary; // the archive being written
    std::vector<char> m_buffer;
    std::map<FileId, std::string> m_links; // files with several names: the first name packed
    uint64_t m_entries = 0;
    uint64_t m_bytes = 0;
};

bool Writer::write_all(ReadAhead& queue) {
    while (auto item = queue.pop()) {
        switch (item->kind) {
        case PackItem::Kind::Note:
            m_report.line(item->message);
            break;
        case PackItem::Kind::Failure:
            m_report.fail(item->code, item->message);
            return false;
        case PackItem::Kind::Skipped:
            // The older archive: the program's walk counted its size.
            if (S_ISREG(item->st.st_mode) &&
                FileId{item->st.st_dev, item->st.st_ino} != m_temporary)
                m_progress.add(static_cast<uint64_t>(item->st.st_size));
            break;
        case PackItem::Kind::Entry:
            if (!write_entry(*item))
                return false;
            break;
        }
    }
    return true;
}

// The outcome of writing a header, the writer's own or a reader's.
bool Writer::header_written(int status, const std::string& message, const std::string& path) {
    if (status == ARCHIVE_WARN) {
        // A name that is not UTF-8 is stored as its exact bytes (pax hdrcharset=BINARY):
        // the archive is still complete and faithful. Any other warning fails the pack.
        if (message.find("to UTF-8") != std::string::npos)
            m_report.line(path + ": the name is not valid UTF-8; stored as its bytes");
        else
            m_report.fail(TAR32_ERROR_WARNING, path + ": " + message);
    } else if (status != ARCHIVE_OK) {
        m_report.fail(TAR32_ERROR_WRITE, "cannot write the archive at " + path + ": " + message);
        return false;
    }
    ++m_entries;
    return true;
}

bool Writer::write_data(const char* data, std::size_t size, const std::string& path) {
    if (size == 0)
        return true;
    if (archive_write_data(m_a, data, size) != static_cast<la_ssize_t>(size)) {
        m_report.fail(TAR32_ERROR_WRITE,
                      "cannot write the archive at " + path + ": " + archive_error_string(m_a));
        return false;
    }
    m_bytes += size;
    m_progress.add(size);
    return true;
}

// A file too large to be read ahead: opened and copied piece by piece.
bool Writer::copy_file(const PackItem& item, archive_entry* entry) {
    std::string error;
    Fd file = open_as_listed(item.folder->fd(), item.name, item.st, 0, error);
    if (!file.valid()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + item.path + ": " + error);
        return false;
    }
    int status = archive_write_header(m_a, entry);
    if (!header_written(status, status == ARCHIVE_OK ? "" : archive_error_string(m_a), item.path))
        return false;
    // Read straight into the compressor's block where it has one: the tar writer hands the
    // bytes on unchanged (unblocked), so they are not copied again.
    auto next = [&](std::uint64_t wanted) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1u << 20));
        if (char* room = m_sink.room(size); room && size > 0)
            return std::span<char>(room, size);
        return std::span<char>(m_buffer);
    };
    CopyResult copied = copy_file_data(
        file.get(), static_cast<uint64_t>(item.st.st_size), next,
        [&](const char* data, std::size_t size) { return write_data(data, size, item.path); });
    if (!copied.written)
        return false; // reported by write_data
    if (!copied.read_error.empty()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + item.path + ": " + copied.read_error);
        return false;
    }
    return true;
}

// Hard links: the data once, under the first name packed; later names link to it.
void Writer::link_to_first_name(PackItem& item) {
    if (!S_ISREG(item.st.st_mode) || item.st.st_nlink <= 1 || !item.hardlink.empty())
        return;
    auto [it, first] = m_links.emplace(FileId{item.st.st_dev, item.st.st_ino}, item.path);
    if (!first) {
        item.hardlink = it->second;
        item.prepared = false;
        item.read_error.clear();
    }
}

bool Writer::write_entry(PackItem& item) {
    link_to_first_name(item);
    if (!item.read_error.empty()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + item.path + ": " + item.read_error);
        return false;
    }
    if (item.prepared)
        return write_prepared(item);
    if (item.header_status < ARCHIVE_WARN && item.hardlink.empty())
        return header_written(item.header_status, item.header_message, item.path);
    return write_own(item);
}

bool Writer::write_prepared(const PackItem& item) {
    if (!header_written(item.header_status, item.header_message, item.path))
        return false;
    if (!m_sink.take(item.bytes.data(), item.bytes.size())) {
        m_report.fail(TAR32_ERROR_WRITE,
                      "cannot write the archive at " + item.path + ": " + m_sink.error());
        return false;
    }
    if (item.data_size > 0) {
        m_bytes += item.data_size;
        m_progress.add(item.data_size);
    }
    return true;
}

// Through the writer's own tar writer, ended at once so that its padding is out before the
// next entry's ready bytes.
bool Writer::write_own(const PackItem& item) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    fill_entry(entry.get(), item);
    bool ok;
    if (S_ISREG(item.st.st_mode) && item.hardlink.empty()) {
        ok = copy_file(item, entry.get());
    } else {
        int status = archive_write_header(m_a, entry.get());
        ok = header_written(status, status == ARCHIVE_OK ? "" : archive_error_string(m_a),
                            item.path);
        // A later name of a file: its data is in the archive once, but the program's walk
        // counted the size of every name, so the progress does too.
        if (ok && S_ISREG(item.st.st_mode))
            m_progress.add(static_cast<uint64_t>(item.st.st_size));
    }
    if (ok && archive_write_finish_entry(m_a) != ARCHIVE_OK) {
        m_report.fail(TAR32_ERROR_WRITE, "cannot write the archive at " + item.path + ": " +
                                             archive_error_string(m_a));
        return false;
    }
    return ok;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::set<FileId> archive_ids(const std::string& archive_path, const TemporaryArchive& temporary) {
    std::set<FileId> ids{temporary.id()};
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) == 0)
        ids.insert({st.st_dev, st.st_ino});
    return ids;
}

// The walk of the names on the command line, in their order.
void walk_names(Walker& walker, const std::shared_ptr<PackFolder>& base, const Options& options) {
    for (const auto& name : options.names) {
        if (name == "*.*" || name == "*") {
            if (!walker.add_children(base, "", options.folder))
                return;
            continue;
        }
        auto split = split_entry_name(name);
        if (!split) {
            walker.fail(TAR32_ERROR_COMMAND_LINE,
                        "cannot pack " + name + ": " + split.failure().message);
            return;
        }
        std::string path = join(*split);
        if (path.empty() ? !walker.add_children(base, "", options.folder)
                         : !walker.add(base, path, path))
            return;
    }
}

ReadAhead::Limits read_ahead_limits() {
    ReadAhead::Limits limits;
    // Many small files need several readers to keep the writer fed, and more than 8 only
    // contend for the queue's lock; on 2 cores one reader leaves the compressors their share.
    limits.readers = std::clamp(workers::usable_cores() / 2, 1u, 8u);
    // Enough to keep the compressors fed; a larger bound buys no speed, and each MiB of it
    // costs about two of memory, the allocator spreading it over the readers' threads.
    limits.max_bytes = 4u << 20;
    return limits;
}

// Writes the whole archive into the temporary file and puts it in place; false when anything
// failed. The archive is put in place before the readers and compressors are waited for, which
// by then are ending on their own.
bool write_archive(const Options& options, int base, TemporaryArchive& temporary,
                   Progress& progress, Report& report, std::string& summary) {
    auto sink = options.gzip ? make_gzip_sink(temporary.fd(), k_gzip_level)
                             : make_plain_sink(temporary.fd());
    std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
    // The sink gathers what the tar writers hand over, and the end is padded below.
    if (!a || !set_pack_format(a.get()) ||
        archive_write_open(a.get(), sink.get(), nullptr, write_callback, nullptr) != ARCHIVE_OK) {
        report.fail(TAR32_ERROR_INTERNAL, "cannot start the tar writer");
        return false;
    }
    Writer writer(a.get(), *sink, progress, report, temporary.id());
    std::set<FileId> excluded = archive_ids(options.archive, temporary);
    Fd base_copy(fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!base_copy.valid()) {
        report.fail(TAR32_ERROR_SOURCE,
                    "cannot read the folder " + options.folder + ": " + reason(errno));
        return false;
    }
    ReadAhead::Limits limits = read_ahead_limits();
    EntryComposer::Rules rules{&excluded, limits.max_file};
    ReadAhead queue(
        limits, [rules] { return EntryComposer::create(rules); },
        [&](ReadAhead& q) {
            Walker walker(q, excluded);
            walk_names(walker, q.folder(std::move(base_copy)), options);
        });
    if (!writer.write_all(queue))
        return false;
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        report.fail(TAR32_ERROR_WRITE,
                    std::string("cannot write the archive: ") + archive_error_string(a.get()));
        return false;
    }
    // Padded to a whole record of 10240 bytes, as tar has always written archives.
    static const char zeros[k_tar_record] = {};
    if (std::size_t pad = (k_tar_record - sink->taken() % k_tar_record) % k_tar_record;
        pad > 0 && !sink->write(zeros, pad)) {
        report.fail(TAR32_ERROR_WRITE, "cannot write the archive: " + sink->error());
        return false;
    }
    if (!sink->finish()) {
        report.fail(TAR32_ERROR_WRITE, "cannot write the archive: " + sink->error());
        return false;
    }
    if (report.failed())
        return false;
    std::string error;
    if (!temporary.commit(error)) {
        report.fail(TAR32_ERROR_WRITE, error);
        return false;
    }
    summary = "packed " + std::to_string(writer.entries()) + " entries (" +
              std::to_string(writer.bytes()) + " bytes) from " + options.folder + " into " +
              options.archive;
    return true;
}

} // namespace

void run_pack(const Options& options, Report& report) {
    ScopedLocale locale(NameLocale::Utf8);
    Progress progress(TAR32_PROGRESS_PACK);
    std::string base_path = without_trailing_slashes(options.folder);
    Fd base(
        ::open(base_path.empty() ? "." : base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TemporaryArchive temporary;
    std::string error;
    std::string summary;
    if (!base.valid())
        report.fail(TAR32_ERROR_SOURCE,
                    "cannot read the folder " + options.folder + ": " + reason(errno));
    else if (!temporary.create(options.archive, error))
        report.fail(TAR32_ERROR_WRITE, error);
    else
        write_archive(options, base.get(), temporary, progress, report, summary);
    if (report.failed())
        report.line("packing failed: " + options.archive + " was left as it was");
    else
        report.line(summary);
    progress.finish();
}

} // namespace tar32
