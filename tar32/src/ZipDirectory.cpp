#include "ZipDirectory.h"

#include "Say.h"

#include "tar32/Tar32.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tar32::zip {
namespace {

constexpr uint32_t k_end_signature = 0x06054b50;       // end of central directory
constexpr uint32_t k_end64_locator = 0x07064b50;       // where the zip64 end record is
constexpr uint32_t k_end64_signature = 0x06064b50;     // zip64 end of central directory
constexpr uint32_t k_directory_signature = 0x02014b50; // one central directory header
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_locator_size = 20;
constexpr std::size_t k_end64_size = 56;
constexpr std::size_t k_longest_comment = 65535;
constexpr std::size_t k_header_size = 46;
constexpr uint16_t k_zip64_field = 0x0001;
// More than the largest record (46 bytes and three fields of up to 65535).
constexpr std::size_t k_window = 256 * 1024;

// What the end records say, and where they begin: the directory must end there.
struct EndRecords {
    uint64_t begin = 0;
    uint64_t stated_offset = 0;
    uint64_t size = 0;
    uint64_t entries = 0;
    bool zip64 = false;
};

Failure several_disks() {
    return failure(TAR32_ERROR_FORMAT, say("the zip spans several disks (a split archive), which "
                                           "this library does not read"));
}

Failure unreadable() {
    int error = errno;
    return failure(TAR32_ERROR_ARCHIVE_OPEN, say("cannot read: %1", system_text(error)), error);
}

// The place of the last end record signature in the file's last 64 KiB.
Result<uint64_t> find_end_record(int fd, std::vector<uint8_t>& tail) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unreadable();
    const auto file_size = static_cast<uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || file_size < k_end_size)
        return failure(TAR32_ERROR_FORMAT,
                       say("not a zip file (no end of central directory record)"));
    const uint64_t tail_size = std::min<uint64_t>(file_size, k_end_size + k_longest_comment);
    tail.resize(tail_size);
    errno = EIO;
    if (!read_at(fd, file_size - tail_size, tail.data(), tail_size))
        return unreadable();
    for (std::size_t at = tail_size - k_end_size + 1; at-- > 0;) {
        if (le32(tail.data() + at) == k_end_signature) {
            tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(at));
            return file_size - tail_size + at;
        }
    }
    return failure(TAR32_ERROR_FORMAT, say("not a zip file (no end of central directory record)"));
}

// The zip64 end record where its locator says, or just before the locator when a prefix moved
// it; its place in `at`.
Status read_end64(int fd, uint64_t locator_offset, const uint8_t* locator, uint8_t* end64,
                  uint64_t& at) {
    at = le64(locator + 8);
    if (read_at(fd, at, end64, k_end64_size) && le32(end64) == k_end64_signature)
        return {};
    if (locator_offset >= k_end64_size) {
        at = locator_offset - k_end64_size;
        if (read_at(fd, at, end64, k_end64_size) && le32(end64) == k_end64_signature)
            return {};
    }
    return failure(TAR32_ERROR_DATA, say("the zip64 end record is missing (damaged archive)"));
}

Result<EndRecords> read_end_records(int fd, uint64_t end_offset, const uint8_t* end) {
    EndRecords records{end_offset, le32(end + 16), le32(end + 12), le16(end + 10), false};
    uint8_t locator[k_locator_size];
    if (end_offset < k_locator_size ||
        !read_at(fd, end_offset - k_locator_size, locator, k_locator_size) ||
        le32(locator) != k_end64_locator) {
        // This disk's number, the directory's disk, this disk's entries against all entries.
        if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10))
            return several_disks();
        return records;
    }
    if (le32(locator + 4) != 0 || le32(locator + 16) > 1)
        return several_disks();
    uint8_t end64[k_end64_size];
    uint64_t at = 0;
    if (Status found = read_end64(fd, end_offset - k_locator_size, locator, end64, at); !found)
        return found.failure();
    if (le32(end64 + 16) != 0 || le32(end64 + 20) != 0 || le64(end64 + 24) != le64(end64 + 32))
        return several_disks();
    return EndRecords{at, le64(end64 + 48), le64(end64 + 40), le64(end64 + 32), true};
}

Result<DirectoryPlace> place_directory(int fd, const EndRecords& end) {
    if (end.size > end.begin)
        return failure(TAR32_ERROR_DATA,
                       say("the central directory is larger than the file (damaged archive)"));
    const uint64_t must_be = end.begin - end.size;
    DirectoryPlace place{must_be, end.size, end.entries, end.zip64,
                         static_cast<int64_t>(must_be - end.stated_offset)};
    if (end.size == 0 && end.entries == 0)
        return place;
    for (uint64_t offset : {end.stated_offset, must_be}) {
        uint8_t signature[4];
        if (offset <= must_be && read_at(fd, offset, signature, 4) &&
            le32(signature) == k_directory_signature) {
            place.offset = offset;
            place.shift = static_cast<int64_t>(offset - end.stated_offset);
            return place;
        }
    }
    return failure(TAR32_ERROR_DATA,
                   say("the central directory is not where the end record says (damaged archive)"));
}

