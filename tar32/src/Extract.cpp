#include "Extract.h"

#include "ArchiveInput.h"
#include "Destination.h"
#include "FileWriterPool.h"
#include "Locale.h"
#include "Progress.h"
#include "Report.h"
#include "Say.h"

#include "workers/Room.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

namespace tar32 {
namespace {

struct Tally {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

// The names an extraction has written, as 64-bit hashes of their paths in a table of their
// own (a few bytes a name): an entry that lands on a name written before replaced that one.
class WrittenNames {
  public:
    /// False when `parts` was written before.
    bool add(const PathParts& parts) {
        uint64_t key = std::hash<std::string>{}(join(parts)) | 1; // 0 marks a free slot
        if ((m_used + 1) * 2 > m_slots.size())
            grow();
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = key & mask;; at = (at + 1) & mask) {
            if (m_slots[at] == key)
                return false;
            if (m_slots[at] == 0) {
                m_slots[at] = key;
                ++m_used;
                return true;
            }
        }
    }

  private:
    void grow() {
        std::vector<uint64_t> old(std::max<std::size_t>(1024, m_slots.size() * 2), 0);
        old.swap(m_slots);
        std::size_t mask = m_slots.size() - 1;
        for (uint64_t key : old) {
            if (key == 0)
                continue;
            std::size_t at = key & mask;
            while (m_slots[at] != 0)
                at = (at + 1) & mask;
            m_slots[at] = key;
        }
    }

    std::vector<uint64_t> m_slots;
    std::size_t m_used = 0;
};

// The names of links and special files left out. What an archive puts beneath one of them, or
// links to through one, it meant to put through the link: a real tree holds nothing there.
class LeftOutNames {
  public:
    bool empty() const { return m_names.empty(); }
    void add(const PathParts& parts) { m_names.insert(joined(parts, parts.size())); }
    /// A later entry of the same name takes its place.
    void replaced(const PathParts& parts) {
        if (!m_names.empty())
            m_names.erase(joined(parts, parts.size()));
    }
    bool holds(const PathParts& parts) const {
        return !m_names.empty() && m_names.count(joined(parts, parts.size())) != 0;
    }
    static std::string joined(const PathParts& parts, std::size_t count) {
        std::string path;
        for (std::size_t i = 0; i < count; ++i)
            path += (i == 0 ? "" : "/") + parts[i];
        return path;
    }
    /// The left-out name that `parts` passes beneath, or "".
    std::string passed(const PathParts& parts) const {
        if (m_names.empty())
            return "";
        std::string path;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            path += parts[i];
            if (m_names.count(path) != 0)
                return path;
            path += '/';
        }
        return "";
    }

  private:
    std::unordered_set<std::string> m_names;
};

// Files up to this size go to the writer pool; larger ones are written by the reading thread.
constexpr la_int64_t k_pool_file_size = 256 * 1024;

class TarExtraction {
  public:
    TarExtraction(ArchiveInput& input, Destination& destination, FileWriterPool& pool,
                  Progress& progress, Report& report)
        : m_input(input), m_destination(destination), m_progress(progress), m_report(report),
          m_pool(pool) {}

    // False when the archive could not be read on to its end.
    bool run();
    const Tally& tally() const { return m_tally; }

