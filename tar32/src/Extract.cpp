#include "Extract.h"

#include "ArchiveInput.h"
#include "Destination.h"
#include "Locale.h"
#include "Progress.h"
#include "Report.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

namespace tar32 {
namespace {

struct Tally {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

class TarExtraction {
  public:
    TarExtraction(ArchiveInput& input, Destination& destination, Progress& progress, Report& report)
        : m_input(input), m_a(input.tar()), m_destination(destination), m_progress(progress),
          m_report(report) {}

    // False when the archive could not be read on to its end.
    bool run();
    const Tally& tally() const { return m_tally; }

  private:
    enum class Step { Next, Stop };
    Step entry(archive_entry* entry);
    Step write_file(archive_entry* entry, const PathParts& parts, const std::string& name);
    Stamp stamp_of(archive_entry* entry) const;
    void note(const Outcome& outcome, const std::string& name);
    void data_error(const std::string& name);

    ArchiveInput& m_input;
    archive* m_a;
    Destination& m_destination;
    Progress& m_progress;
    Report& m_report;
    Tally m_tally;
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

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr)
        name = archive_entry_pathname_utf8(entry);
    return name ? name : "";
}

bool TarExtraction::run() {
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(m_a, &entry);
        if (status == ARCHIVE_EOF)
            return true;
        if (status == ARCHIVE_WARN) {
            // A UTF-8 name kept as bytes is exactly right; any other warning is reported.
            std::string name = entry_name(entry);
            if (!is_name_kept_as_bytes(archive_error_string(m_a)))
                m_report.fail(TAR32_ERROR_WARNING, name + ": " + m_input.tar_error());
            else if (!is_valid_utf8(name))
                m_report.fail(TAR32_ERROR_WARNING,
                              name + ": the name is not valid UTF-8; extracted as its bytes");
        } else if (status == ARCHIVE_FATAL) {
            m_report.fail(TAR32_ERROR_DATA, "archive damaged: " + m_input.tar_error());
            return false;
        } else if (status != ARCHIVE_OK) {
            m_report.fail(TAR32_ERROR_DATA, "entry skipped: " + m_input.tar_error());
            continue;
        }
        if (this->entry(entry) == Step::Stop)
            return false;
    }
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

void TarExtraction::note(const Outcome& outcome, const std::string& name) {
    if (outcome.kind == Outcome::Kind::Refused)
        m_report.fail(TAR32_ERROR_REFUSED, "refused " + name + ": " + outcome.reason);
    else if (outcome.kind == Outcome::Kind::Failed)
        m_report.fail(TAR32_ERROR_WRITE, outcome.reason.find(name) == std::string::npos
                                             ? name + ": " + outcome.reason
                                             : outcome.reason);
    else
        ++m_tally.entries;
}

void TarExtraction::data_error(const std::string& name) {
    m_report.fail(TAR32_ERROR_DATA, name + ": archive damaged: " + m_input.tar_error());
}

TarExtraction::Step TarExtraction::entry(archive_entry* entry) {
    std::string name = entry_name(entry);
    auto split = split_entry_name(name);
    if (auto* why = std::get_if<std::string>(&split)) {
        note(Outcome::refused(*why), name.empty() ? "(entry without a name)" : name);
        return Step::Next;
    }
    const auto& parts = std::get<PathParts>(split);
    if (parts.empty())
        return Step::Next; // "./": the destination itself
    if (const char* link = archive_entry_hardlink(entry)) {
        auto target = split_entry_name(link);
        if (auto* why = std::get_if<std::string>(&target))
            note(Outcome::refused("hard link to " + std::string(link) + ": " + *why), name);
        else if (std::get<PathParts>(target).empty())
            note(Outcome::refused("hard link to the destination folder"), name);
        else
            note(m_destination.make_hardlink(parts, std::get<PathParts>(target)), name);
        return Step::Next;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return write_file(entry, parts, name);
    case AE_IFDIR:
        note(m_destination.make_folder(parts, stamp_of(entry)), name);
        return Step::Next;
    case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        note(m_destination.make_symlink(parts, target ? target : ""), name);
        return Step::Next;
    }
    default:
        note(Outcome::refused("devices, FIFOs and sockets are not created"), name);
        return Step::Next;
    }
}

TarExtraction::Step TarExtraction::write_file(archive_entry* entry, const PathParts& parts,
                                              const std::string& name) {
    auto begun = m_destination.begin_file(parts);
    if (auto* outcome = std::get_if<Outcome>(&begun)) {
        note(*outcome, name);
        return Step::Next;
    }
    auto& output = *std::get<std::unique_ptr<FileOutput>>(begun);
    uint64_t counted = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(m_a, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status == ARCHIVE_WARN) {
            m_report.fail(TAR32_ERROR_WARNING, name + ": " + m_input.tar_error());
        } else if (status != ARCHIVE_OK) {
            data_error(name);
            return Step::Stop; // the entry being written is dropped with its temporary file
        }
        std::string error;
        if (size > 0 && !output.write_at(offset, block, size, error)) {
            m_report.fail(TAR32_ERROR_WRITE, error);
            return Step::Next;
        }
        counted += size;
        m_progress.add(size);
    }
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    Outcome outcome = output.commit(size, stamp_of(entry), m_destination.mode_mask());
    if (outcome) {
        // Holes of a sparse file count as written: the file has its full size.
        if (static_cast<uint64_t>(size) > counted)
            m_progress.add(static_cast<uint64_t>(size) - counted);
        m_tally.bytes += static_cast<uint64_t>(size);
    }
    note(outcome, name);
    return Step::Next;
}

