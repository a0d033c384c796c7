// UTF-16 <-> UTF-8, the only code page this system has. File names are bytes that need not be
// UTF-8: each byte that is not part of a well-formed sequence becomes a lone low surrogate
// U+DC80..U+DCFF and turns back into that byte, so that every name goes through UTF-16 and back
// unchanged and can be opened again. Any other unpaired surrogate becomes U+FFFD.
#include "win32/CodePage.h"

#include "win32/Errors.h"

#include <string>

namespace {

constexpr char32_t k_replacement = 0xFFFD;
// A byte 0x80..0xFF outside a well-formed sequence, carried as U+DC00 plus the byte.
constexpr char32_t k_byte_base = 0xDC00;

bool is_supported(UINT code_page) {
    return code_page == CP_ACP || code_page == CP_UTF8;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

std::string utf16_to_utf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= k_byte_base + 0x80 && c <= k_byte_base + 0xFF) {
            out += static_cast<char>(c - k_byte_base);
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = k_replacement;
        }
        append_utf8(out, c);
    }
    return out;
}

// Length of the well-formed sequence starting at in[i] and its code point; 0 if ill-formed.
size_t decode_utf8(std::string_view in, size_t i, char32_t& c) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    unsigned char b0 = byte(i);
    size_t length;
    char32_t minimum;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > in.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t c;
        size_t length = decode_utf8(in, i, c);
        if (length == 0) {
            c = k_byte_base + static_cast<unsigned char>(in[i]); // always 0x80 or more
            length = 1;
        }
        append_utf16(out, c);
        i += length;
    }
    return out;
}

// Copies a converted text by the system's size contract.
template <typename Text, typename Unit> int deliver(const Text& text, Unit* out, int out_size) {
    int needed = static_cast<int>(text.size());
    if (out_size == 0)
        return needed;
    if (needed > out_size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), out);
    return needed;
}

} // namespace

UINT WINAPI GetACP() {
    return CP_UTF8;
}

int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR out,
                               int out_size, LPCSTR default_char, LPBOOL used_default) {
    if (!is_supported(code_page) || flags != 0 || default_char || used_default || !wide ||
        wide_len == 0 || wide_len < -1 || out_size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view in =
        wide_len == -1 ? std::u16string_view(wide, std::char_traits<char16_t>::length(wide) + 1)
                       : std::u16string_view(wide, static_cast<size_t>(wide_len));
    return deliver(utf16_to_utf8(in), out, out_size);
}

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR bytes, int bytes_len, LPWSTR out,
                               int out_size) {
    if (!is_supported(code_page) || flags != 0 || !bytes || bytes_len == 0 || bytes_len < -1 ||
        out_size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string_view in = bytes_len == -1
                              ? std::string_view(bytes, std::char_traits<char>::length(bytes) + 1)
                              : std::string_view(bytes, static_cast<size_t>(bytes_len));
    return deliver(utf8_to_utf16(in), out, out_size);
}

namespace win32 {

std::string to_ansi(std::u16string_view text) {
    return utf16_to_utf8(text);
}

std::u16string from_ansi(std::string_view text) {
    return utf8_to_utf16(text);
}

} // namespace win32