  private:
    enum class Step { Next, Stop };
    Step entry(archive_entry* entry);
    Step write_file(archive_entry* entry, const PathParts& parts, const std::string& name);
    Step linked_file(archive_entry* entry, const PathParts& parts, const char* link,
                     const std::string& name);
    /// Damaged: the archive cannot be read on (reported); Failed: this entry's data is bad, and
    /// the next entry can still be read (reported).
    enum class DataRead { Whole, Damaged, Failed, Stopped };
    /// Writes the entry's data into `output`, counting it as progress, and the holes between
    /// its blocks as they pass.
    DataRead write_data(archive_entry* entry, const std::string& name, FileOutput& output);
    /// The entry's data whole in a new temporary file beside `parts`; null when it is not
    /// (reported), `step` then says whether the extraction goes on.
    std::unique_ptr<FileOutput> take_data(archive_entry* entry, const PathParts& parts,
                                          const std::string& name, Step& step);
    void count_trailing_hole(const FileOutput& output, int64_t size);
    Status hard_link(const PathParts& parts, const char* link);
    /// Why a hard link to `target` is not made when the target lies beneath what was left out,
    /// or, for a link without data of its own, was left out itself; ok otherwise.
    Status link_to_left_out(const PathParts& target, bool with_data) const;
    Stamp stamp_of(archive_entry* entry) const;
    /// Counts an entry made, or reports why it was not. `parts` for what is not a folder: an
    /// entry that lands on the name of one made before is reported, and counted once.
    void note(const Status& outcome, const std::string& name, const PathParts* parts = nullptr);
    void data_error(const std::string& name);
    /// True once the owner window asked the command to stop; the report then says so.
    bool stopping();
    Step pool_file(archive_entry* entry, const PathParts& parts, const std::string& name);
    /// Hands the entry's data to `take(block, size, offset)` block by block, reporting
    /// warnings; Damaged or Failed after corrupt data (reported), Stopped when `take` returns
    /// false.
    template <typename Take>
    DataRead read_data(archive_entry* entry, const std::string& name, Take take);
    /// Reports what the pool has done so far, and counts its bytes.
    void collect();
    /// Waits for the pool, then reports everything it did.
    void settle();

