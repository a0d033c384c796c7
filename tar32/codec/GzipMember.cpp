/*
 * Parses gzip member headers and trailers from a file descriptor by explicit offset, so the
 * descriptor's own position plays no part. A cursor loads pieces of up to 64 KiB and gives out
 * single bytes, which the header parser also feeds into a running CRC. End of file and read error
 * both arrive there as a negative byte, so after a failed verdict the cursor's read_error() tells
 * them apart. The trailer needs no cursor.
 */
#include "GzipMember.h"

#include <isa-l/crc.h>

#include <cerrno>
#include <unistd.h>

namespace tar32::codec {

namespace {

constexpr std::size_t k_cursor_buffer = 64 * 1024;
constexpr int k_ftext = 1, k_fhcrc = 2, k_fextra = 4, k_fname = 8, k_fcomment = 16;

// The header's bytes as they are taken, for FHCRC.
class HeaderBytes {
  public:
    explicit HeaderBytes(FileCursor& in) : m_in(in) {}
    int take() {
        int byte = m_in.take();
        if (byte >= 0) {
            auto value = static_cast<std::uint8_t>(byte);
            m_crc = crc32_gzip_refl(m_crc, &value, 1);
        }
        return byte;
    }
    std::uint32_t crc() const { return m_crc; }

  private:
    FileCursor& m_in;
    std::uint32_t m_crc = 0;
};

} // namespace

long read_fully(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so each round continues at offset + done.
        ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

int FileCursor::peek() {
    // The buffer covers file bytes from m_buffer_offset up to its size; it starts empty, so the
    // first call loads.
    if (m_offset >= m_buffer_offset + m_buffer.size()) {
        // A read error is sticky: later calls return -1 without reading again.
        if (m_read_error || m_offset >= m_size)
            return -1;
        m_buffer.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(k_cursor_buffer, m_size - m_offset)));
        long got = read_fully(m_fd, m_offset, m_buffer.data(), m_buffer.size());
        if (got < 0) {
            m_read_error = true;
            m_buffer.clear();
            return -1;
        }
        // Shrinks to what was read, so leftover bytes are not handed out if the file is shorter
        // than m_size.
        m_buffer.resize(static_cast<std::size_t>(got));
        m_buffer_offset = m_offset;
        if (got == 0)
            return -1;
    }
    return m_buffer[static_cast<std::size_t>(m_offset - m_buffer_offset)];
}

MemberHeader read_member_header(FileCursor& cursor) {
    HeaderBytes in(cursor);
    int magic0 = in.take();
    if (magic0 < 0)
        return MemberHeader::Cut;
    int magic1 = in.take();
    if (magic0 != 0x1f || (magic1 >= 0 && magic1 != 0x8b))
        return MemberHeader::NotMember;
    if (magic1 < 0)
        return MemberHeader::NotMember;
    int method = in.take();
    int flags = in.take();
    if (method < 0 || flags < 0)
        return MemberHeader::Cut;
    if (method != 8 || (flags & ~(k_ftext | k_fhcrc | k_fextra | k_fname | k_fcomment)) != 0)
        return MemberHeader::Invalid;
    for (int i = 0; i < 6; ++i) { // time, extra flags, system
        if (in.take() < 0)
            return MemberHeader::Cut;
    }
    if (flags & k_fextra) {
        // Declarators are evaluated left to right, so the low byte is taken first: 0x02, 0x01
        // gives 258 bytes to skip.
        int low = in.take(), high = in.take();
        if (low < 0 || high < 0)
            return MemberHeader::Cut;
        for (int left = low | (high << 8); left > 0; --left) {
            if (in.take() < 0)
                return MemberHeader::Cut;
        }
    }
    for (int field : {k_fname, k_fcomment}) {
        if (!(flags & field))
            continue;
        // The terminating zero is taken too, leaving the cursor on the next field.
        for (int byte = in.take(); byte != 0; byte = in.take()) {
            if (byte < 0)
                return MemberHeader::Cut;
        }
    }
    if (flags & k_fhcrc) {
        // Must be saved before the next two takes, which would mix the stored CRC into the running
        // one.
        std::uint32_t expected = in.crc() & 0xffff;
        int low = in.take(), high = in.take();
        if (low < 0 || high < 0)
            return MemberHeader::Cut;
        if (static_cast<std::uint32_t>(low | (high << 8)) != expected)
            return MemberHeader::Invalid;
    }
    return MemberHeader::Member;
}

std::optional<Trailer> read_trailer(int fd, std::uint64_t offset, bool& read_error) {
    std::uint8_t bytes[8];
    long got = read_fully(fd, offset, bytes, sizeof bytes);
    read_error = got < 0;
    if (got != static_cast<long>(sizeof bytes))
        return std::nullopt;
    auto word = [&](int at) {
        // Little-endian: 78 56 34 12 gives 0x12345678.
        return static_cast<std::uint32_t>(bytes[at]) |
               static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    return Trailer{word(0), word(4)};
}

} // namespace tar32::codec
