// The library's own zip reader: the central directory read once and whole, the entries given
// in its order as libarchive entries, and each entry's data decoded (ZipDecoders) from where
// its local header says, never past the size that the directory declares. Names keep their
// bytes (no Unicode normalisation); entries whose data overlap are refused as a zip bomb.
#pragma once

#include "ArchiveHandles.h"
#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tar32 {

namespace zip {
class Decoder;
struct Record;
} // namespace zip

class ZipReader {
  public:
    /// Reads the central directory of the zip file `fd` (the descriptor stays the caller's and
    /// is read with pread only), and every entry's local header, to know where its data lies.
    /// Failures: TAR32_ERROR_FORMAT when the file holds no zip end record or the zip spans
    /// several disks; TAR32_ERROR_DATA for a damaged or cut directory; TAR32_ERROR_REFUSED
    /// when two entries' data share or overlap (a known zip-bomb technique; unzip refuses these
    /// too where the bytes it decodes overlap, this reader where the declared spans do: local
    /// header, name, extra field, compressed size, data descriptor) or an entry overlaps the
    /// directory; TAR32_ERROR_ARCHIVE_OPEN when the file cannot be read; TAR32_ERROR_INTERNAL
    /// when out of memory. The message names the file `path` and the reason. Costs time linear
    /// in the directory's size (no entry is decoded).
    static Result<std::unique_ptr<ZipReader>> open(int fd, const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    /// True when some entry that is not encrypted uses a method this reader does not decode
    /// but libarchive does (PPMd, 98): the caller then reads the whole file with libarchive.
    bool needs_libarchive() const;

    /// An entry left to libarchive whose stream needs more memory than TAR32_MEMORY_BUDGET.
    struct OverBudget {
        std::size_t index;  // its place in the central directory, 0 for the first
        std::string name;   // as next_header gives it
        std::string reason; // "needs N MiB of memory for its model, more than the 256 MiB allowed"
    };
    /// The PPMd entries that libarchive must not be let decode, found by open() from their
    /// streams' headers; empty when none. (A PPMd header can ask for 256 MiB at most, so with
    /// the present budget none is ever over it.) This reader refuses them itself as any PPMd
    /// entry: read_data_block fails.
    const std::vector<OverBudget>& over_budget() const;

    /// The next entry, in the order of the central directory (libarchive statuses):
    /// ARCHIVE_OK with `entry` filled (owned by the reader, valid until the next call),
    /// ARCHIVE_EOF after the last entry (again on every later call), ARCHIVE_FATAL with
    /// error() set (not met once open() succeeded: the directory is read whole). The entry
    /// carries: the name exactly as stored, in UTF-8 when the entry's flag says so, else from
    /// its Info-ZIP Unicode Path field (0x7075) when that matches, else converted from Shift-JIS
    /// when NameCharsetGuess says so, else its bytes; the file type and permission bits (the
    /// Unix mode when the entry was made on Unix, any type kept for the caller to refuse; else
    /// from the DOS attributes, folder and read-only, on 0644 for files and 0755 for folders;
    /// a name ending in '/' is a folder); the size (0 for folders); the mtime (the extended
    /// timestamp, else the DOS time as local time); a symbolic link's target, read from its
    /// data here; archive_entry_set_is_data_encrypted for encrypted entries (traditional
    /// PKWARE, strong encryption, WinZip AES method 99), whose data is never decoded (an
    /// encrypted link carries no target). ARCHIVE_FAILED: this entry cannot be read (its local
    /// header is damaged or missing; its link's target is longer than 4095 bytes, holds a NUL
    /// byte or fails to decode), error() says why and `entry` still carries its name; the next
    /// call goes on with the next entry. Decodes nothing but links' targets.
    int next_header(archive_entry*& entry);

    /// The current entry's data: ARCHIVE_OK with a block of up to 256 KiB (`offset` its place
    /// in the entry's data, blocks in order; valid until the next call), ARCHIVE_EOF once all
    /// of it was given and its CRC-32 and size checked, ARCHIVE_FAILED when this entry's data
    /// is damaged, cut, larger or smaller than it declares (nothing past the declared size is
    /// given), fails its CRC, is encrypted, uses a method not read here (Deflate64, PPMd, ...),
    /// or needs more memory than TAR32_MEMORY_BUDGET: error() then says so, e.g. "needs 4096
    /// MiB of memory for its dictionary, more than the 256 MiB allowed", and every later call
    /// fails the same way until next_header() goes on with the next entry. For a non-file entry
    /// (or before the first next_header): ARCHIVE_EOF.
    int read_data_block(const void*& block, std::size_t& size, int64_t& offset);

    /// Why the last next_header or read_data_block failed: the reason alone, empty after a
    /// success (the caller puts the entry's name in front, as with libarchive's errors).
    const std::string& error() const;
    /// True when that failure is a refusal: the entry's stream needs more memory to be decoded
    /// than TAR32_MEMORY_BUDGET.
    bool refused() const { return m_refused; }

  private:
    // What the central directory says of one entry, and where its local header puts its data.
    struct Entry {
        std::string name;   // as next_header gives it
        uint64_t local = 0; // its local header in the file (the prefix counted)
        uint64_t data = 0;  // its data's first byte, when the local header is good
        uint64_t compressed_size = 0;
        uint64_t size = 0;
        int64_t mtime = 0;
        uint32_t crc = 0;
        uint32_t mode = 0; // type and permission bits, as st_mode
        uint16_t method = 0;
        uint16_t flags = 0; // general-purpose flags
        bool encrypted = false;
        bool local_good = false; // the local header was found and read
    };
    enum class DataState { Idle, Reading, Done, Failed };

    explicit ZipReader(int fd);
    Status read_directory();
    bool add_entry(const zip::Record& record, int64_t shift);
    Status check_layout();
    void check_ppmd();

    int fail_entry(std::string reason);
    int read_link_target(archive_entry* entry);
    Status start_data();
    Result<std::size_t> next_block();
    Status fill_input();
    Status check_end() const;

    int m_fd;
    std::vector<Entry> m_entries;
    uint64_t m_directory_begin = 0; // the central directory's bytes in the file
    uint64_t m_directory_end = 0;
    bool m_needs_libarchive = false;
    std::vector<OverBudget> m_over_budget;
    ArchiveEntry m_entry; // what next_header fills
    std::string m_error;
    bool m_refused = false; // m_error is a decoder's refusal for the memory it needs

    std::size_t m_next = 0;           // the entry that next_header gives next
    const Entry* m_current = nullptr; // the entry that next_header gave last
    // The current entry's data: its decoder, the compressed bytes read and the decoded bytes
    // given so far with their CRC-32, and the two buffers, kept from entry to entry.
    DataState m_state = DataState::Idle;
    std::unique_ptr<zip::Decoder> m_decoder;
    uint64_t m_read = 0;
    uint64_t m_given = 0;
    uint32_t m_crc = 0;
    bool m_ended = false;   // the decoder saw its stream's end
    bool m_starved = false; // the decoder waits for more input than the buffer holds
    std::vector<uint8_t> m_in;
    std::size_t m_in_at = 0; // m_in[m_in_at, m_in_end) is read and not yet decoded
    std::size_t m_in_end = 0;
    std::vector<uint8_t> m_out;
};

} // namespace tar32