    ArchiveInput& m_input;
    Destination& m_destination;
    Progress& m_progress;
    Report& m_report;
    Tally m_tally;
    FileWriterPool& m_pool;
    WrittenNames m_written;
    LeftOutNames m_left_out;
};

bool is_valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

bool TarExtraction::run() {
    for (;;) {
        collect();
        m_progress.tick();
        if (stopping()) {
            settle();
            return false;
        }
        archive_entry* entry = nullptr;
        int status = m_input.next_header(entry);
        if (status == ARCHIVE_EOF) {
            settle();
            return true;
        }
        if (status < ARCHIVE_WARN && stopping()) {
            settle();
            return false;
        }
        if (status == ARCHIVE_WARN) {
            // A UTF-8 name kept as bytes is exactly right; any other warning is reported.
            std::string name = m_input.entry_name(entry);
            if (!is_name_kept_as_bytes(m_input.tar_error().c_str()))
                m_report.fail(TAR32_ERROR_WARNING, say("%1: %2", name, m_input.tar_error()));
            else if (!is_valid_utf8(name))
                m_report.line(say("%1: the name is not valid UTF-8; extracted as its bytes", name));
        } else if (status == ARCHIVE_FATAL || status == ARCHIVE_RETRY) {
            // A damaged header ends the extraction: what the reader would find by scanning on
            // may be data of the damaged entry that only looks like headers.
            settle();
            m_report.fail(TAR32_ERROR_DATA, say("archive damaged: %1", m_input.tar_error()));
            return false;
        } else if (status != ARCHIVE_OK) {
            std::string name = entry != nullptr ? m_input.entry_name(entry) : "";
            m_report.fail(TAR32_ERROR_DATA,
                          name.empty() ? say("entry skipped: %1", m_input.tar_error())
                                       : say("%1: entry skipped: %2", name, m_input.tar_error()));
            continue;
        }
        if (this->entry(entry) == Step::Stop) {
            settle();
            stopping();
            return false;
        }
    }
}

void TarExtraction::collect() {
    uint64_t written = 0;
    for (auto& result : m_pool.take_results(written)) {
        if (result.status)
            m_tally.bytes += result.size;
        note(result.status, result.name, &result.parts);
    }
    if (written > 0)
        m_progress.add(written);
}

void TarExtraction::settle() {
    m_pool.wait_idle();
    collect();
}

// ACLs are not restored. libarchive folds an access ACL's group entry into the mode, but with
// a mask entry the mode's group bits are the mask's (POSIX.1e), as the header stores them.
uint32_t permissions(archive_entry* entry) {
    auto mode = static_cast<uint32_t>(archive_entry_perm(entry));
    if (archive_entry_acl_reset(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) <= 0)
        return mode;
    int type = 0, permset = 0, tag = 0, qualifier = 0;
    const char* name = nullptr;
    while (archive_entry_acl_next(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &permset, &tag,
                                  &qualifier, &name) == ARCHIVE_OK) {
        if (tag == ARCHIVE_ENTRY_ACL_MASK)
            mode = (mode & ~0070u) | ((static_cast<uint32_t>(permset) & 07u) << 3);
    }
    return mode;
}

Stamp TarExtraction::stamp_of(archive_entry* entry) const {
    Stamp stamp;
    stamp.mode = permissions(entry);
    stamp.has_mtime = archive_entry_mtime_is_set(entry) != 0;
    stamp.mtime.tv_sec = archive_entry_mtime(entry);
    stamp.mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    return stamp;
}

void TarExtraction::note(const Status& outcome, const std::string& name, const PathParts* parts) {
    if (outcome.ok()) {
        if (parts == nullptr || m_written.add(*parts))
            ++m_tally.entries;
        else
            m_report.line(say("%1: took the place of an earlier entry of the same name", name));
        return;
    }
    const std::string& reason = outcome.failure().message;
    if (outcome.failure().code == TAR32_LEFT_OUT) {
        if (parts != nullptr)
            m_left_out.add(*parts);
        m_report.left_out(say("left out %1: %2", name, reason));
    } else if (outcome.failure().code == TAR32_ERROR_REFUSED)
        m_report.fail(TAR32_ERROR_REFUSED, say("refused %1: %2", name, reason));
    else
        m_report.fail(TAR32_ERROR_WRITE, reason.find(name) == std::string::npos
                                             ? say("%1: %2", name, reason)
                                             : reason);
}

bool TarExtraction::stopping() {
    if (!m_progress.stopped())
        return false;
    m_report.cancel();
    return true;
}

void TarExtraction::data_error(const std::string& name) {
    // A stream that needs more memory than the budget is refused, not damaged; nor is one that
    // the memory left could not decode.
    std::string why = m_input.tar_error();
    if (m_input.out_of_memory())
        return m_report.fail(TAR32_ERROR_INTERNAL, say("%1: %2", name, why));
    bool over_budget = m_input.refused();
    m_report.fail(TAR32_ERROR_DATA, over_budget ? say("%1: refused: %2", name, why)
                                                : say("%1: archive damaged: %2", name, why));
}

TarExtraction::Step TarExtraction::entry(archive_entry* entry) {
    std::string name = m_input.entry_name(entry);
    if (m_input.has_drive_letter(name)) {
        note(refused(say("absolute name (a drive letter)")), name);
        return Step::Next;
    }
    if (archive_entry_is_encrypted(entry)) {
        // Its data is skipped whole: nothing of it is written.
        m_report.fail(TAR32_ERROR_FORMAT,
                      say("%1: encrypted; this library reads no passwords", name));
        return Step::Next;
    }
    auto split = split_entry_name(name);
    if (!split) {
        note(split.failure(), name.empty() ? say("(entry without a name)") : name);
        return Step::Next;
    }
    const PathParts& parts = *split;
    const char* link = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (parts.empty()) {
        // "./": the destination itself, which only a folder entry may name.
        if (type != AE_IFDIR || link)
            note(refused(say("the name is the destination folder itself")), name);
        return Step::Next;
    }
    if (std::string under = m_left_out.passed(parts); !under.empty()) {
        note(refused(say("its path goes through %1, which was left out", under)), name);
        return Step::Next;
    }
    m_left_out.replaced(parts);
    if (type == AE_IFREG && !link && archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) <= k_pool_file_size && archive_entry_sparse_count(entry) == 0 &&
        !m_pool.conflicts(parts, false))
        return pool_file(entry, parts, name);
    m_pool.hurry(); // what was handed over is written while this entry is made here
    // Links may point at or through what the pool writes: they wait for it, as does any
    // entry on a path the pool is still writing.
    if (link || type == AE_IFLNK || m_pool.conflicts(parts, type == AE_IFDIR))
        settle();
    if (link) {
        // A link entry with a size carries the data of the file it names (libarchive leaves
        // the size 0 where the format keeps no data with links).
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            return linked_file(entry, parts, link, name);
        note(hard_link(parts, link), name, &parts);
        return Step::Next;
    }
    switch (type) {
    case AE_IFREG:
        return write_file(entry, parts, name);
    case AE_IFDIR:
        note(m_destination.make_folder(parts, stamp_of(entry)), name);
        return Step::Next;
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        note(m_destination.make_symlink(parts, target ? target : ""), name, &parts);
        return Step::Next;
    }
    default:
        note(left_out(say("devices, FIFOs and sockets are not created")), name, &parts);
        return Step::Next;
    }
}

