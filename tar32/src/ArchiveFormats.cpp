// The archive formats read from the file itself rather than from a stream: zip and 7z keep
// their directory at the end and must seek; RAR, cpio and ISO 9660 are read the same way. Only
// these readers are enabled, and no filter: a file that none of them claims is not an archive
// that the library reads.
#include "ArchiveInput.h"

#include "Locale.h"
#include "Say.h"
#include "SevenZipCatalog.h"
#include "ZipNames.h"

#include "tar32/Tar32.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tar32 {

constexpr std::size_t k_file_buffer = 256 * 1024;

namespace {

bool starts_with_at(int fd, off_t at, const char* magic, std::size_t size) {
    char bytes[8] = {};
    return size <= sizeof bytes && ::pread(fd, bytes, size, at) == static_cast<ssize_t>(size) &&
           std::memcmp(bytes, magic, size) == 0;
}

// Formats that say what they are at a fixed place: a zip directory that happens to lie at
// their end (a zip stored in an image, say) does not make them a zip.
bool is_other_file_format(int fd) {
    return starts_with_at(fd, 0, "7z\xBC\xAF\x27\x1C", 6) ||
           starts_with_at(fd, 0, "Rar!\x1A\x07", 6) || starts_with_at(fd, 32769, "CD001", 5);
}

// Where the names compared can be trusted to match: every ASCII byte but the letters, which
// Unicode composition leaves as they are (it joins a letter with the marks after it).
std::string composition_free(const std::string& name) {
    std::string kept;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalpha(byte))
            kept += c;
    }
    return kept;
}

} // namespace

Status ArchiveInput::start_file_formats(const std::string& path, int fd) {
    m_streamed = false;
    if (!is_other_file_format(fd)) {
        auto zip = ZipReader::open(fd, path);
        if (zip && !(*zip)->needs_libarchive()) {
            m_zip = std::move(*zip);
            return {};
        }
        if (!zip && zip.failure().code != TAR32_ERROR_FORMAT)
            return zip.failure();
        // PPMd, which the reader leaves to libarchive, or no zip at all: libarchive tells.
    }
    if (auto checked = check_7z(path, fd); !checked)
        return checked;
    // libarchive takes the names' character set from the locale at the start: UTF-8, so that
    // Unicode names survive (ArchiveInput::names_unicode).
    ScopedLocale locale(NameLocale::Utf8);
    m_tar.reset(archive_read_new());
    if (!m_tar)
        return failure(TAR32_ERROR_INTERNAL, say("%1: out of memory", path));
    archive* a = m_tar.get();
    // The seekable zip reader trusts the central directory, as zip tools do, never a local
    // header that the directory does not list.
    int set = archive_read_support_format_zip_seekable(a) | archive_read_support_format_7zip(a) |
              archive_read_support_format_rar(a) | archive_read_support_format_rar5(a) |
              archive_read_support_format_cpio(a) | archive_read_support_format_iso9660(a);
    if (set != ARCHIVE_OK)
        return failure(TAR32_ERROR_INTERNAL, say("%1: %2", path, tar_error()));
    // Names without zip's UTF-8 flag in Shift-JIS, as a Japanese desktop writes them, become
    // UTF-8 like every other name; any other such names keep their bytes.
    if (std::optional<std::string> charset = zip_name_charset(fd))
        archive_read_set_format_option(a, "zip", "hdrcharset", charset->c_str());
    // The stream's first bytes were read from this descriptor: from the start again.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return failure(TAR32_ERROR_ARCHIVE_OPEN,
                       say("%1: cannot seek: %2", path, system_text(errno)));
    m_buffer.resize(k_file_buffer);
    m_reading.fd = fd;
    m_reading.buffer = &m_buffer;
    // Only a regular file seeks; anything else is read through.
    struct stat st {};
    const bool seeks = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (archive_read_set_callback_data(a, &m_reading) != ARCHIVE_OK ||
        archive_read_set_read_callback(a, read_file) != ARCHIVE_OK ||
        (seeks && (archive_read_set_seek_callback(a, seek_file) != ARCHIVE_OK ||
                   archive_read_set_skip_callback(a, skip_file) != ARCHIVE_OK)))
        return failure(TAR32_ERROR_INTERNAL, say("%1: %2", path, tar_error()));
    if (archive_read_open1(a) != ARCHIVE_OK) {
        if (std::strstr(tar_error().c_str(), "Unrecognized archive format") != nullptr)
            return failure(TAR32_ERROR_FORMAT, say("%1: not an archive in a format this library "
                                                   "reads (tar, zip, 7z, RAR, cpio, ISO 9660) "
                                                   "nor a compressed file",
                                                   path));
        return failure(TAR32_ERROR_DATA, say("%1: archive damaged: %2", path, tar_error()));
    }
    return {};
}

Status ArchiveInput::check_7z(const std::string& path, int fd) {
    auto catalog = read_7z_catalog(fd, path, TAR32_MEMORY_BUDGET);
    if (!catalog)
        return catalog.failure().code == TAR32_ERROR_FORMAT ? Status{} : catalog.failure();
    if (catalog->memory_needed > TAR32_MEMORY_BUDGET)
        return failure(TAR32_ERROR_DATA,
                       say("%1: refused: decoding it needs %2 MiB of memory (%3), more than the "
                           "%4 MiB allowed",
                           path, (catalog->memory_needed + (1 << 20) - 1) >> 20,
                           catalog->memory_use, TAR32_MEMORY_BUDGET >> 20));
    if (catalog->names_read)
        m_7z_names = std::move(catalog->names);
    return {};
}

