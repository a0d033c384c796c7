#include "Pack.h"

#include "ArchiveHandles.h"
#include "ArchiveSink.h"
#include "EntryComposer.h"
#include "EntryName.h"
#include "Fd.h"
#include "Locale.h"
#include "PackWalker.h"
#include "PackWriter.h"
#include "Progress.h"
#include "ReadAhead.h"
#include "Report.h"
#include "Say.h"
#include "TemporaryArchive.h"
#include "workers/Cores.h"
#include "workers/Room.h"

#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {
namespace {

constexpr std::size_t k_tar_record = 10240;
// For the blocks that our own encoder does not suit (codec/GzipWriter.h): libdeflate's level 6
// comes to gzip -6's size on them.
constexpr int k_gzip_level = 6;

std::string reason(int error) {
    return system_text(error);
}

la_ssize_t write_callback(archive* a, void* context, const void* buffer, size_t length) {
    auto* sink = static_cast<ArchiveSink*>(context);
    if (auto taken = sink->take(buffer, length); !taken) {
        archive_set_error(a, EIO, "%s", taken.failure().message.c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::set<FileId> archive_ids(const std::string& archive_path, const TemporaryArchive& temporary) {
    std::set<FileId> ids{temporary.id()};
    if (auto marker = temporary.marker())
        ids.insert(*marker);
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) == 0)
        ids.insert({st.st_dev, st.st_ino});
    return ids;
}

// The walk of the names on the command line, in their order.
void walk_names(PackWalker& walker, const std::shared_ptr<PackFolder>& base,
                const Options& options) {
    for (const auto& name : options.names) {
        if (name == "*.*" || name == "*") {
            if (!walker.add_children(base, "", options.folder))
                return;
            continue;
        }
        auto split = split_entry_name(name);
        if (!split) {
            walker.fail(TAR32_ERROR_COMMAND_LINE,
                        say("cannot pack %1: %2", name, split.failure().message));
            return;
        }
        std::string path = join(*split);
        if (path.empty() ? !walker.add_children(base, "", options.folder)
                         : !walker.add(base, path, path))
            return;
    }
}

// What the pack may take: half of the memory left for the compressor, a quarter for the
// read-ahead, the rest for everything else; descriptors for the readers' files and the folders
// held open, as the limit leaves them.
struct PackRoom {
    std::size_t compressor = SIZE_MAX;
    ReadAhead::Limits read_ahead;
};

// A reader's own memory: its tar writer and a piece of file data on its way.
constexpr std::size_t k_reader_memory = 256u << 10;

PackRoom pack_room() {
    PackRoom room;
    ReadAhead::Limits& limits = room.read_ahead;
    // Many small files need several readers to keep the writer fed; more than 5 make a pack
    // on many cores slower, not faster; on 2 cores one reader leaves the compressors their
    // share.
    limits.readers = std::clamp(workers::usable_cores() / 2, 1u, 5u);
    // On 2 cores the compressors need both: the walk and the reading run on the calling
    // thread, as handing each entry from thread to thread would cost more than it gains.
    limits.walker = workers::usable_cores() > 2;
    // Enough to keep the compressors fed; a larger bound buys no speed, and each MiB of it
    // costs about two of memory, the allocator spreading it over the readers' threads.
    limits.max_bytes = 4u << 20;
    if (std::size_t spare = workers::spare_memory(); spare != workers::k_unlimited) {
        room.compressor = spare / 2;
        limits.max_bytes = std::clamp<std::size_t>(spare / 16, 256u << 10, limits.max_bytes);
        limits.max_file = std::min(limits.max_file, limits.max_bytes / 4);
        std::size_t left = spare / 4 > 2 * limits.max_bytes ? spare / 4 - 2 * limits.max_bytes : 0;
        limits.readers = workers::threads_fitting(left, k_reader_memory, limits.readers);
    }
    // Each reader holds a file open at most, and so does the writer; a listing, a look at the
    // process's limits and a few more are kept free.
    if (std::size_t descriptors = workers::descriptor_room(); descriptors != workers::k_unlimited) {
        std::size_t left = descriptors > 6 ? descriptors - 6 : 0;
        limits.readers = std::min<unsigned>(limits.readers, static_cast<unsigned>(left / 4));
        limits.max_path_folders = std::clamp<std::size_t>(left / 4, 1, limits.max_path_folders);
        left -= std::min(left, limits.readers + limits.max_path_folders);
        limits.max_folders = std::clamp<std::size_t>(left, 1, limits.max_folders);
    }
    return room;
}

// The tar writer of the archive, its output gathered by `sink`.
Result<WriteArchive> start_tar_writer(ArchiveSink& sink) {
    WriteArchive a(archive_write_new());
    if (!a || !set_pack_format(a.get()) ||
        archive_write_open(a.get(), &sink, nullptr, write_callback, nullptr) != ARCHIVE_OK)
        return failure(TAR32_ERROR_INTERNAL, say("cannot start the tar writer"));
    return a;
}

// Ends the tar stream, pads it to a whole record of 10240 bytes, as tar has always written
// archives, and ends the compressed stream.
Status end_archive(archive* a, ArchiveSink& sink) {
    if (archive_write_close(a) != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        return failure(TAR32_ERROR_WRITE,
                       say("cannot write the archive: %1", why ? why : say("unknown error")));
    }
    static const char zeros[k_tar_record] = {};
    Status written;
    if (std::size_t pad = (k_tar_record - sink.taken() % k_tar_record) % k_tar_record; pad > 0)
        written = sink.write(zeros, pad);
    if (written)
        written = sink.finish();
    if (!written)
        return failure(TAR32_ERROR_WRITE,
                       say("cannot write the archive: %1", written.failure().message));
    return Status{};
}

// Writes the whole archive into the temporary file and puts it in place; gives the summary
// line. Warnings go to `report`, which fails the pack too. The archive is put in place before
// the readers and compressors are waited for, which by then are ending on their own.
Result<std::string> write_archive(const Options& options, int base, TemporaryArchive& temporary,
                                  Progress& progress, Report& report) {
    PackRoom room = pack_room();
    auto sink = options.gzip ? make_gzip_sink(temporary.fd(), k_gzip_level, 0, room.compressor)
                             : make_plain_sink(temporary.fd());
    auto a = start_tar_writer(*sink);
    if (!a)
        return a.failure();
    // Unless the archive is put in place, what the tar writer flushes as it is freed (before
    // the sink, on the way out) is dropped, and the compressor's work stops.
    bool kept = false;
    struct AbandonUnlessKept {
        ArchiveSink& sink;
        const bool& kept;
        ~AbandonUnlessKept() {
            if (!kept)
                sink.abandon();
        }
    } abandon_unless_kept{*sink, kept};
    std::set<FileId> uncounted{temporary.id()};
    if (auto marker = temporary.marker())
        uncounted.insert(*marker);
    PackWriter writer(a->get(), *sink, progress, report, uncounted);
    std::set<FileId> excluded = archive_ids(options.archive, temporary);
    Fd base_copy(fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!base_copy.valid())
        return failure(TAR32_ERROR_SOURCE,
                       say("cannot read the folder %1: %2", options.folder, reason(errno)));
    const ReadAhead::Limits& limits = room.read_ahead;
    // Few readers are what the pack waits for: an empty file not opened is time saved. Many
    // outrun the walker, and readers made faster only sleep and are woken more often.
    EntryComposer::Rules rules{&excluded, limits.max_file, limits.readers <= 2 || !limits.walker};
    ReadAhead queue(
        limits, [rules] { return EntryComposer::create(rules); },
        [&](ReadAhead& q) {
            PackWalker walker(q, excluded, limits.max_path_folders);
            walk_names(walker, q.folder(std::move(base_copy)), options);
        });
    if (auto written = writer.write_all(queue); !written)
        return written.failure();
    if (auto ended = end_archive(a->get(), *sink); !ended)
        return ended.failure();
    kept = true; // the stream is whole: nothing is left to drop
    if (report.failed())
        return std::string(); // a warning failed the pack: the archive is not put in place
    if (auto committed = temporary.commit(); !committed)
        return committed.failure();
    const uint64_t left = report.left_out_count();
    return left == 0 ? say("packed %1 entries (%2 bytes) from %3 into %4", writer.entries(),
                           writer.bytes(), options.folder, options.archive)
                     : say("packed %1 entries (%2 bytes) from %3 into %4, %5 left out",
                           writer.entries(), writer.bytes(), options.folder, options.archive, left);
}

// Opens the folder to pack and the temporary archive, and writes the archive.
Result<std::string> pack(const Options& options, Progress& progress, Report& report) {
    std::string base_path = without_trailing_slashes(options.folder);
    Fd base(
        ::open(base_path.empty() ? "." : base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid())
        return failure(TAR32_ERROR_SOURCE,
                       say("cannot read the folder %1: %2", options.folder, reason(errno)));
    auto temporary = TemporaryArchive::create(options.archive);
    if (!temporary)
        return temporary.failure();
    return write_archive(options, base.get(), *temporary, progress, report);
}

} // namespace

void run_pack(const Options& options, Report& report) {
    ScopedLocale locale(NameLocale::Utf8);
    Progress progress(TAR32_PROGRESS_PACK);
    auto summary = pack(options, progress, report);
    if (!summary && summary.failure().code == TAR32_ERROR_CANCELLED)
        report.cancel();
    else if (!summary)
        report.fail(summary.failure().code, summary.failure().message);
    if (report.failed())
        report.line(report.cancelled()
                        ? say("packing cancelled: %1 was left as it was", options.archive)
                        : say("packing failed: %1 was left as it was", options.archive));
    else
        report.line(*summary);
    progress.finish();
}

} // namespace tar32
