#include "Pack.h"

#include "ArchiveSink.h"
#include "Destination.h"
#include "Fd.h"
#include "Locale.h"
#include "Progress.h"
#include "Report.h"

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
// libdeflate's level 6 in 1 MiB members comes to gzip -6's size on source trees and large
// mixed data, in about two thirds of level 7's time; on text with a small vocabulary it is up
// to 9 % larger, and such blocks are found by a probe and compressed at level 7.
constexpr int k_gzip_level = 6;
constexpr int k_gzip_rich_level = 7;

std::string reason(int error) {
    return std::strerror(error);
}

struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

using FileId = std::pair<dev_t, ino_t>;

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
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            "." + m_final + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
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
    if (!sink->write(buffer, length)) {
        archive_set_error(a, EIO, "%s", sink->error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

class Packer {
  public:
    Packer(archive* a, Progress& progress, Report& report, std::set<FileId> excluded)
        : m_a(a), m_progress(progress), m_report(report), m_excluded(std::move(excluded)),
          m_buffer(k_read_chunk) {}

    // Packs `name` (relative to `folder`) under the archive name `path`; false stops the pack.
    bool add(int folder, const std::string& name, const std::string& path);
    // Packs everything inside an open folder, its names under `prefix`.
    bool add_children(int folder, const std::string& prefix, const std::string& shown);

    uint64_t entries() const { return m_entries; }
    uint64_t bytes() const { return m_bytes; }

  private:
    bool add_link(archive_entry* entry, int folder, const std::string& name, const struct stat& st,
                  const std::string& path);
    bool add_folder(archive_entry* entry, int folder, const std::string& name,
                    const std::string& path);
    bool add_file(archive_entry* entry, int folder, const std::string& name, const struct stat& st,
                  const std::string& path);
    bool write_header(archive_entry* entry, const std::string& path);
    bool copy_data(int file, const struct stat& st, const std::string& path);

    archive* m_a;
    Progress& m_progress;
    Report& m_report;
    std::set<FileId> m_excluded;
    std::map<FileId, std::string> m_links; // files with several names: the first name packed
    std::vector<char> m_buffer;
    uint64_t m_entries = 0;
    uint64_t m_bytes = 0;
};

bool Packer::write_header(archive_entry* entry, const std::string& path) {
    int status = archive_write_header(m_a, entry);
    if (status == ARCHIVE_WARN) {
        // A name that is not UTF-8 is stored as its exact bytes (pax hdrcharset=BINARY):
        // the archive is still complete and faithful. Any other warning fails the pack.
        std::string warning = archive_error_string(m_a);
        if (warning.find("to UTF-8") != std::string::npos)
            m_report.line(path + ": the name is not valid UTF-8; stored as its bytes");
        else
            m_report.fail(TAR32_ERROR_WARNING, path + ": " + warning);
    } else if (status != ARCHIVE_OK) {
        m_report.fail(TAR32_ERROR_WRITE,
                      "cannot write the archive at " + path + ": " + archive_error_string(m_a));
        return false;
    }
    ++m_entries;
    return true;
}

bool Packer::copy_data(int file, const struct stat& st, const std::string& path) {
    auto left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
        std::size_t want =
            left < m_buffer.size() ? static_cast<std::size_t>(left) : m_buffer.size();
        ssize_t n = ::read(file, m_buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + path + ": " + reason(errno));
            return false;
        }
        if (n == 0) {
            m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + path + ": it shrank while read");
            return false;
        }
        if (archive_write_data(m_a, m_buffer.data(), static_cast<std::size_t>(n)) != n) {
            m_report.fail(TAR32_ERROR_WRITE,
                          "cannot write the archive at " + path + ": " + archive_error_string(m_a));
            return false;
        }
        left -= static_cast<uint64_t>(n);
        m_bytes += static_cast<uint64_t>(n);
        m_progress.add(static_cast<uint64_t>(n));
    }
    char probe;
    if (::read(file, &probe, 1) > 0) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + path + ": it grew while read");
        return false;
    }
    return true;
}

bool Packer::add(int folder, const std::string& name, const std::string& path) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + path + ": " + reason(errno));
        return false;
    }
    if (m_excluded.count({st.st_dev, st.st_ino}) != 0)
        return true; // the archive itself, old or being written
    if (S_ISSOCK(st.st_mode)) {
        m_report.line("skipped the socket " + path);
        return true;
    }
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_unset_atime(entry.get());
    archive_entry_unset_ctime(entry.get());
    archive_entry_unset_birthtime(entry.get());
    archive_entry_set_pathname(entry.get(), path.c_str());
    if (S_ISLNK(st.st_mode))
        return add_link(entry.get(), folder, name, st, path);
    if (S_ISDIR(st.st_mode))
        return add_folder(entry.get(), folder, name, path);
    if (S_ISREG(st.st_mode))
        return add_file(entry.get(), folder, name, st, path);
    archive_entry_set_size(entry.get(), 0); // FIFOs and devices: the entry alone
    return write_header(entry.get(), path);
}