void check_stream_end(ArchiveInput& input, Report& report) {
    // The tar reader stops at the end marker; the compressed stream must still be whole.
    if (!drain(input.source()))
        report.fail(TAR32_ERROR_DATA, "archive damaged: " + input.source().error());
    else if (input.source().trailing_garbage())
        report.fail(TAR32_ERROR_DATA, "data after the end of the compressed stream ignored");
}

Tally extract_single(ArchiveInput& input, const std::string& archive_path, Destination& destination,
                     Progress& progress, Report& report) {
    Tally tally;
    PathParts parts{input.single_name()};
    auto begun = destination.begin_file(parts);
    if (auto* outcome = std::get_if<Outcome>(&begun)) {
        report.fail(TAR32_ERROR_WRITE, outcome->reason);
        return tally;
    }
    auto& output = *std::get<std::unique_ptr<FileOutput>>(begun);
    std::vector<uint8_t> buffer(256 * 1024);
    int64_t offset = 0;
    for (;;) {
        ssize_t n = input.source().read(buffer.data(), buffer.size());
        if (n < 0) {
            report.fail(TAR32_ERROR_DATA, "archive damaged: " + input.source().error());
            return tally;
        }
        if (n == 0)
            break;
        std::string error;
        if (!output.write_at(offset, buffer.data(), static_cast<std::size_t>(n), error)) {
            report.fail(TAR32_ERROR_WRITE, error);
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
    Outcome outcome = output.commit(offset, stamp, destination.mode_mask());
    if (!outcome) {
        report.fail(TAR32_ERROR_WRITE, outcome.reason);
        return tally;
    }
    if (input.source().trailing_garbage())
        report.fail(TAR32_ERROR_DATA, "data after the end of the compressed stream ignored");
    tally.entries = 1;
    tally.bytes = static_cast<uint64_t>(offset);
    return tally;
}

} // namespace

void run_extract(const Options& options, Report& report) {
    ScopedLocale locale(NameLocale::Bytes);
    Progress progress(TAR32_PROGRESS_EXTRACT);
    auto opened = ArchiveInput::open(options.archive);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        report.fail(failure->code, failure->message);
        progress.finish();
        return;
    }
    auto& input = *std::get<std::unique_ptr<ArchiveInput>>(opened);
    auto made = Destination::open(options.folder);
    if (auto* why = std::get_if<std::string>(&made)) {
        report.fail(TAR32_ERROR_WRITE, *why);
        progress.finish();
        return;
    }
    auto& destination = *std::get<std::unique_ptr<Destination>>(made);
    Tally tally;
    if (input.kind() == ArchiveInput::Kind::Tar) {
        TarExtraction extraction(input, destination, progress, report);
        if (extraction.run())
            check_stream_end(input, report);
        tally = extraction.tally();
    } else {
        tally = extract_single(input, options.archive, destination, progress, report);
    }
    destination.finish_folders(report);
    progress.finish();
    report.line("extracted " + std::to_string(tally.entries) + " entries (" +
                std::to_string(tally.bytes) + " bytes) from " + options.archive + " into " +
                options.folder + (report.failed() ? ", with the errors above" : ""));
}

} // namespace tar32
