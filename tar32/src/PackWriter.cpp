#include "PackWriter.h"

#include "ArchiveHandles.h"
#include "ArchiveSink.h"
#include "EntryComposer.h"
#include "FileData.h"
#include "Progress.h"
#include "Report.h"
#include "Say.h"

#include "tar32/Tar32.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <sys/stat.h>

namespace tar32 {
namespace {

constexpr std::size_t k_read_chunk = 256 * 1024;

Failure write_failed(const std::string& path, const std::string& why) {
    return failure(TAR32_ERROR_WRITE, say("cannot write the archive at %1: %2", path, why));
}

Failure cancelled() {
    return failure(TAR32_ERROR_CANCELLED, say("cancelled: the command was stopped before its end"));
}

// libarchive's reason; it may have none (a null that no string may be made of).
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : say("unknown error");
}

Failure read_failed(const std::string& path, const std::string& why) {
    return failure(TAR32_ERROR_SOURCE, say("cannot read %1: %2", path, why));
}

// Not a failure of the pack: the entry is left out (TAR32_LEFT_OUT), for write_all to report.
Failure left_out_failure(const std::string& path, int error) {
    return failure(TAR32_LEFT_OUT,
                   say("left out %1: %2", path,
                       error == ENOENT ? say("it vanished while packed") : system_text(error)));
}

} // namespace

PackWriter::PackWriter(archive* a, ArchiveSink& sink, Progress& progress, Report& report,
                       std::set<FileId> uncounted)
    : m_a(a), m_sink(sink), m_progress(progress), m_report(report),
      m_uncounted(std::move(uncounted)), m_buffer(k_read_chunk) {}

Status PackWriter::write_all(ReadAhead& queue) {
    Status outcome;
    queue.drain([&](PackItem& item) {
        outcome = write_item(item);
        return outcome.ok();
    });
    return outcome;
}

Status PackWriter::write_item(PackItem& item) {
    m_progress.tick();
    if (m_progress.stopped())
        return cancelled();
    switch (item.kind) {
    case PackItem::Kind::Note:
        m_report.line(item.message);
        break;
    case PackItem::Kind::Failure:
        return failure(item.code, item.message);
    case PackItem::Kind::LeftOut:
        leave_out(item, item.message);
        break;
    case PackItem::Kind::Skipped:
        // The older archive: the program's walk counted its size.
        if (S_ISREG(item.st.st_mode) &&
            m_uncounted.count(FileId{item.st.st_dev, item.st.st_ino}) == 0)
            m_progress.add(static_cast<uint64_t>(item.st.st_size));
        break;
    case PackItem::Kind::Entry:
        if (auto written = write_entry(item); !written) {
            if (written.failure().code != TAR32_LEFT_OUT)
                return written;
            leave_out(item, written.failure().message);
        }
        break;
    }
    return Status{};
}

// The outcome of writing a header, the writer's own or a reader's.
Status PackWriter::header_written(int status, const std::string& message, const std::string& path) {
    if (status == ARCHIVE_WARN) {
        // A name that is not UTF-8 is stored as its exact bytes (pax hdrcharset=BINARY):
        // the archive is still complete and faithful. Any other warning fails the pack.
        if (message.find("to UTF-8") != std::string::npos)
            m_report.line(say("%1: the name is not valid UTF-8; stored as its bytes", path));
        else
            m_report.fail(TAR32_ERROR_WARNING, say("%1: %2", path, message));
    } else if (status != ARCHIVE_OK) {
        return write_failed(path, message);
    }
    ++m_entries;
    return Status{};
}

Status PackWriter::write_data(const char* data, std::size_t size, const std::string& path) {
    if (size == 0)
        return Status{};
    if (archive_write_data(m_a, data, size) != static_cast<la_ssize_t>(size))
        return write_failed(path, error_of(m_a));
    m_bytes += size;
    m_progress.add(size);
    if (m_progress.stopped())
        return cancelled();
    return Status{};
}

// A source that cannot be read or vanished: reported, and counted as the program's walk
// counted it; a later name of the same file is not linked to it.
void PackWriter::leave_out(const PackItem& item, const std::string& why) {
    m_report.left_out(why);
    auto linked = m_links.find(FileId{item.st.st_dev, item.st.st_ino});
    if (linked != m_links.end() && linked->second == item.path)
        m_links.erase(linked);
    if (S_ISREG(item.st.st_mode))
        m_progress.add(static_cast<uint64_t>(item.st.st_size));
}

// A hole of a sparse file: counted as written, as the program's walk counted it, and dropped by
// the tar writer.
Status PackWriter::write_hole(std::uint64_t length, const std::string& path) {
    if (!skip_hole(m_a, length))
        return write_failed(path, error_of(m_a));
    m_bytes += length;
    m_progress.add(length);
    if (m_progress.stopped())
        return cancelled();
    return Status{};
}