Status TarExtraction::hard_link(const PathParts& parts, const char* link) {
    auto target = split_entry_name(link);
    if (!target)
        return refused(say("hard link to %1: %2", link, target.failure().message));
    if (target->empty())
        return refused(say("hard link to the destination folder"));
    if (Status why = link_to_left_out(*target, false); !why)
        return why;
    return m_destination.make_hardlink(parts, *target);
}

Status TarExtraction::link_to_left_out(const PathParts& target, bool with_data) const {
    if (std::string under = m_left_out.passed(target); !under.empty())
        return refused(say("hard link through %1, which was left out", under));
    if (!with_data && m_left_out.holds(target))
        return left_out(say("hard link to %1, which was left out",
                            LeftOutNames::joined(target, target.size())));
    return {};
}

template <typename Take>
TarExtraction::DataRead TarExtraction::read_data(archive_entry* entry, const std::string& name,
                                                 Take take) {
    // Blocks come in order, without overlap, within the entry's size: a sparse map that says
    // otherwise is damage, whose data would be dropped or written past the file's end.
    const la_int64_t limit = archive_entry_size_is_set(entry)
                                 ? archive_entry_size(entry)
                                 : std::numeric_limits<la_int64_t>::max();
    la_int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        int64_t offset = 0;
        int status = m_input.read_data_block(block, size, offset);
        if (status == ARCHIVE_EOF)
            return DataRead::Whole;
        if (status < ARCHIVE_WARN && m_progress.stopped())
            return DataRead::Stopped;
        if (status == ARCHIVE_WARN) {
            m_report.fail(TAR32_ERROR_WARNING, say("%1: %2", name, m_input.tar_error()));
        } else if (status != ARCHIVE_OK) {
            data_error(name);
            return status == ARCHIVE_FAILED ? DataRead::Failed : DataRead::Damaged;
        }
        if (offset < end || offset > limit || static_cast<la_int64_t>(size) > limit - offset) {
            // Without a sparse map: data past the size the entry declares (a bomb that lies).
            bool sparse = archive_entry_sparse_count(entry) > 0;
            m_report.fail(TAR32_ERROR_DATA,
                          say("%1: archive damaged: %2", name,
                              !sparse ? say("its data runs past the size it declares")
                              : offset < end
                                  ? say("its sparse map puts data over data before it")
                                  : say("its sparse map puts data past the file's size")));
            return DataRead::Damaged;
        }
        end = offset + static_cast<la_int64_t>(size);
        if (!take(block, size, offset) || m_progress.stopped())
            return DataRead::Stopped;
    }
}

TarExtraction::Step TarExtraction::pool_file(archive_entry* entry, const PathParts& parts,
                                             const std::string& name) {
    std::vector<uint8_t> data(static_cast<std::size_t>(archive_entry_size(entry)));
    DataRead read =
        read_data(entry, name, [&](const void* block, std::size_t size, la_int64_t offset) {
            if (offset < 0 || static_cast<std::size_t>(offset) + size > data.size()) {
                data_error(name);
                return false;
            }
            if (size > 0) // an empty block may come without an address
                std::memcpy(data.data() + offset, block, size);
            return true;
        });
    if (read != DataRead::Whole) // nothing of this entry was written
        return read == DataRead::Failed ? Step::Next : Step::Stop;
    m_pool.submit(parts, name, std::move(data), stamp_of(entry));
    return Step::Next;
}

TarExtraction::DataRead TarExtraction::write_data(archive_entry* entry, const std::string& name,
                                                  FileOutput& output) {
    return read_data(entry, name, [&](const void* block, std::size_t size, la_int64_t offset) {
        if (size == 0) // an empty block may come without an address
            return true;
        // The hole before the block counts as written with it (read_data keeps them in order).
        const uint64_t hole = static_cast<uint64_t>(std::max<int64_t>(0, offset - output.end()));
        if (auto wrote = output.write_at(offset, block, size); !wrote) {
            m_report.fail(TAR32_ERROR_WRITE, wrote.failure().message);
            return false;
        }
        m_progress.add(hole + size);
        return true;
    });
}

