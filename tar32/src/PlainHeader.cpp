#include "PlainHeader.h"

#include <cstdint>
#include <cstring>

namespace tar32 {
namespace {

// Field offsets and sizes of the ustar header.
constexpr std::size_t k_name = 0, k_name_size = 100;
constexpr std::size_t k_mode = 100, k_uid = 108, k_gid = 116; // 6 digits, ' ', NUL
constexpr std::size_t k_size = 124, k_mtime = 136;            // 11 digits, ' '
constexpr std::size_t k_checksum = 148;                       // 6 digits, NUL, ' '
constexpr std::size_t k_type = 156;
constexpr std::size_t k_magic = 257;                      // "ustar\0" "00"
constexpr std::size_t k_devmajor = 329, k_devminor = 337; // 6 digits, ' ', NUL

// Writes `value` as `digits` octal digits with leading zeros; false if it does not fit.
bool put_octal(char* field, std::uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    return value == 0;
}

bool printable_ascii(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

} // namespace

bool plain_header(const struct stat& st, const std::string& path, char* header) {
    const bool folder = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !folder)
        return false;
    // A folder's name ends in '/', as the tar writer gives it one.
    const std::size_t length = path.size() + (folder && path.back() != '/' ? 1 : 0);
    if (path.empty() || length > k_name_size || !printable_ascii(path))
        return false;
    // The limits below which the archive's format needs no extended header.
    const std::uint64_t size = folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    if (st.st_size < 0 || st.st_uid >= (1u << 18) || st.st_gid >= (1u << 18) ||
        st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec >= 0x7fffffff || size >= (1ull << 33))
        return false;

    std::memset(header, 0, k_tar_block);
    std::memcpy(header + k_name, path.data(), path.size());
    if (length > path.size())
        header[k_name + path.size()] = '/';
    for (std::size_t field : {k_mode, k_uid, k_gid, k_devmajor, k_devminor}) {
        header[field + 6] = ' ';
        header[field + 7] = '\0';
    }
    put_octal(header + k_mode, st.st_mode & 07777, 6);
    put_octal(header + k_uid, st.st_uid, 6);
    put_octal(header + k_gid, st.st_gid, 6);
    put_octal(header + k_devmajor, 0, 6);
    put_octal(header + k_devminor, 0, 6);
    put_octal(header + k_size, size, 11);
    header[k_size + 11] = ' ';
    put_octal(header + k_mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec), 11);
    header[k_mtime + 11] = ' ';
    std::memset(header + k_checksum, ' ', 8);
    header[k_type] = folder ? '5' : '0';
    std::memcpy(header + k_magic,
                "ustar\0"
                "00",
                8);
    unsigned checksum = 0;
    for (std::size_t i = 0; i < k_tar_block; ++i)
        checksum += static_cast<unsigned char>(header[i]);
    put_octal(header + k_checksum, checksum, 6);
    header[k_checksum + 6] = '\0';
    return true;
}

} // namespace tar32
