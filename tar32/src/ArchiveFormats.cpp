// The archive formats read from the file itself rather than from a stream: zip and 7z keep
// their directory at the end and must seek; RAR, cpio and ISO 9660 are read the same way. Only
// these readers are enabled, and no filter: a file that none of them claims is not an archive
// that the library reads.
#include "ArchiveInput.h"

#include "Locale.h"
#include "ZipNames.h"

#include "tar32/Tar32.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tar32 {

constexpr std::size_t k_file_buffer = 256 * 1024;

Status ArchiveInput::start_file_formats(const std::string& path, int fd) {
    m_streamed = false;
    // libarchive takes the names' character set from the locale at the start: UTF-8, so that
    // Unicode names survive (ArchiveInput::names_unicode).
    ScopedLocale locale(NameLocale::Utf8);
    m_tar.reset(archive_read_new());
    if (!m_tar)
        return failure(TAR32_ERROR_INTERNAL, path + ": out of memory");
    archive* a = m_tar.get();
    // The seekable zip reader trusts the central directory, as zip tools do, never a local
    // header that the directory does not list.
    int set = archive_read_support_format_zip_seekable(a) | archive_read_support_format_7zip(a) |
              archive_read_support_format_rar(a) | archive_read_support_format_rar5(a) |
              archive_read_support_format_cpio(a) | archive_read_support_format_iso9660(a);
    if (set != ARCHIVE_OK)
        return failure(TAR32_ERROR_INTERNAL, path + ": " + tar_error());
    // Names without zip's UTF-8 flag in Shift-JIS, as a Japanese desktop writes them, become
    // UTF-8 like every other name; any other such names keep their bytes.
    if (std::optional<std::string> charset = zip_name_charset(fd))
        archive_read_set_format_option(a, "zip", "hdrcharset", charset->c_str());
    // The stream's first bytes were read from this descriptor: from the start again.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return failure(TAR32_ERROR_ARCHIVE_OPEN, path + ": cannot seek: " + std::strerror(errno));
    if (archive_read_open_fd(a, fd, k_file_buffer) != ARCHIVE_OK) {
        if (std::strstr(tar_error().c_str(), "Unrecognized archive format") != nullptr)
            return failure(TAR32_ERROR_FORMAT, path + ": not an archive in a format this library "
                                                      "reads (tar, zip, 7z, RAR, cpio, ISO 9660) "
                                                      "nor a compressed file");
        return failure(TAR32_ERROR_DATA, path + ": archive damaged: " + tar_error());
    }
    return {};
}

bool ArchiveInput::windows_names() const {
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
