/*
 * Decides from the raw central directory whether a zip's unflagged names should be read as CP932.
 * The end record is searched for backwards from the end of the file, the directory it leads to is
 * loaded, and the unflagged names beyond ASCII are tested against both encodings. One name that
 * fails an encoding rules it out for the whole archive, and UTF-8 wins when both fit. A failed
 * read or a missing record gives no answer rather than an error.
 */
#include "ZipNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tar32 {
namespace {

constexpr uint32_t k_end_signature = 0x06054b50;       // end of central directory
constexpr uint32_t k_end64_locator = 0x07064b50;       // where the zip64 end record is
constexpr uint32_t k_end64_signature = 0x06064b50;     // zip64 end of central directory
constexpr uint32_t k_directory_signature = 0x02014b50; // one central directory header
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_longest_comment = 65535;
constexpr std::size_t k_header_size = 46;
constexpr uint16_t k_utf8_flag = 1u << 11;
// Enough names to tell; a larger directory is judged by its first part.
constexpr uint64_t k_directory_read = 16u << 20;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    // The top byte is made unsigned before its shift, since 0x80 or more shifted by 24 does not
    // fit an int. The bytes 50 4B 05 06 give 0x06054b50.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool read_at(int fd, uint64_t offset, std::vector<uint8_t>& into, std::size_t size) {
    into.resize(size);
    std::size_t have = 0;
    // pread may deliver less than was asked, so the rest is requested until the buffer is full.
    // End of file counts as failure just as an error does: a true result means exactly `size`
    // bytes.
    while (have < size) {
        ssize_t n = ::pread(fd, into.data() + have, size - have, static_cast<off_t>(offset + have));
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

struct Directory {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The central directory that the end record names, corrected by the bytes put before the zip
// (a self-extracting program, say) when it is not where the record says.
std::optional<Directory> find_directory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < k_end_size)
        return std::nullopt;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // The comment follows the 22-byte record, so the record must start within the last 65557
    // bytes.
    const uint64_t tail_size = std::min<uint64_t>(file_size, k_end_size + k_longest_comment);
    std::vector<uint8_t> tail;
    if (!read_at(fd, file_size - tail_size, tail, tail_size))
        return std::nullopt;
    // Starts at the last place where a whole record fits and steps back to 0; a 100-byte tail
    // gives 78 down to 0. The first signature met settles the result, whether or not a directory
    // is then found.
    for (std::size_t at = tail_size - k_end_size + 1; at-- > 0;) {
        const uint8_t* end = tail.data() + at;
        if (le32(end) != k_end_signature)
            continue;
        const uint64_t end_offset = file_size - tail_size + at;
        Directory directory{le32(end + 16), le32(end + 12)};
        // A field of all ones means that the real value is in the zip64 record. Its locator is the
        // 20 bytes just before the end record, hence the check on `at`.
        if ((directory.offset == 0xFFFFFFFFu || directory.size == 0xFFFFFFFFu) && at >= 20 &&
            le32(end - 20) == k_end64_locator) {
            std::vector<uint8_t> end64;
            if (!read_at(fd, le64(end - 20 + 8), end64, 56) ||
                le32(end64.data()) != k_end64_signature)
                return std::nullopt;
            directory = {le64(end64.data() + 48), le64(end64.data() + 40)};
        }
        // Keeps the subtraction below from wrapping around.
        if (directory.size > end_offset)
            return std::nullopt;
        std::vector<uint8_t> signature;
        // The recorded offset is tried first, then the place that ends right at the end record.
        // With 1000 bytes put in front, a directory of 100 bytes recorded at 500 and an end record
        // at 1600 is found at 1500.
        for (uint64_t offset : {directory.offset, end_offset - directory.size}) {
            if (offset + 4 <= file_size && read_at(fd, offset, signature, 4) &&
                le32(signature.data()) == k_directory_signature)
                return Directory{offset, directory.size};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Valid UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(const std::string& name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        uint8_t lead = *p++;
        if (lead < 0x80)
            continue;
        int more;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (*p & 0x3F);
        }
        // Indexed by the number of continuation bytes. E0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
    }
    return true;
}

// Valid Shift-JIS as Windows writes it (CP932).
bool is_cp932(const std::string& name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        uint8_t lead = *p++;
        if (lead < 0x80 || (lead >= 0xA1 && lead <= 0xDF))
            continue; // ASCII, or a half-width katakana
        if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) || p == end)
            return false;
        // The trail byte may lie in the ASCII range, so it is consumed with its lead: 96 7B is one
        // character, not a lead and a brace.
        uint8_t trail = *p++;
        if (trail < 0x40 || trail == 0x7F || trail > 0xFC)
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> zip_name_charset(int fd) {
    std::optional<Directory> directory = find_directory(fd);
    if (!directory)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    if (!read_at(fd, directory->offset, bytes,
                 static_cast<std::size_t>(std::min(directory->size, k_directory_read))))
        return std::nullopt;
    bool any = false;
    bool utf8 = true;
    bool cp932 = true;
    // Stops quietly at a header or name cut off by the read limit; the names before it still
    // count.
    for (std::size_t at = 0; at + k_header_size <= bytes.size();) {
        const uint8_t* header = bytes.data() + at;
        if (le32(header) != k_directory_signature)
            break;
        const std::size_t name_size = le16(header + 28);
        const std::size_t next =
            at + k_header_size + name_size + le16(header + 30) + le16(header + 32);
        if (at + k_header_size + name_size > bytes.size())
            break;
        std::string name(reinterpret_cast<const char*>(header + k_header_size), name_size);
        bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!(le16(header + 8) & k_utf8_flag) && !ascii) {
            any = true;
            utf8 = utf8 && is_utf8(name);
            cp932 = cp932 && is_cp932(name);
        }
        at = next;
    }
    // UTF-8 has to be ruled out first because many of its sequences also pass as CP932: C3 A9 is
    // one accented letter or two half-width katakana.
    if (any && !utf8 && cp932)
        return "CP932";
    return std::nullopt;
}

} // namespace tar32