bool Packer::add_link(archive_entry* entry, int folder, const std::string& name,
                      const struct stat& st, const std::string& path) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
    ssize_t n = readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read the link " + path);
        return false;
    }
    archive_entry_set_symlink(entry, std::string(target.data(), n).c_str());
    archive_entry_set_size(entry, 0);
    return write_header(entry, path);
}

bool Packer::add_folder(archive_entry* entry, int folder, const std::string& name,
                        const std::string& path) {
    Fd child(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read the folder " + path + ": " + reason(errno));
        return false;
    }
    archive_entry_set_size(entry, 0);
    return write_header(entry, path) && add_children(child.get(), path + "/", path);
}

bool Packer::add_file(archive_entry* entry, int folder, const std::string& name,
                      const struct stat& st, const std::string& path) {
    if (st.st_nlink > 1) {
        // Hard links: the data once, under the first name; later names link to it.
        auto [it, first] = m_links.emplace(FileId{st.st_dev, st.st_ino}, path);
        if (!first) {
            archive_entry_set_hardlink(entry, it->second.c_str());
            archive_entry_set_size(entry, 0);
            return write_header(entry, path);
        }
    }
    Fd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        m_report.fail(TAR32_ERROR_SOURCE, "cannot read " + path + ": " + reason(errno));
        return false;
    }
    return write_header(entry, path) && copy_data(file.get(), st, path);
}

bool Packer::add_children(int folder, const std::string& prefix, const std::string& shown) {
    std::vector<std::string> names;
    {
        Fd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
        if (dir == nullptr) {
            m_report.fail(TAR32_ERROR_SOURCE,
                          "cannot read the folder " + shown + ": " + reason(errno));
            return false;
        }
        listing.release();
        errno = 0;
        while (dirent* d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        int error = errno;
        closedir(dir);
        if (error != 0) {
            m_report.fail(TAR32_ERROR_SOURCE,
                          "cannot read the folder " + shown + ": " + reason(error));
            return false;
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!add(folder, name, prefix + name))
            return false;
    }
    return true;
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

bool pack_names(Packer& packer, int base, const Options& options, Report& report) {
    for (const auto& name : options.names) {
        if (name == "*.*" || name == "*") {
            if (!packer.add_children(base, "", options.folder))
                return false;
            continue;
        }
        auto split = split_entry_name(name);
        if (auto* why = std::get_if<std::string>(&split)) {
            report.fail(TAR32_ERROR_COMMAND_LINE, "cannot pack " + name + ": " + *why);
            return false;
        }
        std::string path = join(std::get<PathParts>(split));
        if (path.empty()) {
            if (!packer.add_children(base, "", options.folder))
                return false;
        } else if (!packer.add(base, path, path)) {
            return false;
        }
    }
    return true;
}

// Writes the whole archive into the temporary file; false when anything failed.
bool write_archive(const Options& options, int base, TemporaryArchive& temporary,
                   Progress& progress, Report& report, std::string& summary) {
    auto sink = options.gzip ? make_gzip_sink(temporary.fd(), k_gzip_level, k_gzip_rich_level)
                             : make_plain_sink(temporary.fd());
    std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
    if (!a || archive_write_set_format_pax(a.get()) != ARCHIVE_OK ||
        archive_write_open(a.get(), sink.get(), nullptr, write_callback, nullptr) != ARCHIVE_OK) {
        report.fail(TAR32_ERROR_INTERNAL, "cannot start the tar writer");
        return false;
    }
    Packer packer(a.get(), progress, report, archive_ids(options.archive, temporary));
    if (!pack_names(packer, base, options, report))
        return false;
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        report.fail(TAR32_ERROR_WRITE,
                    std::string("cannot write the archive: ") + archive_error_string(a.get()));
        return false;
    }
    if (!sink->finish()) {
        report.fail(TAR32_ERROR_WRITE, "cannot write the archive: " + sink->error());
        return false;
    }
    summary = "packed " + std::to_string(packer.entries()) + " entries (" +
              std::to_string(packer.bytes()) + " bytes) from " + options.folder + " into " +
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
    else if (write_archive(options, base.get(), temporary, progress, report, summary) &&
             !report.failed() && !temporary.commit(error))
        report.fail(TAR32_ERROR_WRITE, error);
    if (report.failed())
        report.line("packing failed: " + options.archive + " was left as it was");
    else
        report.line(summary);
    progress.finish();
}

} // namespace tar32