// A file too large to be read ahead: opened and copied piece by piece; of a file with holes,
// only the data regions are read.
Status PackWriter::copy_file(const PackItem& item, archive_entry* entry) {
    auto file = open_as_listed(item.folder->fd(), item.name, item.st, 0);
    if (!file && is_unreadable(file.failure().error))
        return left_out_failure(item.path, file.failure().error);
    if (!file)
        return read_failed(item.path, file.failure().message);
    const auto file_size = static_cast<uint64_t>(item.st.st_size);
    std::optional<DataMap> map;
    if (may_have_holes(item.st)) {
        auto found = find_data_regions(file->get(), file_size);
        if (!found)
            return read_failed(item.path, found.failure().message);
        map = std::move(*found);
        if (map)
            add_sparse_map(entry, *map);
    }
    int status = archive_write_header(m_a, entry);
    if (auto written =
            header_written(status, status == ARCHIVE_OK ? std::string() : error_of(m_a), item.path);
        !written)
        return written;
    // A sparse entry's map goes out before the data is read into the compressor's block.
    if (map && !put_out_entry_start(m_a))
        return write_failed(item.path, error_of(m_a));
    // Read straight into the compressor's block where it has one: the tar writer hands the
    // bytes on unchanged (unblocked), so they are not copied again.
    auto next = [&](std::uint64_t wanted) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1u << 20));
        if (char* room = m_sink.room(size); room && size > 0)
            return std::span<char>(room, size);
        return std::span<char>(m_buffer);
    };
    Status data_written;
    auto write = [&](const char* data, std::size_t length) {
        data_written = write_data(data, length, item.path);
        return data_written.ok();
    };
    CopyResult copied = map ? copy_sparse_data(file->get(), file_size, *map, next, write,
                                               [&](std::uint64_t length) {
                                                   data_written = write_hole(length, item.path);
                                                   return data_written.ok();
                                               })
                            : copy_file_data(file->get(), file_size, next, write);
    if (!copied.written)
        return data_written;
    if (!copied.read_error.empty())
        return read_failed(item.path, copied.read_error);
    return Status{};
}

// Hard links: the data once, under the first name packed; later names link to it.
void PackWriter::link_to_first_name(PackItem& item) {
    if (!S_ISREG(item.st.st_mode) || item.st.st_nlink <= 1 || !item.hardlink.empty())
        return;
    auto [it, first] = m_links.emplace(FileId{item.st.st_dev, item.st.st_ino}, item.path);
    if (!first) {
        item.hardlink = it->second;
        item.prepared = false;
        item.read_error.clear();
    }
}

Status PackWriter::write_entry(PackItem& item) {
    // A file that cannot be opened is left out before a later name can link to it.
    if (!item.read_error.empty() && !item.prepared && item.hardlink.empty() &&
        is_unreadable(item.read_errno) &&
        m_links.count(FileId{item.st.st_dev, item.st.st_ino}) == 0)
        return left_out_failure(item.path, item.read_errno);
    link_to_first_name(item);
    // A reader that found no descriptor free left the file to this writer, which holds one at
    // most.
    if (!item.read_error.empty() && !item.prepared &&
        (item.read_errno == EMFILE || item.read_errno == ENFILE) && item.folder) {
        item.read_error.clear();
        item.header_status = ARCHIVE_OK;
        return write_own(item);
    }
    if (!item.read_error.empty())
        return read_failed(item.path, item.read_error);
    if (item.prepared)
        return write_prepared(item);
    if (item.header_status < ARCHIVE_WARN && item.hardlink.empty())
        return header_written(item.header_status, item.header_message, item.path);
    return write_own(item);
}

Status PackWriter::write_prepared(const PackItem& item) {
    if (auto written = header_written(item.header_status, item.header_message, item.path); !written)
        return written;
    if (auto taken = m_sink.take(item.bytes.data(), item.bytes.size()); !taken)
        return write_failed(item.path, taken.failure().message);
    if (item.data_size > 0) {
        m_bytes += item.data_size;
        m_progress.add(item.data_size);
    }
    return Status{};
}

// Through the writer's own tar writer, ended at once so that its padding is out before the
// next entry's ready bytes.
Status PackWriter::write_own(const PackItem& item) {
    ArchiveEntry entry(archive_entry_new());
    fill_entry(entry.get(), item);
    Status written;
    if (S_ISREG(item.st.st_mode) && item.hardlink.empty()) {
        written = copy_file(item, entry.get());
    } else {
        int status = archive_write_header(m_a, entry.get());
        written =
            header_written(status, status == ARCHIVE_OK ? std::string() : error_of(m_a), item.path);
        // A later name of a file: its data is in the archive once, but the program's walk
        // counted the size of every name, so the progress does too.
        if (written && S_ISREG(item.st.st_mode))
            m_progress.add(static_cast<uint64_t>(item.st.st_size));
    }
    if (written && archive_write_finish_entry(m_a) != ARCHIVE_OK)
        return write_failed(item.path, error_of(m_a));
    return written;
}

} // namespace tar32
