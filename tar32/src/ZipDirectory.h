// What a zip file says it holds: the end record, found from the file's end, and the central
// directory that it points to, read one record at a time with the zip64 values put in place.
// Shared by the guess of the names' encoding (ZipNames) and the zip reader (ZipReader).
#pragma once

#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tar32::zip {

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

/// Reads `size` bytes at `offset` with pread; false when the file ends first or reading fails.
bool read_at(int fd, uint64_t offset, uint8_t* into, std::size_t size);

/// Where the central directory lies, as found.
struct DirectoryPlace {
    uint64_t offset = 0;  // its first byte in the file
    uint64_t size = 0;    // its length in bytes
    uint64_t entries = 0; // how many records the end record counts
    bool zip64 = false;   // the counts come from the zip64 end record
    // Bytes put before the zip (a self-extracting program, say) that its offsets leave out:
    // added to every offset that a record gives.
    int64_t shift = 0;
};

/// Finds the end record of the zip file `fd` and the central directory it names, where the
/// record says or where it must be (just before the end records) when a prefix moved it.
/// Failures, with a message to put after the file's name: TAR32_ERROR_FORMAT when the file
/// holds no end record or the zip spans several disks; TAR32_ERROR_DATA when the directory is
/// not where the end records say nor where it must be; TAR32_ERROR_ARCHIVE_OPEN when the file
/// cannot be read.
Result<DirectoryPlace> find_directory(int fd);

/// One record of the central directory. The sizes and the offset are the zip64 ones where the
/// record has them; the offset is as stored, without the place's shift.
struct Record {
    uint16_t made_by = 0; // version made by: the host system in the high byte
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint32_t external = 0; // external attributes
    uint64_t local_offset = 0;
    std::string_view name;  // raw bytes, valid until the next call of DirectoryReader::next
    std::string_view extra; // likewise
};

/// The records of a directory, in order, read through a buffer of a fixed size.
class DirectoryReader {
  public:
    /// Reads the directory at `place` of `fd`, at most its first `limit` bytes.
    DirectoryReader(int fd, const DirectoryPlace& place, uint64_t limit = UINT64_MAX);

    /// The next record: true with `record` filled, false after the last one. A failure
    /// (TAR32_ERROR_DATA, message without the file's name) for a record that is damaged or cut
    /// off by the directory's end, or a directory that cannot be read.
    Result<bool> next(Record& record);

  private:
    Status fill(uint64_t at, std::size_t size);
    Status zip64_values(Record& record) const;

    int m_fd;
    uint64_t m_offset;     // the directory's first byte in the file
    uint64_t m_end;        // its end, or where the limit stops it, relative to m_offset
    uint64_t m_at = 0;     // the next record's place, relative to m_offset
    bool m_limited;        // m_end is the limit's: a record cut there ends the reading quietly
    uint64_t m_window = 0; // where m_buffer's first byte lies, relative to m_offset
    std::vector<uint8_t> m_buffer;
};

/// The data of the extra field `id` in the extra fields `extra`; none when it is absent.
std::optional<std::string_view> extra_field(std::string_view extra, uint16_t id);

} // namespace tar32::zip
