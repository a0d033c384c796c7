#include "Report.h"

#include "Say.h"

#include <algorithm>
#include <cstring>

namespace tar32 {

namespace {

// A cut inside `text` that does not split a UTF-8 sequence: moved back to a sequence's start.
std::size_t character_start(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

void Report::line(const std::string& given) {
    // A very long name (a deep path) keeps its start and its end, so the line still fits.
    std::string text = given;
    if (text.size() > k_longest_line) {
        std::size_t head = character_start(text, k_longest_line / 2);
        std::size_t tail = character_start(text, text.size() - k_longest_line / 2 + 16);
        text = text.substr(0, head) + " ... " + text.substr(tail);
    }
    if (m_text.size() + text.size() + 1 > k_budget) {
        // The last lines (the summary) are kept whatever comes before them.
        ++m_dropped;
        m_last_dropped[0] = std::move(m_last_dropped[1]);
        m_last_dropped[1] = std::move(text);
        return;
    }
    m_text += text;
    m_text += '\n';
}

void Report::fail(int32_t code, const std::string& text) {
    if (code == TAR32_LEFT_OUT)
        return left_out(text);
    if (m_result == TAR32_OK || m_result == TAR32_LEFT_OUT)
        m_result = code;
    line(text);
}

void Report::cancel() {
    if (m_result == TAR32_ERROR_CANCELLED)
        return;
    m_result = TAR32_ERROR_CANCELLED;
    line(say("cancelled: the command was stopped before its end"));
}

void Report::left_out(const std::string& text) {
    ++m_left_out;
    if (m_result == TAR32_OK)
        m_result = TAR32_LEFT_OUT;
    line(text);
}

namespace {

std::string not_shown(std::size_t lines) {
    return say("(%1 more lines not shown)", lines) + "\n";
}

std::size_t count_lines(const std::string& text, std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                               text.begin() + static_cast<std::ptrdiff_t>(to),
                                               '\n'));
}

// Where the last `lines` lines of `text`, which ends in a newline, start; 0 when it has no more.
std::size_t last_lines_start(const std::string& text, int lines) {
    std::size_t at = text.size() - 1; // the last line's newline
    for (int i = 0; i < lines; ++i) {
        std::size_t previous = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (previous == std::string::npos)
            return 0;
        at = previous;
    }
    return at + 1;
}

} // namespace

std::string Report::text() const {
    if (m_dropped == 0)
        return m_text;
    std::size_t kept = m_dropped < 2 ? m_dropped : 2;
    std::string all = m_text + not_shown(m_dropped - kept);
    for (std::size_t i = 2 - kept; i < 2; ++i)
        all += m_last_dropped[i] + '\n';
    return all;
}

void Report::copy_to(char* output, uint32_t size) const {
    if (output == nullptr || size == 0)
        return;
    std::string all = text();
    if (all.size() >= size) {
        // Whole lines from the start, then the last two lines (the summary), if they fit.
        std::size_t tail = last_lines_start(all, 2);
        std::size_t tail_size = all.size() - tail;
        constexpr std::size_t k_marker_room = 64;
        if (tail > 0 && tail_size + k_marker_room < size) {
            std::size_t head = all.rfind('\n', size - 1 - tail_size - k_marker_room);
            head = head == std::string::npos ? 0 : head + 1;
            all = all.substr(0, head) + not_shown(count_lines(all, head, tail)) + all.substr(tail);
        }
    }
    std::size_t n = all.size() < size ? all.size() : size - 1;
    // Do not cut a UTF-8 sequence in two: back up over continuation bytes.
    if (n < all.size()) {
        while (n > 0 && (static_cast<unsigned char>(all[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(output, all.data(), n);
    output[n] = '\0';
}

} // namespace tar32