void ArchiveInput::rename_7z_entry(archive_entry* entry) {
    std::size_t index = m_7z_next++;
    if (index >= m_7z_names.size()) {
        m_7z_names.clear(); // more entries than names: libarchive's names from here on
        return;
    }
    const char* given = archive_entry_pathname(entry);
    if (given == nullptr)
        given = archive_entry_pathname_utf8(entry);
    std::string theirs = given ? given : "";
    bool folder = !theirs.empty() && theirs.back() == '/';
    if (folder)
        theirs.pop_back();
    const std::string& ours = m_7z_names[index];
    if (composition_free(ours) != composition_free(theirs)) {
        m_7z_names.clear(); // not the entry these names are of: libarchive's names
        return;
    }
    // libarchive gives a folder's name its '/'.
    std::string name = ours + (folder ? "/" : "");
    if (given == nullptr || name != given)
        archive_entry_copy_pathname(entry, name.c_str());
}

la_ssize_t ArchiveInput::read_file(archive* a, void* context, const void** buffer) {
    auto* reading = static_cast<Reading*>(context);
    if (reading->stopped()) {
        archive_set_error(a, ECANCELED, "%s", say("cancelled").c_str());
        return -1;
    }
    auto& storage = *reading->buffer;
    ssize_t n;
    do
        n = ::read(reading->fd, storage.data(), storage.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        archive_set_error(a, error, "%s",
                          say("cannot read the archive: %1", system_text(error)).c_str());
        return -1;
    }
    *buffer = storage.data();
    return n;
}

la_int64_t ArchiveInput::seek_file(archive* a, void* context, la_int64_t offset, int whence) {
    auto* reading = static_cast<Reading*>(context);
    off_t at = ::lseek(reading->fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        int error = errno;
        archive_set_error(a, error, "%s",
                          say("cannot seek in the archive: %1", system_text(error)).c_str());
        return ARCHIVE_FATAL;
    }
    return at;
}

la_int64_t ArchiveInput::skip_file(archive* /*a*/, void* context, la_int64_t request) {
    auto* reading = static_cast<Reading*>(context);
    if (reading->stopped())
        return 0; // the read that follows fails
    off_t here = ::lseek(reading->fd, 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : ::lseek(reading->fd, 0, SEEK_END);
    if (end < 0)
        return 0; // the reader reads through what it skips
    // Not past the end: what is skipped there is missing data, which the reader must see.
    la_int64_t skipped = std::min<la_int64_t>(request, end - here);
    ::lseek(reading->fd, here + static_cast<off_t>(skipped), SEEK_SET);
    return skipped;
}

int ArchiveInput::next_header(archive_entry*& entry) {
    if (stopped())
        return ARCHIVE_FATAL;
    if (m_zip)
        return m_zip->next_header(entry);
    int status = archive_read_next_header(m_tar.get(), &entry);
    if ((status == ARCHIVE_OK || status == ARCHIVE_WARN) && !m_7z_names.empty()) {
        rename_7z_entry(entry);
        // The name libarchive could not convert is the one stored, now given exactly.
        const char* why = archive_error_string(m_tar.get());
        if (status == ARCHIVE_WARN && !m_7z_names.empty() && why != nullptr &&
            std::strstr(why, "Pathname cannot be converted") != nullptr)
            status = ARCHIVE_OK;
    }
    return status;
}

int ArchiveInput::read_data_block(const void*& block, std::size_t& size, int64_t& offset) {
    if (stopped())
        return ARCHIVE_FATAL;
    if (m_zip)
        return m_zip->read_data_block(block, size, offset);
    la_int64_t at = 0;
    int status = archive_read_data_block(m_tar.get(), &block, &size, &at);
    offset = at;
    return status;
}

bool ArchiveInput::windows_names() const {
    if (m_zip)
        return true;
    // The format is known once the first header is read.
    int format = m_streamed ? 0 : archive_format(m_tar.get()) & ARCHIVE_FORMAT_BASE_MASK;
    return format == ARCHIVE_FORMAT_ZIP || format == ARCHIVE_FORMAT_7ZIP ||
           format == ARCHIVE_FORMAT_RAR || format == ARCHIVE_FORMAT_RAR_V5;
}

std::string ArchiveInput::entry_name(archive_entry* entry) const {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr)
        raw = archive_entry_pathname_utf8(entry);
    std::string name = raw ? raw : "";
    if (windows_names())
        std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool ArchiveInput::has_drive_letter(const std::string& name) const {
    return windows_names() && name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

bool looks_like_cpio(const std::vector<uint8_t>& head) {
    if (head.size() >= 6 &&
        (std::memcmp(head.data(), "070707", 6) == 0 || std::memcmp(head.data(), "070701", 6) == 0 ||
         std::memcmp(head.data(), "070702", 6) == 0))
        return true;
    // Old binary cpio: the magic 070707 as a 16-bit word of either byte order.
    return head.size() >= 26 &&
           ((head[0] == 0xC7 && head[1] == 0x71) || (head[0] == 0x71 && head[1] == 0xC7));
}

} // namespace tar32