std::unique_ptr<FileOutput> TarExtraction::take_data(archive_entry* entry, const PathParts& parts,
                                                     const std::string& name, Step& step) {
    step = Step::Next;
    auto begun = m_destination.begin_file(parts);
    if (!begun) {
        note(begun.failure(), name);
        return nullptr;
    }
    DataRead read = write_data(entry, name, **begun);
    // The entry being written is dropped with its temporary file; a full disk takes nothing
    // more: stop rather than inflate the rest for nothing (a bomb would be read to its end).
    if (read == DataRead::Damaged ||
        (read == DataRead::Stopped && ((*begun)->out_of_space() || m_progress.stopped())))
        step = Step::Stop;
    if (read != DataRead::Whole)
        return nullptr;
    return std::move(*begun);
}

TarExtraction::Step TarExtraction::write_file(archive_entry* entry, const PathParts& parts,
                                              const std::string& name) {
    Step step;
    auto output = take_data(entry, parts, name, step);
    if (!output)
        return step;
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    Status outcome = output->commit(size, stamp_of(entry), m_destination.mode_mask());
    if (outcome) {
        count_trailing_hole(*output, size);
        m_tally.bytes += static_cast<uint64_t>(size);
    }
    note(outcome, name, &parts);
    return Step::Next;
}

// A sparse file's hole after its last data counts as written: the file has its full size.
void TarExtraction::count_trailing_hole(const FileOutput& output, int64_t size) {
    if (size > output.end())
        m_progress.add(static_cast<uint64_t>(size - output.end()));
}

TarExtraction::Step TarExtraction::linked_file(archive_entry* entry, const PathParts& parts,
                                               const char* link, const std::string& name) {
    auto target = split_entry_name(link);
    if (!target || target->empty()) {
        note(refused(say("hard link to %1: %2", link,
                         target ? say("the destination folder") : target.failure().message)),
             name);
        return Step::Next;
    }
    if (Status why = link_to_left_out(*target, true); !why) {
        note(why, name, &parts);
        return Step::Next;
    }
    // The data is written whole under a temporary name first: damage leaves every name as it
    // was.
    Step step;
    auto data = take_data(entry, parts, name, step);
    if (!data)
        return step;
    auto& output = *data;
    const int64_t size = archive_entry_size(entry);
    const Stamp stamp = stamp_of(entry);
    auto filled = m_destination.fill_linked(*target, output, size, stamp);
    if (!filled) {
        note(filled.failure(), name);
        return Step::Next;
    }
    // Every name of the file now holds the data; this one joins them. Without such a file
    // (not extracted, or with names elsewhere), the entry is a file of its own.
    Status outcome = *filled ? m_destination.make_hardlink(parts, *target)
                             : output.commit(size, stamp, m_destination.mode_mask());
    if (outcome) {
        count_trailing_hole(output, size);
        m_tally.bytes += static_cast<uint64_t>(size);
    }
    note(outcome, name, &parts);
    return Step::Next;
}

void check_stream_end(ArchiveInput& input, Report& report) {
    // The tar reader stops at the end marker; the compressed stream must still be whole.
    if (!drain(input.source()))
        report.fail(input.source().out_of_memory() ? TAR32_ERROR_INTERNAL : TAR32_ERROR_DATA,
                    input.source().out_of_memory()
                        ? input.source().error()
                        : say("archive damaged: %1", input.source().error()));
    else if (input.source().trailing_garbage())
        report.fail(TAR32_ERROR_DATA, say("data after the end of the compressed stream ignored"));
    if (!input.source().warning().empty())
        report.fail(TAR32_ERROR_WARNING, input.source().warning());
}

