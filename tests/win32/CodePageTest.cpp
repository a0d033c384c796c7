/*
 * Checks the conversions between UTF-16 and the ANSI code page, which is UTF-8 here, through the
 * Win32 calls and through win32::to_ansi and win32::from_ansi. The two helpers convert in two
 * steps, asking for the size and then filling a string of that size. Bytes that are not valid
 * UTF-8 travel as unpaired surrogates from U+DC80 to U+DCFF and come back unchanged, while other
 * unpaired surrogates turn into U+FFFD.
 */
#include "win32/CodePage.h"
#include "win32/Errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string to_utf8(const std::u16string& text) {
    // With no buffer and a size of 0 the call only returns the bytes needed. The length is passed
    // explicitly, so no NUL is counted or written.
    int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                  size, nullptr, nullptr),
              size);
    return out;
}

std::u16string to_utf16(const std::string& bytes) {
    int size =
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(size), u'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                  out.data(), size),
              size);
    return out;
}

TEST(CodePage, AnsiCodePageIsUtf8) {
    EXPECT_EQ(GetACP(), CP_UTF8);
}

struct RoundTrip {
    const char* label;
    std::u16string wide;
    std::string bytes;
};

TEST(CodePage, RoundTripsBothWays) {
    // U+1F600 takes two units in UTF-16 and four bytes in UTF-8. Its literal is split before "b",
    // which would otherwise be read as another hex digit of \x80.
    const std::vector<RoundTrip> cases = {
        {"ascii", u"Test.tar.gz", "Test.tar.gz"},
        {"japanese", u"圧縮終了", "\xE5\x9C\xA7\xE7\xB8\xAE\xE7\xB5\x82\xE4\xBA\x86"},
        {"outside the BMP", u"a\U0001F600b",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"two-byte", u"é", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(to_utf8(c.wide), c.bytes);
        EXPECT_EQ(to_utf16(c.bytes), c.wide);
        EXPECT_EQ(win32::to_ansi(c.wide), c.bytes);
        EXPECT_EQ(win32::from_ansi(c.bytes), c.wide);
    }
}

TEST(CodePage, BytesThatAreNotUtf8GoThroughUtf16AndBackUnchanged) {
    // Each byte that belongs to no valid sequence becomes 0xDC00 plus its value: 0xFF gives
    // U+DCFF, and the cut short E5 9C gives two units, U+DCE5 and U+DC9C.
    const std::vector<RoundTrip> cases = {
        {"a lone byte",
         u"a\xDCFF"
         u"b",
         "a\xFF"
         "b"},
        {"overlong", u"\xDCC0\xDCAF", "\xC0\xAF"},
        {"cut short", u"\xDCE5\xDC9C", "\xE5\x9C"},
        {"cut short, then ASCII", u"\xDCE5x", "\xE5x"},
        {"an encoded surrogate", u"\xDCED\xDCB2\xDC80", "\xED\xB2\x80"},
        {"past U+10FFFF", u"\xDCF4\xDC90\xDC80\xDC80", "\xF4\x90\x80\x80"},
        {"Latin-1 among UTF-8", u"caf\xDCE9 \u5727", "caf\xE9 \xE5\x9C\xA7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(to_utf16(c.bytes), c.wide);
        EXPECT_EQ(to_utf8(c.wide), c.bytes);
        EXPECT_EQ(win32::from_ansi(c.bytes), c.wide);
        EXPECT_EQ(win32::to_ansi(c.wide), c.bytes);
    }
    // Every byte value, alone and after a lead byte that it cannot follow.
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        // 0xE5 opens a sequence of three bytes, so even a valid second byte leaves it incomplete.
        for (std::string bytes : {std::string(1, static_cast<char>(value)),
                                  "\xE5" + std::string(1, static_cast<char>(value))}) {
            if (bytes == std::string(1, '\0'))
                continue;
            EXPECT_EQ(to_utf8(to_utf16(bytes)), bytes);
        }
    }
}

// U+DC7F and U+DD00 lie just outside the range that stands for bytes.
TEST(CodePage, OtherUnpairedSurrogatesBecomeTheReplacementCharacter) {
    EXPECT_EQ(to_utf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD"
                                                                       "b");
    EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xDC7F))), "\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xDD00))), "\xEF\xBF\xBD");
    // A high surrogate followed by U+DC80 is a pair, not a byte.
    EXPECT_EQ(to_utf8(std::u16string{char16_t(0xD800), char16_t(0xDC80)}), "\xF0\x90\x82\x80");
}

TEST(CodePage, TerminatedInputCountsTheNul) {
    // Two characters of three bytes each and the NUL make 7.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"圧縮", -1, nullptr, 0, nullptr, nullptr), 7);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE5\x9C\xA7", -1, nullptr, 0), 2);
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, out, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "ab");
}

TEST(CodePage, TooSmallBufferFails) {
    char out[2];
    // Cleared first so that an older error cannot satisfy the check below. The failing call
    // returns 0, not the number of bytes that would have fitted.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WCHAR wide[1];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, wide, 1), 0);
}

} // namespace