Failure damaged_record(const char* why) {
    return failure(TAR32_ERROR_DATA, say("the central directory is damaged (%1)", say(why)));
}

} // namespace

bool read_at(int fd, uint64_t offset, uint8_t* into, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        ssize_t n = ::pread(fd, into + have, size - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

Result<DirectoryPlace> find_directory(int fd) {
    std::vector<uint8_t> tail;
    Result<uint64_t> end_offset = find_end_record(fd, tail);
    if (!end_offset)
        return end_offset.failure();
    Result<EndRecords> records = read_end_records(fd, *end_offset, tail.data());
    if (!records)
        return records.failure();
    return place_directory(fd, *records);
}

DirectoryReader::DirectoryReader(int fd, const DirectoryPlace& place, uint64_t limit)
    : m_fd(fd), m_offset(place.offset), m_end(std::min(place.size, limit)),
      m_limited(limit < place.size) {}

Result<bool> DirectoryReader::next(Record& record) {
    if (m_at == m_end)
        return false;
    if (m_end - m_at < k_header_size)
        return m_limited ? Result<bool>(false)
                         : damaged_record(message_id("a record is cut short"));
    if (Status read = fill(m_at, k_header_size); !read)
        return read.failure();
    const uint8_t* header = m_buffer.data() + (m_at - m_window);
    if (le32(header) != k_directory_signature)
        return damaged_record(message_id("a record's signature is wrong"));
    const std::size_t name_size = le16(header + 28);
    const std::size_t extra_size = le16(header + 30);
    const std::size_t total = k_header_size + name_size + extra_size + le16(header + 32);
    if (total > m_end - m_at)
        return m_limited ? Result<bool>(false)
                         : damaged_record(message_id("a record is cut short"));
    if (Status read = fill(m_at, total); !read)
        return read.failure();
    header = m_buffer.data() + (m_at - m_window);
    record.made_by = le16(header + 4);
    record.flags = le16(header + 8);
    record.method = le16(header + 10);
    record.dos_time = le16(header + 12);
    record.dos_date = le16(header + 14);
    record.crc = le32(header + 16);
    record.compressed_size = le32(header + 20);
    record.size = le32(header + 24);
    record.external = le32(header + 38);
    record.local_offset = le32(header + 42);
    record.name = {reinterpret_cast<const char*>(header + k_header_size), name_size};
    record.extra = {record.name.data() + name_size, extra_size};
    if (Status values = zip64_values(record); !values)
        return values.failure();
    m_at += total;
    return true;
}

Status DirectoryReader::fill(uint64_t at, std::size_t size) {
    if (at >= m_window && at + size <= m_window + m_buffer.size())
        return {};
    const auto length = static_cast<std::size_t>(std::min<uint64_t>(k_window, m_end - at));
    m_buffer.resize(length);
    m_window = at;
    errno = EIO;
    if (!read_at(m_fd, m_offset + at, m_buffer.data(), length)) {
        m_buffer.clear();
        return failure(TAR32_ERROR_DATA,
                       say("cannot read the central directory: %1", system_text(errno)));
    }
    return {};
}

// A value that does not fit its 32-bit field is all ones there and follows in the zip64 field,
// in this order; a record without that field keeps what it says, as other readers do.
Status DirectoryReader::zip64_values(Record& record) const {
    constexpr uint32_t all_ones = 0xFFFFFFFFu;
    if (record.size != all_ones && record.compressed_size != all_ones &&
        record.local_offset != all_ones)
        return {};
    std::optional<std::string_view> field = extra_field(record.extra, k_zip64_field);
    if (!field)
        return {};
    const auto* p = reinterpret_cast<const uint8_t*>(field->data());
    std::size_t left = field->size();
    for (uint64_t* value : {&record.size, &record.compressed_size, &record.local_offset}) {
        if (*value != all_ones)
            continue;
        if (left < 8)
            return damaged_record(message_id("a zip64 field is too short"));
        *value = le64(p);
        p += 8;
        left -= 8;
    }
    return {};
}

std::optional<std::string_view> extra_field(std::string_view extra, uint16_t id) {
    const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
    std::size_t left = extra.size();
    while (left >= 4) {
        const uint16_t field_id = le16(p);
        const std::size_t size = le16(p + 2);
        if (size > left - 4)
            break;
        if (field_id == id)
            return std::string_view(reinterpret_cast<const char*>(p + 4), size);
        p += 4 + size;
        left -= 4 + size;
    }
    return std::nullopt;
}

} // namespace tar32::zip
