// The parts of a gzip file around its deflate data, read from a file at known offsets (pread):
// a member's header (RFC 1952 2.3) however long its fields, and its trailer. The verdicts are
// those of the serial reader (GzipReader): a reserved flag, a method other than deflate or a
// wrong header CRC make a header invalid, a header that the file ends in is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tar32::codec {

/// Bytes of a file taken one at a time from an offset on, read in large pieces.
class FileCursor {
  public:
    FileCursor(int fd, std::uint64_t size, std::uint64_t offset)
        : m_fd(fd), m_size(size), m_offset(offset) {}

    /// The byte at the cursor without taking it, -1 at the end of the file or on a read error.
    int peek();
    /// The byte at the cursor, -1 at the end of the file or on a read error.
    int take() {
        int byte = peek();
        if (byte >= 0)
            ++m_offset;
        return byte;
    }
    std::uint64_t offset() const { return m_offset; }
    bool read_error() const { return m_read_error; }

  private:
    int m_fd;
    std::uint64_t m_size;
    std::uint64_t m_offset;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_buffer_offset = 0;
    bool m_read_error = false;
};

enum class MemberHeader { Member, NotMember, Invalid, Cut };

/// Reads a member's header at the cursor, leaving it after the header (on Member).
/// NotMember: the bytes do not begin with the gzip magic (a lone 0x1f at the end neither).
MemberHeader read_member_header(FileCursor& in);

/// Reads `size` bytes at `offset`, again where a signal cut the read short; the count read
/// (less only at the end of the file), -1 on a read error.
long read_fully(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size);

struct Trailer {
    std::uint32_t crc = 0;
    std::uint32_t size = 0; // the member's length modulo 2^32
};

/// The trailer at `offset`; none if the file ends first. `read_error` set on a read error.
std::optional<Trailer> read_trailer(int fd, std::uint64_t offset, bool& read_error);

} // namespace tar32::codec