Tally extract_single(ArchiveInput& input, const std::string& archive_path, Destination& destination,
                     Progress& progress, Report& report) {
    Tally tally;
    PathParts parts{input.single_name()};
    // The archive's name less its suffix: one plain component, never the destination itself.
    if (parts[0].empty() || parts[0] == "." || parts[0] == ".." ||
        parts[0].find('/') != std::string::npos) {
        report.fail(TAR32_ERROR_REFUSED,
                    say("refused '%1': the archive's name gives no file name", parts[0]));
        return tally;
    }
    auto begun = destination.begin_file(parts);
    if (!begun) {
        report.fail(TAR32_ERROR_WRITE, begun.failure().message);
        return tally;
    }
    auto& output = **begun;
    std::vector<uint8_t> buffer(256 * 1024);
    int64_t offset = 0;
    for (;;) {
        if (progress.stopped()) {
            report.cancel();
            return tally;
        }
        ssize_t n = input.source().read(buffer.data(), buffer.size());
        if (n < 0) {
            report.fail(TAR32_ERROR_DATA, say("archive damaged: %1", input.source().error()));
            return tally;
        }
        if (n == 0)
            break;
        if (auto wrote = output.write_at(offset, buffer.data(), static_cast<std::size_t>(n));
            !wrote) {
            report.fail(TAR32_ERROR_WRITE, wrote.failure().message);
            return tally;
        }
        offset += n;
        progress.add(static_cast<uint64_t>(n));
    }
    // As gunzip does by default: the archive's own mode and time.
    Stamp stamp;
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) == 0) {
        stamp.mode = st.st_mode & 0777;
        stamp.has_mtime = true;
        stamp.mtime = st.st_mtim;
    }
    Status outcome = output.commit(offset, stamp, destination.mode_mask());
    if (!outcome) {
        report.fail(TAR32_ERROR_WRITE, outcome.failure().message);
        return tally;
    }
    if (input.source().trailing_garbage())
        report.fail(TAR32_ERROR_DATA, say("data after the end of the compressed stream ignored"));
    if (!input.source().warning().empty())
        report.fail(TAR32_ERROR_WARNING, input.source().warning());
    tally.entries = 1;
    tally.bytes = static_cast<uint64_t>(offset);
    return tally;
}

Tally extract_tar(ArchiveInput& input, Destination& destination, Progress& progress,
                  Report& report) {
    // The decoders took theirs as the archive was opened: the writers may have half of what is
    // left.
    std::size_t spare = workers::spare_memory();
    auto pool =
        FileWriterPool::start(destination, spare == workers::k_unlimited ? spare : spare / 2);
    TarExtraction extraction(input, destination, *pool, progress, report);
    if (extraction.run() && input.streamed())
        check_stream_end(input, report);
    return extraction.tally();
}

// The last line of the report, a sentence for each case: cancelled or not, with entries left out
// or not, with errors or not.
std::string summary(const Report& report, const Tally& tally, const Options& options) {
    const uint64_t left = report.left_out_count();
    const char* text;
    if (report.cancelled())
        text = left == 0 ? message_id("cancelled after extracting %1 entries (%2 bytes) from %3 "
                                      "into %4")
                         : message_id("cancelled after extracting %1 entries (%2 bytes) from %3 "
                                      "into %4, %5 left out");
    else if (report.failed())
        text = left == 0 ? message_id("extracted %1 entries (%2 bytes) from %3 into %4, with the "
                                      "errors above")
                         : message_id("extracted %1 entries (%2 bytes) from %3 into %4, %5 left "
                                      "out, with the errors above");
    else
        text = left == 0 ? message_id("extracted %1 entries (%2 bytes) from %3 into %4")
                         : message_id("extracted %1 entries (%2 bytes) from %3 into %4, %5 left "
                                      "out");
    return say(text, tally.entries, tally.bytes, options.archive, options.folder, left);
}

} // namespace

void run_extract(const Options& options, Report& report) {
    ScopedLocale locale(NameLocale::Bytes);
    Progress progress(TAR32_PROGRESS_EXTRACT);
    auto opened = ArchiveInput::open(options.archive);
    if (!opened) {
        report.fail(opened.failure().code, opened.failure().message);
        progress.finish();
        return;
    }
    auto& input = **opened;
    input.set_stop(&progress.stop_flag());
    std::optional<ScopedLocale> unicode_names;
    if (input.names_unicode())
        unicode_names.emplace(NameLocale::Utf8);
    auto made = Destination::open(options.folder);
    if (!made) {
        report.fail(TAR32_ERROR_WRITE, made.failure().message);
        progress.finish();
        return;
    }
    auto& destination = **made;
    Tally tally;
    if (input.kind() == ArchiveInput::Kind::Tar)
        tally = extract_tar(input, destination, progress, report);
    else
        tally = extract_single(input, options.archive, destination, progress, report);
    destination.finish_folders(report);
    progress.finish();
    report.line(summary(report, tally, options));
}

} // namespace tar32
