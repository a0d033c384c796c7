// An archive opened for reading, as extraction and listing both see it: a tar stream (every
// dialect libarchive's tar reader knows: v7, ustar, GNU, pax, star) or a cpio stream, plain or
// compressed; a single compressed file; or a zip, 7z, RAR, cpio or ISO 9660 file, read by
// libarchive from the file itself (zip and 7z keep their directory at the end). What it is is
// decided by content; the name only forbids: a name with a tar suffix (.tar.gz, .tgz,
// .tar.xz, ...) whose data is no tar is a failure, never a single file, which only a plain
// compressed name (.gz, .bz2, .Z, .xz, .lzma, .lz, .zst, .lz4, or another name) can be.
#pragma once

#include "ArchiveHandles.h"
#include "ByteSource.h"
#include "ZipReader.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tar32 {

class ArchiveInput {
  public:
    /// Tar: entries that tar() reads, whatever the format; SingleFile: source() is the file.
    enum class Kind { Tar, SingleFile };

    static Result<std::unique_ptr<ArchiveInput>> open(const std::string& path);

    Kind kind() const { return m_kind; }
    Compression compression() const { return m_compression; }

    /// The entries (Kind::Tar only), with libarchive's statuses: the next header (ARCHIVE_OK or
    /// ARCHIVE_WARN with `entry` filled, ARCHIVE_EOF, ARCHIVE_FAILED for an entry that cannot
    /// be read while the next may be, ARCHIVE_FATAL), and the current entry's data block by
    /// block (ARCHIVE_FAILED: this entry's data is bad, the next entry may be read). A zip is
    /// read by the library's own reader (ZipReader), everything else by libarchive, whose 7z
    /// entries get the names exactly as stored (SevenZipCatalog).
    int next_header(archive_entry*& entry);
    int read_data_block(const void*& block, std::size_t& size, int64_t& offset);
    /// The uncompressed stream from its first byte (for a tar, the reader's input).
    ByteSource& source() const { return *m_source; }
    /// The name a single compressed file gets: the archive's own name without its suffix.
    const std::string& single_name() const { return m_single_name; }

    /// The message of the last error of the entries' reader, with the source's reason.
    std::string tar_error() const;
    /// True when that error is a refusal: a stream or an entry that needs more memory to be
    /// decoded than the budget allows (the error says how much).
    bool refused() const;
    /// Whether that error is the decoder's want of memory, not damage.
    bool out_of_memory() const;

    /// True when tar() reads source(), whose end must still be checked once the entries end.
    bool streamed() const { return m_streamed; }
    /// The entry's name; in the formats written on Windows (zip, 7z, RAR) a backslash is a
    /// separator and becomes '/'.
    std::string entry_name(archive_entry* entry) const;
    /// In those formats, a name that starts with a drive letter ("C:") is absolute.
    bool has_drive_letter(const std::string& name) const;

    /// Once `*stop` is true, every read of the entries and of their data fails, its error
    /// "cancelled"; null (the default): never.
    void set_stop(const std::atomic<bool>* stop) { m_reading.stop = stop; }
    /// True once the stop was asked for.
    bool stopped() const { return m_reading.stopped(); }
    /// True for the formats read from the file: their names may be stored as Unicode (zip's
    /// UTF-8 flag, 7z's and Joliet's UTF-16), read in a UTF-8 locale where the C one loses them.
    bool names_unicode() const { return !m_streamed; }

  private:
    ArchiveInput() = default;
    bool windows_names() const;
    /// Starts the tar (or cpio) reader on source(); the failure's code is the caller's to set.
    Status start_tar(bool cpio = false);
    /// Opens the formats read from the file itself.
    Status start_file_formats(const std::string& path, int fd);
    /// For a 7z: refuses it when a folder needs more memory than the budget, and keeps the
    /// names as stored, to give its entries.
    Status check_7z(const std::string& path, int fd);
    /// The 7z name of the entry libarchive gave as the `index`-th, where it can be trusted.
    void rename_7z_entry(archive_entry* entry);
    // libarchive's callbacks, on a Reading: the stream, or the file.
    static la_ssize_t read_stream(archive* a, void* context, const void** buffer);
    static la_ssize_t read_file(archive* a, void* context, const void** buffer);
    static la_int64_t seek_file(archive* a, void* context, la_int64_t offset, int whence);
    static la_int64_t skip_file(archive* a, void* context, la_int64_t request);

    Kind m_kind = Kind::Tar;
    Compression m_compression = Compression::None;
    std::unique_ptr<ReplaySource> m_source;
    ReadArchive m_tar;
    std::unique_ptr<ZipReader> m_zip;    // instead of m_tar for a zip
    std::vector<std::string> m_7z_names; // a 7z's names as stored; empty: libarchive's
    std::size_t m_7z_next = 0;           // the next entry's place in m_7z_names
    std::string m_single_name;
    std::vector<uint8_t> m_buffer;
    // What libarchive's read callbacks use: the stream (tar and cpio) or the file (the formats
    // read from the file), the buffer, and the stop.
    struct Reading {
        ByteSource* source = nullptr;
        int fd = -1;
        std::vector<uint8_t>* buffer = nullptr;
        const std::atomic<bool>* stop = nullptr;
        bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
    };
    Reading m_reading;
    bool m_streamed = true;
};

/// True when `head` starts a cpio archive (old binary, odc, newc or crc).
bool looks_like_cpio(const std::vector<uint8_t>& head);

/// The archive's file name without its compression suffix (.gz, .bz2, .Z, .xz, .lzma, .lz,
/// .zst, .lz4); a name with no such suffix gets ".out", so the output never takes the
/// archive's own name.
std::string single_file_name(const std::string& archive_path);

} // namespace tar32
