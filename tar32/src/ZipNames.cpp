#include "ZipNames.h"

#include "ZipDirectory.h"

#include <algorithm>
#include <cstdint>

namespace tar32 {
namespace {

constexpr uint16_t k_utf8_flag = 1u << 11;
// Enough names to tell; a larger directory is judged by its first part.
constexpr uint64_t k_directory_read = 16u << 20;

// Valid UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view name) {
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
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
    }
    return true;
}

// Valid Shift-JIS as Windows writes it (CP932).
bool is_cp932(std::string_view name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        uint8_t lead = *p++;
        if (lead < 0x80 || (lead >= 0xA1 && lead <= 0xDF))
            continue; // ASCII, or a half-width katakana
        if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) || p == end)
            return false;
        uint8_t trail = *p++;
        if (trail < 0x40 || trail == 0x7F || trail > 0xFC)
            return false;
    }
    return true;
}

} // namespace

void NameCharsetGuess::add(uint16_t flags, std::string_view name) {
    if ((flags & k_utf8_flag) || std::all_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        }))
        return;
    m_any = true;
    m_utf8 = m_utf8 && is_utf8(name);
    m_cp932 = m_cp932 && is_cp932(name);
}

std::optional<std::string> NameCharsetGuess::charset() const {
    if (m_any && !m_utf8 && m_cp932)
        return "CP932";
    return std::nullopt;
}

std::optional<std::string> zip_name_charset(int fd) {
    Result<zip::DirectoryPlace> place = zip::find_directory(fd);
    if (!place)
        return std::nullopt;
    zip::DirectoryReader directory(fd, *place, k_directory_read);
    NameCharsetGuess guess;
    zip::Record record;
    for (Result<bool> more = directory.next(record); more && *more; more = directory.next(record))
        guess.add(record.flags, record.name);
    return guess.charset();
}

} // namespace tar32
